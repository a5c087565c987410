"""tools/fleet: how devices come into a registry and leave it, what it shows of them, and the registry's file."""

import base64
import os
import pathlib
import stat
import subprocess
import sys

from fleet_support import FLEET, FleetDevice, FleetTest, lines_of, run_fleet

HOSTILE = "<script>x</script>\x1b[2J\u202e\u0085ü'\"\\"


class CommandLineTest(FleetTest):
    def test_help(self):
        "Help for the program and each command goes to standard output and is a success, without any package."
        commands = ("enrol", "import", "challenge", "verify", "retire", "list", "show", "history", "export", "migrate")
        for words in ([], *([command] for command in commands)):
            command = [sys.executable, "-I", "-S", "-B", FLEET, *words, "--help"]
            result = subprocess.run(command, capture_output=True, timeout=60)
            self.assertEqual((result.returncode, result.stderr), (0, b""), words)
            self.assertIn(b"exit status" if words else b"docs/fleet.md", result.stdout)

    def test_wrong_usage(self):
        "Wrong usage ends with 2, one line on standard error, and no registry."
        digest = "00" * 32
        for words in (
            [],
            ["judge"],
            ["enrol"],
            ["enrol", "report.json"],
            ["enrol", "--report", "r", "--first-contact", "--ek-digest", digest],
            ["enrol", "--report", "r", "--ek-digest", "00"],
            ["enrol", "--report", "r", "--label", "x" * 257],
            ["enrol", "--report", "r", "--label", b"\xff"],
            ["enrol", "-", "--first-contact"],
            ["enrol", "-", "--label", "x"],
            ["import"],
            ["challenge"],
            ["challenge", "--serial", "s", "--all"],
            ["challenge", "--serial", "s", "--valid", "0"],
            ["challenge", "--serial", "s", "--valid", "-1"],
            ["challenge", "--serial", "s", "--valid", "1.5"],
            ["challenge", "--serial", "s", "--valid", "9999999999"],
            ["challenge", "--serial", b"\xff"],
            ["verify"],
            ["retire"],
            ["list", "--bogus"],
        ):
            with self.subTest(words):
                self.assertEqual(self.fails(*words, part="; see fleet").output, b"")
        self.assertEqual(os.listdir(self.folder), [])

    def test_registry_is_told_in_three_ways(self):
        "The option wins over the environment, that over fleet.db in the current folder; a URL does as a path does."
        report = self.write("report.json", FleetDevice("1").report())
        for name, words, environment in (
            ("a.db", ["--registry", self.path("a.db")], {"FLEET_REGISTRY": self.path("b.db")}),
            ("b.db", [], {"FLEET_REGISTRY": self.path("b.db")}),
            ("c.db", ["--registry", f"sqlite:///{self.path('c.db')}"], {}),
            ("fleet.db", [], {"FLEET_REGISTRY": ""}),
        ):
            command = [sys.executable, FLEET, *words, "enrol", "--report", report, "--first-contact"]
            environment = {**os.environ, **environment}
            subprocess.run(command, check=True, cwd=self.folder, env=environment, stdout=subprocess.DEVNULL)
            self.assertTrue(os.path.exists(self.path(name)))
        self.assertEqual(sorted(os.listdir(self.folder)), ["a.db", "b.db", "c.db", "fleet.db", "report.json"])

    def test_registries_that_are_none(self):
        "What is no registry is told, in one line that tells no password, and stays as it is."
        self.write("text", b"no database" * 1000)
        with open(self.path("empty"), "wb"):
            pass
        for url, part in (
            (self.path("missing.db"), "`fleet enrol` and `fleet import`"),
            (self.path("text"), f"{self.path('text')}: file is not a database"),
            (self.path("empty"), "no registry is there"),
            (self.folder, "unable to open"),
            ("sqlite://", "a registry is"),
            ("mysql://u:SECRET@h/d", "a registry is"),
            ("postgresql://u:SECRET@127.0.0.1:1/d", "refused"),
            ("://", "URL"),
        ):
            result = run_fleet("--registry", url, "list")
            self.assertEqual((result.status, result.output), (2, b""), url)
            self.assertIn(part, self.assert_told(result, part).errors.decode())
            self.assertNotIn(b"SECRET", result.errors)
        self.assertFalse(os.path.exists(self.path("missing.db")))


