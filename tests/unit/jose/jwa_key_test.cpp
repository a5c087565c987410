// jwa_key_test.cpp: algorithms, and keys from files and bytes, with keys that the openssl command made.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "jose/jwa.h"
#include "unit/exact_buffer.h"
#include "unit/jose/jose_fixture.h"
#include "unit/jose/openssl_faults.h"
#include "unit/own_process.h"

namespace {

using testing::StartsWith;

static_assert(sizeof(jwa::Algo) == 4);
static_assert(sizeof(jwa::Key) == 2 * sizeof(void*), "an algorithm and a pointer");
static_assert(std::is_nothrow_default_constructible_v<jwa::Key>);
static_assert(std::is_move_constructible_v<jwa::Key> && std::is_move_assignable_v<jwa::Key>);
static_assert(!std::is_nothrow_move_constructible_v<jwa::Key>, "containers have to copy");
static_assert(!std::is_move_constructible_v<jwa::Signer> && !std::is_move_constructible_v<jwa::Verifier>);

struct AlgoRow {
    int value;
    jwa::Algo algo;
    const char* name;
    size_t size;
};

const AlgoRow ALGOS[] = {
    {0, jwa::None, "none", 0},     {1, jwa::HS256, "HS256", 32},  {2, jwa::HS384, "HS384", 48},
    {3, jwa::HS512, "HS512", 64},  {4, jwa::ES256, "ES256", 64},  {5, jwa::ES384, "ES384", 96},
    {6, jwa::ES512, "ES512", 128}, {7, jwa::RS256, "RS256", 256}, {8, jwa::RS384, "RS384", 256},
    {9, jwa::RS512, "RS512", 256},
};

const std::string BAD = "49 String not valid : ";

class JwaKey : public Jose {
protected:
    // hmac returns an HMAC key, for tests that need a key to be there already.
    static jwa::Key hmac() { return hmacKey(jwa::HS256, "secret"); }

    // expectKept expects that `load` fails and leaves the key as it was.
    template <class Load>
    static void expectKept(const std::string& failure, Load load) {
        jwa::Key key = hmac();
        EVP_PKEY* const before = key.pkey();
        EXPECT_EQ(failureOf([&] { load(key); }), failure);
        EXPECT_EQ(key.algo(), jwa::HS256);
        EXPECT_EQ(key.pkey(), before);
        jwa::Key empty;
        EXPECT_EQ(failureOf([&] { load(empty); }), failure);
        EXPECT_EQ(empty.algo(), jwa::None);
        EXPECT_EQ(empty.pkey(), nullptr);
    }

    // expectReplaced expects that `load` fails in `checkKey` and leaves the new key under the new algorithm.
    template <class Load>
    void expectReplaced(const std::string& failure, jwa::Algo algo, const std::string& kind, Load load) const {
        jwa::Key key = hmac();
        EXPECT_EQ(failureOf([&] { load(key); }), failure);
        EXPECT_EQ(key.algo(), algo);
        ASSERT_NE(key.pkey(), nullptr);
        EXPECT_EQ(EVP_PKEY_eq(key.pkey(), publicKey(algo, kind).pkey()), 1);
    }