class EnrolmentTest(FleetTest):
    def test_first_contact(self):
        "A report that is believed is enrolled, with its label."
        device = FleetDevice("1")
        self.enrol(device, "--first-contact", "--label", "lobby ü")
        wanted = {"serial": "1", "label": "lobby ü", "ekDigest": device.ek_digest, "state": "enrolled"}
        self.assertEqual(self.devices(), {device.ek_digest: {**wanted, "counter": None, "lastGood": None}})

    def test_ek_must_be_known(self):
        "Without a digest, an import or a first contact nothing is enrolled; a wrong digest does not help."
        device = FleetDevice("1")
        report = self.write("report.json", device.report())
        self.refused("enrol", "--report", report, part="known from nowhere")
        self.refused("enrol", "--report", report, "--ek-digest", "00" * 32, part="not the expected")
        self.assertEqual(self.devices(), {})
        self.fleet("enrol", "--report", report, "--ek-digest", device.ek_digest.upper())
        self.assertEqual(len(self.devices()), 1)

    def test_again_renews_the_key(self):
        "The same serial and EK again need no ground; the next challenge is for the new AK, and the label stays."
        device = FleetDevice("1")
        self.enrol(device, "--first-contact", "--label", "lobby")
        old = self.challenge("1")
        old_answer = device.answer_to(old)
        device.renew_ak()
        self.fleet("enrol", "--report", self.write("report.json", device.report()))
        self.assertTrue(self.verify(device.answer_to(self.challenge("1")))["ok"])
        self.assertTrue(self.verify(old_answer)["ok"], "a challenge for the AK before is open still")
        self.assertEqual([record["label"] for record in self.devices().values()], ["lobby"])
        self.refused("enrol", "--report", self.path("report.json"), "--ek-digest", "00" * 32, part="not the expected")

    def test_serial_and_key_belong_to_each_other(self):
        "Neither can be enrolled with another partner, whatever the ground."
        first = self.enrolled("1")
        other_key, other_serial = FleetDevice("1"), FleetDevice("2")
        other_serial.ek = first.ek
        for device, part in ((other_key, "retire that first"), (other_serial, 'belongs to the device "1"')):
            report = self.write("other.json", device.report())
            self.refused("enrol", "--report", report, "--first-contact", part=part)
            self.refused("enrol", "--report", report, "--ek-digest", device.ek_digest, part=part)
        self.assertEqual(list(self.devices()), [first.ek_digest])

    def test_attested_report_will_do(self):
        "A report with an answer is taken as one without."
        device = self.enrolled("1")
        answer = device.answer_to(self.challenge("1"))
        self.fleet("enrol", "--report", self.write("report.json", answer))
        self.assertTrue(self.verify(answer)["ok"])

    def test_reports_that_are_none(self):
        "What is no report, or has keys or texts that can't be used, is not enrolled and makes no entry."
        for content, status in ((b"", 2), (b"{}", 2), (b"[]", 2), (b"\xff", 2), (b"[" * 100000, 2)):
            self.fleet("enrol", "--first-contact", "--report", self.write("bad.json", content), status=status)
        for serial in ("", "a\0b", "x" * 257):
            report = self.write("bad.json", FleetDevice(serial).report())
            self.fails("enrol", "--first-contact", "--report", report, part="the serial")
        swapped = FleetDevice("1")
        swapped.ek, swapped.ak = swapped.ak, swapped.ek
        report = self.write("bad.json", swapped.report())
        self.refused("enrol", "--first-contact", "--report", report, part="no EK to challenge")
        self.fails("enrol", "--first-contact", "--report", self.path("gone"), part="No such file")
        self.assertEqual(self.devices(), {})

    def test_many(self):
        "Of many lines each has its own outcome, in order."
        known, stranger, labelled = FleetDevice("1"), FleetDevice("2"), FleetDevice("3")
        lines = [
            {"report": known.report(), "ekDigest": known.ek_digest},
            {"report": stranger.report()},
            {"report": labelled.report(), "ekDigest": labelled.ek_digest, "label": "a"},
            {"report": known.report(), "label": "b"},
            {"report": labelled.report(), "ekDigest": "x"},
            {"report": labelled.report(), "bogus": 1},
            {"report": labelled.report(), "label": "\0"},
            [],
        ]
        result = self.fleet("enrol", "-", content=b"\n" + lines_of(lines), status=1)
        told = result.lines()
        self.assertEqual([line["line"] for line in told], list(range(2, 10)))
        self.assertEqual([line["ok"] for line in told], [True, False, True, True, False, False, False, False])
        self.assertEqual([line["error"] is None for line in told], [line["ok"] for line in told])
        labels = {record["serial"]: record["label"] for record in self.devices().values()}
        self.assertEqual(labels, {"1": "b", "3": "a"})


class ImportTest(FleetTest):
    def import_text(self, text, **keywords):
        return self.fleet("import", self.write("devices.csv", text), **keywords)

    def test_import_then_report(self):
        "An imported device can't be challenged; its own report enrols it, and no other does."
        device, other = FleetDevice("1"), FleetDevice("1")
        self.import_text(f"serial,ekDigest,label\n1,{device.ek_digest},lobby\n")
        self.refused("challenge", "--serial", "1", part="before it is enrolled")
        result = self.fleet("challenge", "--all")
        self.assertEqual((result.output, result.errors), (b"", b"fleet: left out, as they are only imported: 1\n"))
        for ground in (["--first-contact"], ["--ek-digest", other.ek_digest], []):
            report = self.write("other.json", other.report())
            self.refused("enrol", "--report", report, *ground, part="imported with another EK")
        self.fleet("enrol", "--report", self.write("report.json", device.report()))
        self.assertEqual([(it["state"], it["label"]) for it in self.devices().values()], [("enrolled", "lobby")])
        self.assertTrue(self.verify(device.answer_to(self.challenge("1")))["ok"])

    def test_same_file_again(self):
        "The same file again changes nothing, whatever came since."
        text = "".join(f"{number},{number:064x},label {number}\n" for number in range(1200))
        self.assertEqual(self.import_text(text).output, b"imported: 1200, known before: 0\n")
        device = FleetDevice("x")
        self.import_text(more := f"{text}x,{device.ek_digest},\n")
        self.enrol(device, "--first-contact", "--label", "new")
        self.fleet("retire", "7")
        before = self.devices()
        self.assertEqual(self.import_text(more).output, b"imported: 0, known before: 1201\n")
        self.assertEqual(self.devices(), before)

    def test_bad_lines(self):
        "A file with bad lines is not imported at all, and each of them is named."
        self.enrolled("taken")
        good = "".join(f"g{number},{number:064X},\n" for number in range(1000))
        digest = "ab" * 32
        bad = [
            f",{digest},x",
            f"a\0,{digest},x",
            "a,12,x",
            f"a,{digest}0,x",
            "a",
            f"a,{digest},x,y",
            f"taken,{digest},x",
            f"new,{'0' * 64},x",
            f"g1,{digest},x",
            f'a,{digest},"x"y',
            f"a,{digest},{'x' * 257}",
        ]
        content = (good + "\n".join(bad)).encode() + f"\n\xff,{digest},x\n".encode("latin-1")
        result = self.fails("import", self.write("devices.csv", content), part="nothing is imported")
        named = [line.split(b":")[1] for line in result.errors.splitlines()[:-1]]
        self.assertEqual(named, [str(number).encode() for number in range(1001, 1013)])
        self.assertEqual(len(self.devices()), 1)
        self.fails("import", self.path("gone"), part="No such file")

    def test_texts_of_all_kinds(self):
        "Quotes, commas, line ends and letters of all kinds belong to a text; a mark at the front does not."
        text = f'\ufeffserial,ekDigest,label\r\n"a,""b""",{"1" * 64},"two\nlines"\r\nb,{"2" * 64}\r\n'
        self.import_text(text)
        labels = {record["serial"]: record["label"] for record in self.devices().values()}
        self.assertEqual(labels, {'a,"b"': "two\nlines", "b": ""})