    void expectIs(const jwa::Key& key, jwa::Algo algo, const std::string& kind) const {
        EXPECT_EQ(key.algo(), algo);
        ASSERT_NE(key.pkey(), nullptr);
        EXPECT_EQ(EVP_PKEY_eq(key.pkey(), publicKey(algo, kind).pkey()), 1);
    }
};

std::string pemFailure(const std::string& path, bool isPrivate) {
    return opensslFailure(ORVError::StringNotValid, isPrivate ? "PEM_read_PrivateKey" : "PEM_read_PUBKEY", [&] {
        FILE* const file = fopen(path.c_str(), "r");
        const auto noPassword = [](char*, int, int, void*) { return -1; };
        EVP_PKEY* key = isPrivate ? PEM_read_PrivateKey(file, nullptr, noPassword, nullptr)
                                  : PEM_read_PUBKEY(file, nullptr, noPassword, nullptr);
        EXPECT_EQ(key, nullptr);
        EVP_PKEY_free(key);
        fclose(file);
    });
}

size_t openDescriptors() {
    size_t count = 0;
    DIR* const folder = opendir("/proc/self/fd");
    while (readdir(folder))
        count++;
    closedir(folder);
    return count;
}

const unsigned char* unsignedOf(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// What a process printed on its terminal, and how it ended.
struct TerminalResult {
    std::string printed;
    bool endedByItself = false;
    int status = -1;
};

// onTerminal runs `work` in a process that has a terminal of its own, and kills it when it prints or takes too long.
template <class Work>
TerminalResult onTerminal(Work work) {
    int terminal = -1;
    const pid_t pid = startedProcess(forkpty(&terminal, nullptr, nullptr, nullptr));
    if (pid == 0) {
        work();
        _exit(42);
    }
    TerminalResult result;
    pollfd ready = {terminal, POLLIN, 0};
    while (result.printed.empty() && poll(&ready, 1, 20000) > 0) {
        char buffer[256];
        const ssize_t count = read(terminal, buffer, sizeof buffer);
        if (count <= 0) {
            result.endedByItself = true;
            break;
        }
        result.printed.append(buffer, static_cast<size_t>(count));
    }
    if (!result.endedByItself)
        sendSignal(pid, SIGKILL);
    const int status = awaitChild(pid);
    close(terminal);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

template <class Work>
void expectNoPrompt(Work work) {
    const TerminalResult result = onTerminal(work);
    EXPECT_EQ(result.printed, "");
    EXPECT_TRUE(result.endedByItself);
    EXPECT_EQ(result.status, 42);
}

}  // namespace

// --- The terminal's process ---

TEST(OwnProcess, FailedForkIsAnErrorAndReachesNeitherKillNorWaitpid) {
    EXPECT_THROW(startedProcess(-1), std::system_error);
    for (const pid_t pid : {-1, 0, 1}) {
        EXPECT_THROW(sendSignal(pid, 0), std::invalid_argument);
        EXPECT_THROW(awaitChild(pid), std::invalid_argument);
    }
}

// --- Algorithms ---

TEST(JwaAlgo, ValuesNamesAndSizesAreThoseOfTheTable) {
    for (const AlgoRow& row : ALGOS) {
        EXPECT_EQ(static_cast<int>(row.algo), row.value);
        EXPECT_STREQ(jwa::name(row.algo), row.name);
        EXPECT_EQ(jwa::signatureSize(row.algo), row.size);
    }
}

TEST(JwaAlgo, NameOf0AndOf42IsNone) {
    EXPECT_STREQ(jwa::name(static_cast<jwa::Algo>(0)), "none");
    EXPECT_STREQ(jwa::name(static_cast<jwa::Algo>(42)), "none");
}

TEST(JwaAlgo, SignatureSizeOf0AndOf10Is0) {
    EXPECT_EQ(jwa::signatureSize(static_cast<jwa::Algo>(0)), 0u);
    EXPECT_EQ(jwa::signatureSize(static_cast<jwa::Algo>(10)), 0u);
}

TEST(JwaAlgo, ValuesOutsideTheTableAreNone) {
    for (const uint32_t value : {10u, 11u, 255u, 256u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
        EXPECT_STREQ(jwa::name(static_cast<jwa::Algo>(value)), "none");
        EXPECT_EQ(jwa::signatureSize(static_cast<jwa::Algo>(value)), 0u);
    }
}

// --- References ---

TEST_F(JwaKey, NewKeyIsEmpty) {
    const jwa::Key key;
    EXPECT_EQ(key.algo(), jwa::None);
    EXPECT_EQ(key.pkey(), nullptr);
}

TEST_F(JwaKey, ResetReleasesTheReferenceOnce) {
    jwa::Key key = hmac();
    const OpensslWatch watch;
    key.reset();
    EXPECT_EQ(key.algo(), jwa::None);
    EXPECT_EQ(key.pkey(), nullptr);
    EXPECT_EQ(watch.made("EVP_PKEY_free"), 1);
    key.reset();
    EXPECT_EQ(key.algo(), jwa::None);
    EXPECT_EQ(key.pkey(), nullptr);
}

TEST_F(JwaKey, DestructorReleasesTheReference) {
    const jwa::Key key = hmac();
    const OpensslWatch watch;
    { const jwa::Key copy(key); }
    EXPECT_EQ(watch.made("EVP_PKEY_free"), 1);
}

TEST_F(JwaKey, CopySharesTheKeyAndTakesAReference) {
    const jwa::Key key = hmac();
    const OpensslWatch watch;
    const jwa::Key copy(key);
    EXPECT_EQ(watch.made("EVP_PKEY_up_ref"), 1);
    EXPECT_EQ(copy.algo(), jwa::HS256);
    EXPECT_EQ(copy.pkey(), key.pkey());
}

TEST_F(JwaKey, CopyOfAnEmptyKeyIsEmpty) {
    const jwa::Key key;
    const jwa::Key copy(key);
    EXPECT_EQ(copy.algo(), jwa::None);
    EXPECT_EQ(copy.pkey(), nullptr);
    jwa::Key assigned = hmac();
    assigned = key;
    EXPECT_EQ(assigned.algo(), jwa::None);
    EXPECT_EQ(assigned.pkey(), nullptr);
}

TEST_F(JwaKey, CopySurvivesTheResetOfTheOriginal) {
    jwa::Key key = hmac();
    const Bytes expected = jwa::sign("abc", 3, key);
    const jwa::Key copy(key);
    jwa::Key assigned;
    assigned = key;
    key.reset();
    EXPECT_EQ(jwa::sign("abc", 3, copy), expected);
    EXPECT_EQ(jwa::sign("abc", 3, assigned), expected);
}

TEST_F(JwaKey, AssignmentReleasesWhatTheTargetHeld) {
    jwa::Key target = hmacKey(jwa::HS512, "other");
    const jwa::Key key = hmac();
    const OpensslWatch watch;
    target = key;
    EXPECT_EQ(watch.made("EVP_PKEY_free"), 1);
    EXPECT_EQ(watch.made("EVP_PKEY_up_ref"), 1);
    EXPECT_EQ(target.algo(), jwa::HS256);
    EXPECT_EQ(target.pkey(), key.pkey());
}

TEST_F(JwaKey, AssignmentToItselfChangesNothing) {
    jwa::Key key = hmac();
    EVP_PKEY* const before = key.pkey();
    const jwa::Key& same = key;
    key = same;
    EXPECT_EQ(key.algo(), jwa::HS256);
    EXPECT_EQ(key.pkey(), before);
    EXPECT_EQ(jwa::sign("abc", 3, key), jwa::sign("abc", 3, hmac()));
}

TEST_F(JwaKey, AssignmentBetweenHoldersOfOneKeyKeepsIt) {
    jwa::Key key = hmac();
    jwa::Key copy(key);
    copy = key;
    key.reset();
    EXPECT_EQ(jwa::sign("abc", 3, copy), jwa::sign("abc", 3, hmac()));
}

// The reference that moving releases is replaced by one taken here before.
TEST_F(JwaKey, MoveTakesThePointerAndReleasesItsReference) {
    jwa::Key source = hmac();
    EVP_PKEY* const held = newReference(source);
    const OpensslWatch watch;
    const jwa::Key target(std::move(source));
    EXPECT_EQ(watch.made("EVP_PKEY_up_ref"), 0);
    EXPECT_EQ(watch.made("EVP_PKEY_free"), 1);
    EXPECT_EQ(target.algo(), jwa::HS256);
    EXPECT_EQ(target.pkey(), held);
    EXPECT_EQ(source.algo(), jwa::None);
    EXPECT_EQ(source.pkey(), nullptr);
}

TEST_F(JwaKey, MoveAssignmentTakesThePointerAndReleasesItsReference) {
    jwa::Key source = hmac();
    EVP_PKEY* const held = newReference(source);
    jwa::Key target;
    const OpensslWatch watch;
    target = std::move(source);
    EXPECT_EQ(watch.made("EVP_PKEY_up_ref"), 0);
    EXPECT_GE(watch.made("EVP_PKEY_free"), 1);
    EXPECT_EQ(target.algo(), jwa::HS256);
    EXPECT_EQ(target.pkey(), held);
    EXPECT_EQ(source.algo(), jwa::None);
    EXPECT_EQ(source.pkey(), nullptr);
}

TEST_F(JwaKey, MoveAssignmentReleasesWhatTheTargetHeld) {
    jwa::Key source = hmac();
    newReference(source);
    jwa::Key target = hmacKey(jwa::HS512, "other");
    const OpensslWatch watch;
    target = std::move(source);
    EXPECT_EQ(watch.made("EVP_PKEY_free"), 2) << "the target's own and the source's";
    EXPECT_EQ(target.algo(), jwa::HS256);
}

TEST_F(JwaKey, MoveOfAnEmptyKeyIsAnEmptyKey) {
    jwa::Key source;
    const jwa::Key target(std::move(source));
    EXPECT_EQ(target.algo(), jwa::None);
    EXPECT_EQ(target.pkey(), nullptr);
    jwa::Key assigned = hmac();
    assigned = std::move(source);
    EXPECT_EQ(assigned.algo(), jwa::None);
    EXPECT_EQ(assigned.pkey(), nullptr);
}

// Whether the key is kept or emptied, no reference may be lost or given back twice: the leak check sees the one, the
// address sanitizer the other.
TEST_F(JwaKey, MoveToItselfKeepsTheReferencesInBalance) {
    jwa::Key key = hmac();
    const PkeyHolder held(newReference(key));
    jwa::Key& same = key;
    int freed = 0;
    {
        const OpensslWatch watch;
        key = std::move(same);
        freed = watch.made("EVP_PKEY_free");
    }
    EXPECT_EQ(freed, key.pkey() ? 0 : 1);
    EXPECT_EQ(key.algo(), key.pkey() ? jwa::HS256 : jwa::None);
}

TEST_F(JwaKey, GrowingVectorCopies) {
    std::vector<jwa::Key> keys;
    keys.reserve(1);
    const jwa::Key first = hmac();
    keys.push_back(first);
    EVP_PKEY* const key = keys[0].pkey();
    {
        const OpensslWatch watch;
        keys.reserve(keys.capacity() + 1);
        EXPECT_EQ(watch.made("EVP_PKEY_up_ref"), 1);
        EXPECT_EQ(watch.made("EVP_PKEY_free"), 1);
    }
    for (int i = 0; i < 20; i++)
        keys.push_back(keys[0]);
    for (const jwa::Key& each : keys) {
        EXPECT_EQ(each.pkey(), key);
        EXPECT_EQ(jwa::sign("abc", 3, each).size(), 32u);
    }
}

TEST_F(JwaKey, CopiesMayBeUsedFromDifferentThreads) {
    const jwa::Key key = hmac();
    const Bytes expected = jwa::sign("abc", 3, key);
    const std::vector<jwa::Key> copies(4, key);
    std::vector<int> right(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 4; i++) {
        threads.emplace_back([&expected, &count = right[i], &copy = copies[i]] {
            for (int turn = 0; turn < 50; turn++) {
                const jwa::Key own(copy);
                count += jwa::sign("abc", 3, own) == expected;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_THAT(right, testing::Each(50));
}

// --- set ---

TEST_F(JwaKey, SetTakesOverTheReferenceWithoutAnyTest) {
    const jwa::Key source = hmac();
    jwa::Key key = hmacKey(jwa::HS512, "other");
    EVP_PKEY* const reference = newReference(source);
    const OpensslWatch watch;
    key.set(jwa::ES256, reference);
    EXPECT_EQ(watch.made("EVP_PKEY_up_ref"), 0);
    EXPECT_EQ(watch.made("EVP_PKEY_free"), 1) << "the previous key";
    EXPECT_EQ(key.algo(), jwa::ES256);
    EXPECT_EQ(key.pkey(), reference);
}

TEST_F(JwaKey, SetTakesAnyAlgorithmAndANullKey) {
    jwa::Key key = hmac();
    key.set(static_cast<jwa::Algo>(42), nullptr);
    EXPECT_EQ(static_cast<int>(key.algo()), 42);
    EXPECT_EQ(key.pkey(), nullptr);
}

TEST_F(JwaKey, SetOfTheKeyAlreadyHeldTakesTheSecondReference) {
    jwa::Key key = hmac();
    key.set(jwa::HS512, newReference(key));
    EXPECT_EQ(key.algo(), jwa::HS512);
    EXPECT_EQ(jwa::sign("abc", 3, key), jwa::sign("abc", 3, hmacKey(jwa::HS512, "secret")));
}

// --- setHMAC ---

TEST_F(JwaKey, SetHMACTakesKeysOfAnyLength) {
    for (const jwa::Algo algo : HMAC_ALGOS) {
        for (const size_t length : {1, 31, 32, 63, 64, 65, 127, 128, 129, 1000, 100000}) {
            const ExactBuffer<char> secret(std::string(length, '\x80'));
            jwa::Key key;
            key.setHMAC(algo, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
            EXPECT_EQ(key.algo(), algo);
            EXPECT_EQ(failureOf([&] { key.checkKey(); }), NO_FAILURE);
            EXPECT_EQ(jwa::sign("abc", 3, key).size(), jwa::signatureSize(algo));
        }
    }
}

TEST_F(JwaKey, SetHMACTakesAnEmptyKey) {
    for (const jwa::Algo algo : HMAC_ALGOS) {
        for (const unsigned char* bytes : {unsignedOf("x"), static_cast<const unsigned char*>(nullptr)}) {
            jwa::Key key;
            key.setHMAC(algo, bytes, 0);
            EXPECT_EQ(key.algo(), algo);
            ASSERT_NE(key.pkey(), nullptr);
            EXPECT_EQ(failureOf([&] { key.checkKey(); }), NO_FAILURE);
            // an empty key counts like any number of NUL bytes up to the block size
            EXPECT_EQ(jwa::sign("abc", 3, key), jwa::sign("abc", 3, hmacKey(algo, std::string(5, '\0'))));
        }
    }
}

TEST_F(JwaKey, SetHMACWithES256FailsAndLeavesTheKeyAsItWas) {
    expectKept(BAD + "Algorithm must be HMAC", [](jwa::Key& key) { key.setHMAC(jwa::ES256, unsignedOf("k"), 1); });
}

TEST_F(JwaKey, SetHMACRefusesEveryOtherAlgorithm) {
    for (const uint32_t value : {0u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 42u, 0xffffffffu}) {
        expectKept(BAD + "Algorithm must be HMAC",
                   [&](jwa::Key& key) { key.setHMAC(static_cast<jwa::Algo>(value), unsignedOf("k"), 1); });
    }
}

TEST_F(JwaKey, SetHMACReplacesTheKey) {
    jwa::Key key = hmac();
    {
        const OpensslWatch watch;
        key.setHMAC(jwa::HS384, unsignedOf("other"), 5);
        EXPECT_EQ(watch.made("EVP_PKEY_new_mac_key"), 1);
        EXPECT_GE(watch.made("EVP_PKEY_free"), 1);
    }
    EXPECT_EQ(key.algo(), jwa::HS384);
    EXPECT_EQ(jwa::sign("abc", 3, key), jwa::sign("abc", 3, hmacKey(jwa::HS384, "other")));
}

TEST_F(JwaKey, FailureToMakeAnHMACKeyIsNoMemory) {
    const std::string failure = "19 No Memory : EVP_PKEY_new_mac_key: error:00000000:lib(0)::reason(0)";
    expectKept(failure, [](jwa::Key& key) {
        polluteErrorQueue();
        const OpensslWatch watch("EVP_PKEY_new_mac_key");
        key.setHMAC(jwa::HS256, unsignedOf("k"), 1);
    });
    expectKept(failure, [](jwa::Key& key) {
        const OpensslWatch watch("EVP_PKEY_new_raw_private_key");
        key.setHMAC(jwa::HS256, unsignedOf("k"), 0);
    });
}

// --- checkKey ---

TEST_F(JwaKey, CheckKeyHoldsEachKindAgainstEachAlgorithm) {
    const struct {
        const char* kind;
        const char* fits;  // the algorithms that take it
        const char* failureRSA;
        const char* failureEC;
    } rows[] = {
        {"P-256", "ES256", "key type must be RSA for: ", "Wrong EC key size for: "},
        {"P-384", "ES384", "key type must be RSA for: ", "Wrong EC key size for: "},
        {"P-521", "ES512", "key type must be RSA for: ", "Wrong EC key size for: "},
        {"P-224", "", "key type must be RSA for: ", "Wrong EC key size for: "},
        {"secp256k1", "ES256", "key type must be RSA for: ", "Wrong EC key size for: "},
        {"RSA-2048", "RS256 RS384 RS512", "RSA key size must be 2048 for: ", "key type must be EC for: "},
        {"RSA-1024", "", "RSA key size must be 2048 for: ", "key type must be EC for: "},
        {"RSA-2047", "", "RSA key size must be 2048 for: ", "key type must be EC for: "},
        {"RSA-PSS", "", "key type must be RSA for: ", "key type must be EC for: "},
        {"ed25519", "", "key type must be RSA for: ", "key type must be EC for: "},
    };
    for (const auto& row : rows) {
        const jwa::Key loaded = privateKey(jwa::None, row.kind);
        for (const AlgoRow& algo : ALGOS) {
            std::string expected = NO_FAILURE;
            if (std::string(row.fits).find(algo.name) == std::string::npos && algo.algo != jwa::None) {
                const char* detail = isHMAC(algo.algo) ? "key type must be HMAC for: "
                                     : isEC(algo.algo) ? row.failureEC
                                                       : row.failureRSA;
                expected = BAD + detail + algo.name;
            }
            EXPECT_EQ(failureOf([&] { withAlgo(algo.algo, loaded).checkKey(); }), expected)
                << row.kind << " for " << algo.name;
        }
    }
}

TEST_F(JwaKey, CheckKeyTakesAnHMACKeyForHMACOnly) {
    for (const std::string& secret : {std::string("secret"), std::string()}) {
        const jwa::Key key = hmacKey(jwa::HS256, secret);
        for (const AlgoRow& algo : ALGOS) {
            const std::string expected = algo.algo == jwa::None || isHMAC(algo.algo) ? NO_FAILURE
                                         : isEC(algo.algo) ? BAD + "key type must be EC for: " + algo.name
                                                           : BAD + "key type must be RSA for: " + algo.name;
            EXPECT_EQ(failureOf([&] { withAlgo(algo.algo, key).checkKey(); }), expected) << algo.name;
        }
    }
}

TEST_F(JwaKey, CheckKeyRefusesANullKeyUnlessForNone) {
    for (const AlgoRow& algo : ALGOS) {
        jwa::Key key;
        key.set(algo.algo, nullptr);
        const std::string expected = algo.algo == jwa::None ? NO_FAILURE
                                     : isHMAC(algo.algo)    ? BAD + "key type must be HMAC for: " + algo.name
                                     : isEC(algo.algo)      ? BAD + "key type must be EC for: " + algo.name
                                                            : BAD + "key type must be RSA for: " + algo.name;
        EXPECT_EQ(failureOf([&] { key.checkKey(); }), expected) << algo.name;
    }
    EXPECT_EQ(failureOf([&] { jwa::Key().checkKey(); }), NO_FAILURE);
}

TEST_F(JwaKey, CheckKeyPassesAlgorithmsOutsideTheTable) {
    for (const uint32_t value : {0u, 10u, 42u, 0xffffffffu}) {
        const auto algo = static_cast<jwa::Algo>(value);
        EXPECT_EQ(failureOf([&] { withAlgo(algo, hmac()).checkKey(); }), NO_FAILURE);
        EXPECT_EQ(failureOf([&] { privateKey(algo, "P-224").checkKey(); }), NO_FAILURE);
    }
}

// --- PEM files ---

TEST_F(JwaKey, PEMFilesLoad) {
    for (const AlgoRow& row : ALGOS) {
        if (row.algo == jwa::None || isHMAC(row.algo))
            continue;
        const std::string kind = kindOf(row.algo);
        jwa::Key key = hmac();
        key.loadPrivateKey(row.algo, privatePEM(kind));
        expectIs(key, row.algo, kind);
        key.loadPublicKey(row.algo, publicPEM(kind));
        expectIs(key, row.algo, kind);
    }
}

TEST_F(JwaKey, PrivatePEMFileMayHaveAnyForm) {
    const struct {
        const char* command;
        const char* kind;
        jwa::Algo algo;
        const char* begin;
    } rows[] = {
        {"pkcs8 -topk8 -nocrypt", "P-256", jwa::ES256, "-----BEGIN PRIVATE KEY-----\n"},
        {"ec", "P-256", jwa::ES256, "-----BEGIN EC PRIVATE KEY-----\n"},
        {"pkcs8 -topk8 -nocrypt", "RSA-2048", jwa::RS256, "-----BEGIN PRIVATE KEY-----\n"},
        {"rsa -traditional", "RSA-2048", jwa::RS256, "-----BEGIN RSA PRIVATE KEY-----\n"},
        {"ec -param_enc explicit", "P-384", jwa::ES384, "-----BEGIN EC PRIVATE KEY-----\n"},
    };
    for (const auto& row : rows) {
        const std::string pem = converted(row.command, row.kind);
        ASSERT_THAT(pem, StartsWith(row.begin)) << "the openssl command writes another form";
        jwa::Key key;
        key.loadPrivateKey(row.algo, path("converted"));
        expectIs(key, row.algo, row.kind);
    }
}

TEST_F(JwaKey, PEMFileMayHaveOtherTextsAndLineEnds) {
    const std::string pem = TempFolder::contentOf(publicPEM("P-256"));
    std::string crlf;
    for (const char byte : pem)
        crlf += byte == '\n' ? std::string("\r\n") : std::string(1, byte);
    openssl("ecparam -name P-384 -out parameters");
    const std::string publicTexts[] = {"a key:\n\n" + pem + "\nits end\n", crlf, pem.substr(0, pem.size() - 1)};
    for (const std::string& text : publicTexts) {
        jwa::Key key;
        key.loadPublicKey(jwa::ES256, write("file", text));
        expectIs(key, jwa::ES256, "P-256");
    }
    jwa::Key key;
    key.loadPrivateKey(jwa::ES256, write("file", content("parameters") + converted("ec", "P-256")));
    expectIs(key, jwa::ES256, "P-256");
}

TEST_F(JwaKey, MissingPEMFileIsFileNotFound) {
    const std::string failure = "30 File not found : cannot open PEM file: No such file or directory";
    for (const std::string& missing : {path("missing"), std::string()}) {
        expectKept(failure, [&](jwa::Key& key) { key.loadPrivateKey(jwa::ES256, missing); });
        expectKept(failure, [&](jwa::Key& key) { key.loadPublicKey(jwa::ES256, missing); });
    }
}

TEST_F(JwaKey, PEMFileThatCannotBeOpenedHasTheSystemsWording) {
    const std::string failure = "30 File not found : cannot open PEM file: ";
    const std::string file = write("file", "");
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
    const struct {
        std::string path;
        const char* wording;
    } rows[] = {
        {file + "/below", "Not a directory"},
        {path(std::string(300, 'x')), "File name too long"},
        {path("loop"), "Too many levels of symbolic links"},
    };
    for (const auto& row : rows) {
        expectKept(failure + row.wording, [&](jwa::Key& key) { key.loadPrivateKey(jwa::ES256, row.path); });
        expectKept(failure + row.wording, [&](jwa::Key& key) { key.loadPublicKey(jwa::ES256, row.path); });
    }
}

TEST_F(JwaKey, MalformedPEMFilesAreNotValid) {
    const std::string privateText = TempFolder::contentOf(privatePEM("P-256"));
    const std::string publicText = TempFolder::contentOf(publicPEM("P-256"));
    openssl("req -x509 -key P-256.pem -subj /CN=x -out certificate");
    const std::string certificate = content("certificate");
    const auto without = [](std::string text, size_t at, size_t count) { return text.erase(at, count); };
    const struct {
        const char* what;
        std::string asPrivate;
        std::string asPublic;
    } rows[] = {
        {"empty", "", ""},
        {"other text", "no key\n", "no key\n"},
        {"NUL bytes", std::string(1000, '\0'), std::string(1000, '\0')},
        {"a certificate", certificate, certificate},
        {"the other half", publicText, privateText},
        {"cut in the middle", privateText.substr(0, 60), publicText.substr(0, 60)},
        {"no end line", privateText.substr(0, privateText.find("-----END")),
         publicText.substr(0, publicText.find("-----END"))},
        {"a letter too few", without(privateText, 40, 1), without(publicText, 40, 1)},
        {"a line too few", without(privateText, 28, 65), without(publicText, 27, 65)},
        {"no content", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n",
         "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"},
    };
    for (const auto& row : rows) {
        const std::string privateFile = write("private", row.asPrivate);
        const std::string publicFile = write("public", row.asPublic);
        const std::string privateFailure = pemFailure(privateFile, true);
        const std::string publicFailure = pemFailure(publicFile, false);
        EXPECT_THAT(privateFailure, StartsWith(BAD + "PEM_read_PrivateKey: error:"));
        EXPECT_THAT(publicFailure, StartsWith(BAD + "PEM_read_PUBKEY: error:"));
        SCOPED_TRACE(row.what);
        expectKept(privateFailure, [&](jwa::Key& key) { key.loadPrivateKey(jwa::ES256, privateFile); });
        expectKept(publicFailure, [&](jwa::Key& key) { key.loadPublicKey(jwa::ES256, publicFile); });
    }
}

TEST_F(JwaKey, EmptyPEMFileHasTheTextOfTheDecoder) {
    const std::string file = write("file", "");
    EXPECT_EQ(failureOf([&] { jwa::Key().loadPrivateKey(jwa::ES256, file); }),
              BAD + "PEM_read_PrivateKey: error:1E08010C:DECODER routines::unsupported");
    EXPECT_EQ(failureOf([&] { jwa::Key().loadPublicKey(jwa::ES256, file); }),
              BAD + "PEM_read_PUBKEY: error:1E08010C:DECODER routines::unsupported");
}

TEST_F(JwaKey, FolderInPlaceOfAPEMFileIsNotValid) {
    expectKept(pemFailure(path("."), true), [&](jwa::Key& key) { key.loadPrivateKey(jwa::ES256, path(".")); });
    expectKept(pemFailure(path("."), false), [&](jwa::Key& key) { key.loadPublicKey(jwa::ES256, path(".")); });
}

TEST_F(JwaKey, EarlierErrorsDoNotReachTheText) {
    const std::string file = write("file", "");
    const std::string expected = pemFailure(file, true);
    for (int i = 0; i < 3; i++) {
        polluteErrorQueue();
        EXPECT_EQ(failureOf([&] { jwa::Key().loadPrivateKey(jwa::ES256, file); }), expected);
    }
    polluteErrorQueue();
    EXPECT_EQ(failureOf([&] { jwa::Key().loadPublicKey(jwa::ES256, file); }), pemFailure(file, false));
    polluteErrorQueue();
    const std::string failure = failureOf([&] { jwa::Key().loadPublicKeyDER(jwa::ES256, "x", 1); });
    EXPECT_THAT(failure, StartsWith(BAD + "d2i_PUBKEY: error:"));
    EXPECT_THAT(failure, testing::Not(testing::HasSubstr("random")));
}

TEST_F(JwaKey, LoadersCloseTheirFiles) {
    const std::string good = privatePEM("P-256");
    const std::string bad = write("file", "x");
    const size_t before = openDescriptors();
    for (int i = 0; i < 5; i++) {
        jwa::Key key;
        key.loadPrivateKey(jwa::ES256, good);
        failureOf([&] { key.loadPrivateKey(jwa::ES384, good); });
        failureOf([&] { key.loadPrivateKey(jwa::ES256, bad); });
        failureOf([&] { key.loadPublicKey(jwa::ES256, bad); });
        failureOf([&] { key.loadPublicKey(jwa::ES256, path("missing")); });
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(JwaKey, RSAKeyOf3072BitsFailsForRS256) {
    const std::string failure = BAD + "RSA key size must be 2048 for: RS256";
    expectReplaced(failure, jwa::RS256, "RSA-3072",
                   [&](jwa::Key& key) { key.loadPublicKey(jwa::RS256, publicPEM("RSA-3072")); });
    expectReplaced(failure, jwa::RS256, "RSA-3072",
                   [&](jwa::Key& key) { key.loadPrivateKey(jwa::RS256, privatePEM("RSA-3072")); });
}

TEST_F(JwaKey, P384KeyFailsForES256) {
    expectReplaced(BAD + "Wrong EC key size for: ES256", jwa::ES256, "P-384",
                   [&](jwa::Key& key) { key.loadPublicKey(jwa::ES256, publicPEM("P-384")); });
}

TEST_F(JwaKey, RSAKeyFailsForES256) {
    expectReplaced(BAD + "key type must be EC for: ES256", jwa::ES256, "RSA-2048",
                   [&](jwa::Key& key) { key.loadPublicKey(jwa::ES256, publicPEM("RSA-2048")); });
}

TEST_F(JwaKey, RSAPSSKeyFailsForRS256) {
    expectReplaced(BAD + "key type must be RSA for: RS256", jwa::RS256, "RSA-PSS",
                   [&](jwa::Key& key) { key.loadPrivateKey(jwa::RS256, privatePEM("RSA-PSS")); });
    expectReplaced(BAD + "key type must be RSA for: RS256", jwa::RS256, "RSA-PSS",
                   [&](jwa::Key& key) { key.loadPublicKey(jwa::RS256, publicPEM("RSA-PSS")); });
}

TEST_F(JwaKey, CurveCountsByItsSizeOnly) {
    jwa::Key key;
    key.loadPrivateKey(jwa::ES256, privatePEM("secp256k1"));
    expectIs(key, jwa::ES256, "secp256k1");
    EXPECT_TRUE(jwa::verify("abc", 3, publicKey(jwa::ES256, "secp256k1"), jwa::sign("abc", 3, key)));
}

TEST_F(JwaKey, PEMFileForHMACFails) {
    for (const jwa::Algo algo : HMAC_ALGOS) {
        expectReplaced(BAD + "key type must be HMAC for: " + jwa::name(algo), algo, "P-256",
                       [&](jwa::Key& key) { key.loadPrivateKey(algo, privatePEM("P-256")); });
    }
}

TEST_F(JwaKey, PEMFileForNoAlgorithmLoads) {
    for (const uint32_t value : {0u, 42u}) {
        jwa::Key key;
        key.loadPublicKey(static_cast<jwa::Algo>(value), publicPEM("P-224"));
        expectIs(key, static_cast<jwa::Algo>(value), "P-224");
    }
}

// --- Encrypted keys ---

TEST_F(JwaKey, EncryptedKeysFailWithoutAPrompt) {
    converted("pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret", "P-256");
    const std::string pkcs8 = write("pkcs8", content("converted"));
    converted("ec -aes256 -passout pass:secret", "P-256");
    const std::string traditional = write("traditional", content("converted"));
    const std::string der = converted("pkcs8 -topk8 -outform DER -passout pass:secret", "P-256");
    ASSERT_THAT(TempFolder::contentOf(pkcs8), testing::HasSubstr("ENCRYPTED"));
    ASSERT_THAT(TempFolder::contentOf(traditional), testing::HasSubstr("ENCRYPTED"));
    for (const std::string& file : {pkcs8, traditional}) {
        EXPECT_THAT(failureOf([&] { jwa::Key().loadPrivateKey(jwa::ES256, file); }),
                    StartsWith(BAD + "PEM_read_PrivateKey: error:"));
        expectNoPrompt([&] { failureOf([&] { jwa::Key().loadPrivateKey(jwa::ES256, file); }); });
        expectNoPrompt([&] { failureOf([&] { jwa::Key().loadPublicKey(jwa::ES256, file); }); });
    }
    const auto loadDER = [&] { jwa::Key().loadPrivateKeyDER(jwa::ES256, der.data(), static_cast<int>(der.size())); };
    EXPECT_THAT(failureOf(loadDER), StartsWith(BAD + "d2i_PrivateKey: error:"));
    expectNoPrompt([&] { failureOf(loadDER); });
}

// No password is not the empty one.
TEST_F(JwaKey, KeyEncryptedWithTheEmptyPasswordFailsToo) {
    converted("pkcs8 -topk8 -v2 aes-256-cbc -passout pass:", "P-256");
    ASSERT_THAT(content("converted"), testing::HasSubstr("ENCRYPTED"));
    EXPECT_THAT(failureOf([&] { jwa::Key().loadPrivateKey(jwa::ES256, path("converted")); }),
                StartsWith(BAD + "PEM_read_PrivateKey: error:"));
}

TEST_F(JwaKey, EncryptedKeyLeavesThePreviousKey) {
    converted("ec -aes256 -passout pass:secret", "P-256");
    jwa::Key key = hmac();
    EXPECT_NE(failureOf([&] { key.loadPrivateKey(jwa::ES256, path("converted")); }), NO_FAILURE);
    EXPECT_EQ(key.algo(), jwa::HS256);
    EXPECT_EQ(jwa::sign("abc", 3, key).size(), 32u);
}

// The harness itself: a prompt must be seen as one.
TEST_F(JwaKey, PromptOnTheTerminalWouldBeNoticed) {
    converted("ec -aes256 -passout pass:secret", "P-256");
    const TerminalResult result = onTerminal([&] {
        FILE* const file = fopen(path("converted").c_str(), "r");
        PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    });
    EXPECT_THAT(result.printed, StartsWith("Enter PEM pass phrase:"));
    EXPECT_FALSE(result.endedByItself);
}

// --- DER ---

namespace {

template <class Load>
auto fromExact(const std::string& der, Load load) {
    const ExactBuffer<char> buffer(der);
    return load(buffer.data(), static_cast<int>(buffer.size()));
}

std::string failureOfPrivateDER(jwa::Key& key, jwa::Algo algo, const std::string& der) {
    return fromExact(der, [&](const char* data, int length) {
        return failureOf([&] { key.loadPrivateKeyDER(algo, data, length); });
    });
}

std::string failureOfPublicDER(jwa::Key& key, jwa::Algo algo, const std::string& der) {
    return fromExact(der, [&](const char* data, int length) {
        return failureOf([&] { key.loadPublicKeyDER(algo, data, length); });
    });
}

std::string d2iFailure(bool isPrivate, int type, const std::string& der) {
    return opensslFailure(ORVError::StringNotValid, isPrivate ? "d2i_PrivateKey" : "d2i_PUBKEY", [&] {
        const unsigned char* cursor = unsignedOf(der);
        const long length = static_cast<long>(der.size());
        EVP_PKEY* key =
            isPrivate ? d2i_PrivateKey(type, nullptr, &cursor, length) : d2i_PUBKEY(nullptr, &cursor, length);
        EXPECT_EQ(key, nullptr);
        EVP_PKEY_free(key);
    });
}

}  // namespace

TEST_F(JwaKey, DERKeysLoad) {
    for (const AlgoRow& row : ALGOS) {
        if (row.algo == jwa::None || isHMAC(row.algo))
            continue;
        const std::string kind = kindOf(row.algo);
        for (const char* command : {"pkey -outform DER", "pkcs8 -topk8 -nocrypt -outform DER"}) {
            jwa::Key key = hmac();
            EXPECT_EQ(failureOfPrivateDER(key, row.algo, converted(command, kind)), NO_FAILURE) << command;
            expectIs(key, row.algo, kind);
        }
        jwa::Key key = hmac();
        EXPECT_EQ(failureOfPrivateDER(key, row.algo, converted("pkey -traditional -outform DER", kind)), NO_FAILURE);
        expectIs(key, row.algo, kind);
        EXPECT_EQ(failureOfPublicDER(key, row.algo, converted("pkey -pubout -outform DER", kind)), NO_FAILURE);
        expectIs(key, row.algo, kind);
    }
}

TEST_F(JwaKey, DERLoadersTakeNothingOfANegativeLength) {
    const ExactBuffer<char> buffer(converted("pkey -outform DER", "P-256"));
    for (const int length : {-1, INT_MIN}) {
        jwa::Key key;
        EXPECT_THAT(failureOf([&] { key.loadPrivateKeyDER(jwa::ES256, buffer.data(), length); }),
                    StartsWith("49 String not valid : d2i_PrivateKey: "));
        EXPECT_THAT(failureOf([&] { key.loadPublicKeyDER(jwa::ES256, buffer.data(), length); }),
                    StartsWith("49 String not valid : d2i_PUBKEY: "));
        EXPECT_EQ(key.pkey(), nullptr);
    }
}

TEST_F(JwaKey, DERLoadersRefuseAlgorithmsOutsideTheTable) {
    const std::string privateDER = converted("pkey -outform DER", "P-256");
    const std::string publicDER = converted("pkey -pubout -outform DER", "P-256");
    for (const uint32_t value : {0u, 10u, 42u, 0xffffffffu}) {
        const auto algo = static_cast<jwa::Algo>(value);
        expectKept(BAD + "Unsupported algorithm", [&](jwa::Key& key) {
            key.loadPrivateKeyDER(algo, privateDER.data(), static_cast<int>(privateDER.size()));
        });
        expectKept(BAD + "Unsupported algorithm", [&](jwa::Key& key) {
            key.loadPublicKeyDER(algo, publicDER.data(), static_cast<int>(publicDER.size()));
        });
    }
}

// OpenSSL has no DER form of an HMAC key.
TEST_F(JwaKey, PrivateDERForHMACFails) {
    for (const std::string& der : {std::string("secret"), converted("pkey -outform DER", "P-256")}) {
        const std::string expected = d2iFailure(true, EVP_PKEY_HMAC, der);
        for (const jwa::Algo algo : HMAC_ALGOS) {
            expectKept(expected,
                       [&](jwa::Key& key) { key.loadPrivateKeyDER(algo, der.data(), static_cast<int>(der.size())); });
        }
    }
}

TEST_F(JwaKey, PublicDERForHMACHasTheWrongType) {
    const std::string der = converted("pkey -pubout -outform DER", "P-256");
    for (const jwa::Algo algo : HMAC_ALGOS) {
        expectReplaced(BAD + "key type must be HMAC for: " + jwa::name(algo), algo, "P-256",
                       [&](jwa::Key& key) { key.loadPublicKeyDER(algo, der.data(), static_cast<int>(der.size())); });
    }
}

TEST_F(JwaKey, DERKeyOfTheWrongSizeStaysAndFails) {
    const std::string p384 = converted("pkey -pubout -outform DER", "P-384");
    expectReplaced(BAD + "Wrong EC key size for: ES256", jwa::ES256, "P-384", [&](jwa::Key& key) {
        key.loadPublicKeyDER(jwa::ES256, p384.data(), static_cast<int>(p384.size()));
    });
    const std::string rsa3072 = converted("pkey -outform DER", "RSA-3072");
    expectReplaced(BAD + "RSA key size must be 2048 for: RS512", jwa::RS512, "RSA-3072", [&](jwa::Key& key) {
        key.loadPrivateKeyDER(jwa::RS512, rsa3072.data(), static_cast<int>(rsa3072.size()));
    });
}

TEST_F(JwaKey, PrivateDERKeyOfAnotherTypeIsRefused) {
    const std::string ec = converted("pkey -outform DER", "P-256");
    const std::string rsa = converted("pkey -outform DER", "RSA-2048");
    const std::string pss = converted("pkey -outform DER", "RSA-PSS");
    jwa::Key key;
    EXPECT_THAT(failureOfPrivateDER(key, jwa::RS256, ec), StartsWith(BAD));
    EXPECT_THAT(failureOfPrivateDER(key, jwa::ES256, rsa), StartsWith(BAD));
    EXPECT_THAT(failureOfPrivateDER(key, jwa::RS256, pss), StartsWith(BAD));
}

TEST_F(JwaKey, MalformedDERIsNotValid) {
    const std::string privateDER = converted("pkey -outform DER", "P-256");
    const std::string publicDER = converted("pkey -pubout -outform DER", "P-256");
    const std::string rows[] = {"",
                                "x",
                                std::string(100, '\0'),
                                std::string("\x30\x84\xff\xff\xff\xff", 6),
                                std::string("\x30\x80", 2),
                                "-----BEGIN PUBLIC KEY-----\n"};
    for (const std::string& der : rows) {
        expectKept(d2iFailure(true, EVP_PKEY_EC, der), [&](jwa::Key& key) {
            fromExact(der, [&](const char* data, int length) { key.loadPrivateKeyDER(jwa::ES256, data, length); });
        });
        expectKept(d2iFailure(false, 0, der), [&](jwa::Key& key) {
            fromExact(der, [&](const char* data, int length) { key.loadPublicKeyDER(jwa::ES256, data, length); });
        });
    }
    jwa::Key key;
    EXPECT_THAT(failureOfPrivateDER(key, jwa::ES256, publicDER), StartsWith(BAD + "d2i_PrivateKey: error:"));
    EXPECT_THAT(failureOfPublicDER(key, jwa::ES256, privateDER), StartsWith(BAD + "d2i_PUBKEY: error:"));
}

TEST_F(JwaKey, DERCutOffAnywhereFails) {
    const std::string privateDER = converted("pkey -outform DER", "P-256");
    const std::string publicDER = converted("pkey -pubout -outform DER", "P-256");
    jwa::Key key;
    for (size_t size = 0; size < privateDER.size(); size++) {
        EXPECT_THAT(failureOfPrivateDER(key, jwa::ES256, privateDER.substr(0, size)), StartsWith(BAD)) << size;
    }
    for (size_t size = 0; size < publicDER.size(); size++) {
        EXPECT_THAT(failureOfPublicDER(key, jwa::ES256, publicDER.substr(0, size)), StartsWith(BAD)) << size;
    }
    EXPECT_EQ(key.pkey(), nullptr);
}

TEST_F(JwaKey, DERWithoutDataFails) {
    for (const int length : {0, -1}) {
        EXPECT_THAT(failureOf([&] { jwa::Key().loadPrivateKeyDER(jwa::ES256, "x", length); }),
                    StartsWith(BAD + "d2i_PrivateKey: error:"));
        EXPECT_THAT(failureOf([&] { jwa::Key().loadPublicKeyDER(jwa::ES256, "x", length); }),
                    StartsWith(BAD + "d2i_PUBKEY: error:"));
    }
    EXPECT_THAT(failureOf([&] { jwa::Key().loadPrivateKeyDER(jwa::ES256, nullptr, 0); }), StartsWith(BAD));
    EXPECT_THAT(failureOf([&] { jwa::Key().loadPublicKeyDER(jwa::ES256, nullptr, 0); }), StartsWith(BAD));
}