class RetirementTest(FleetTest):
    def test_for_good(self):
        "A retired EK is never challenged, accepted, enrolled or imported again; the serial may have another one."
        device, replacement = self.enrolled("1"), FleetDevice("1")
        open_context = self.challenge("1")
        self.fleet("retire", "1")
        self.refused("challenge", "--serial", "1", part="is retired")
        self.assertEqual(self.fleet("challenge", "--all").output, b"")
        self.assertIn("registered", self.failed(device.answer_to(open_context)))
        self.refused("enrol", "--report", self.path("report.json"), "--first-contact", part="retired for good")
        device.serial = "2"
        report = self.write("renamed.json", device.report())
        self.refused("enrol", "--report", report, "--first-contact", part="belongs to the device")
        self.enrol(replacement)
        self.assertTrue(self.verify(replacement.answer_to(self.challenge("1")))["ok"])
        states = {digest: record["state"] for digest, record in self.devices().items()}
        self.assertEqual(states, {device.ek_digest: "retired", replacement.ek_digest: "enrolled"})
        self.refused("retire", "3", part="unknown")
        self.fleet("retire", "1")
        self.refused("retire", "1", part="is retired")

    def test_counter_survives(self):
        "A counter's floor belongs to the EK: it is there after retirement, and a replacement has one of its own."
        device, replacement = self.enrolled("1", counter=100), FleetDevice("1")
        self.verify(device.answer_to(self.challenge("1")))
        self.fleet("retire", "1")
        self.enrol(replacement)
        self.assertTrue(self.verify(replacement.answer_to(self.challenge("1")))["ok"])
        self.assertEqual({it["counter"] for it in self.devices().values()}, {"100", "7"})


class ViewTest(FleetTest):
    def test_unknown_device(self):
        self.enrolled("1")
        for command in ("show", "history", "retire"):
            self.refused(command, "2", part='"2" is unknown')

    def test_hostile_texts(self):
        "Serials and labels of any kind come out of JSON as they went in, and reach no terminal."
        device = FleetDevice(HOSTILE)
        self.enrol(device, "--first-contact", "--label", HOSTILE)
        self.verify(device.answer_to(self.challenge(HOSTILE, "--cb-data", HOSTILE)))
        for words in (["list"], ["show", HOSTILE], ["history", HOSTILE]):
            for options in ([], ["--json"]):
                output = self.fleet(*words, *options).output.decode()
                self.assertTrue(all(letter.isprintable() or letter == "\n" for letter in output), output)
        self.assertEqual(self.devices()[device.ek_digest]["label"], HOSTILE)
        self.assertEqual(self.fleet("show", HOSTILE, "--json").lines()[0]["serial"], HOSTILE)
        output = self.refused("retire", HOSTILE + "2", part="unknown").errors.decode()
        self.assertTrue(output.rstrip("\n").isprintable())

    def test_show(self):
        "All boards with a serial are shown, the one in service last."
        first, second = self.enrolled("1"), FleetDevice("1")
        self.fleet("retire", "1")
        self.enrol(second)
        self.challenge("1")
        answer = second.answer_to(self.challenge("1"))
        answer["cbData"] = "other"
        self.verify(answer)
        shown = self.fleet("show", "1", "--json").lines()
        self.assertEqual([it["ekDigest"] for it in shown], [first.ek_digest, second.ek_digest])
        self.assertEqual([it["openChallenges"] for it in shown], [0, 2])
        self.assertEqual(shown[1]["altSerial"], second.alt_serial)
        self.assertEqual(shown[1]["lastVerdict"]["failed"], ["cbData"])
        self.assertIn(b"REFUSED cbData", self.fleet("show", "1").output)
        self.assertRegex(self.fleet("history", "1").output, rb"TIME .*\n20.*Z  REFUSED  -        cbData\n")

    def test_export(self):
        "Everything is exported, but no secret."
        device = self.enrolled("1", counter=2**63 + 2**11)
        context = self.challenge("1", "--cb-data", "x")
        ((secret,),) = self.rows("SELECT secret FROM challenges")
        exported = self.fleet("export").output.lower()
        for encode in (base64.b16encode, base64.b64encode, base64.urlsafe_b64encode, base64.b32encode):
            self.assertNotIn(encode(secret).lower(), exported)
        self.verify(device.answer_to(context))
        lines = self.fleet("export").lines()
        self.assertEqual([next(iter(line)) for line in lines], ["registry", "device", "challenge", "verdict"])
        self.assertEqual(lines[2]["challenge"]["context"], context)
        self.assertEqual(lines[3]["verdict"]["counter"], str(2**63 + 2**11))
        self.assertEqual(len(lines[3]["verdict"]["checks"]), 18)


class FileTest(FleetTest):
    def setUp(self):
        super().setUp()
        if not self.is_sqlite:
            self.skipTest("a file is SQLite's")

    def test_mode(self):
        "The registry and the files beside it are for their owner only, under any umask."
        for umask in (0, 0o077, 0o777):
            self.url = self.path(f"{umask}.db")
            report = self.write("report.json", FleetDevice("1").report())
            self.fleet("enrol", "--report", report, "--first-contact", prepare=lambda: os.umask(umask))
            with self.database() as cursor:  # while the file is open, those of the log are there
                cursor.execute("SELECT label FROM devices").fetchall()
                self.fleet("challenge", "--serial", "1", prepare=lambda: os.umask(umask))
                names = [name for name in os.listdir(self.folder) if name.startswith(f"{umask}.db")]
                self.assertEqual(len(names), 3, names)
                for name in names:
                    self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o600, name)

    def test_secrets_go(self):
        "No secret is left in the files once its challenge was used, expired or withdrawn."
        device = self.enrolled("1")
        contexts = [self.challenge("1"), self.challenge("1", "--valid", "1"), self.challenge("1")]
        kept = [secret for (secret,) in self.rows("SELECT secret FROM challenges ORDER BY id")]
        self.change("UPDATE challenges SET expires = made - 1 WHERE id = 2")
        self.assertEqual([secret in self.all_bytes() for secret in kept], [True] * 3)
        self.verify(device.answer_to(contexts[0]))
        self.assertEqual([secret in self.all_bytes() for secret in kept], [False, False, True])
        self.fleet("retire", "1")
        self.assertEqual([secret in self.all_bytes() for secret in kept], [False] * 3)

    def all_bytes(self):
        names = [name for name in os.listdir(self.folder) if name.startswith("fleet.db")]
        return b"".join(pathlib.Path(self.path(name)).read_bytes() for name in names)

    def test_foreign_database(self):
        "A database of somebody else is left alone."
        self.change("CREATE TABLE theirs (x)")
        self.write("devices.csv", f"1,{'0' * 64},\n")
        self.fails("import", self.path("devices.csv"), part="no registry is there")
        self.assertEqual(self.rows("SELECT name FROM sqlite_master"), [("theirs",)])
        self.assertEqual(self.rows("PRAGMA journal_mode"), [("delete",)])
