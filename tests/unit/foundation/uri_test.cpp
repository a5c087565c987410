// uri_test.cpp: whole URIs, parsed, printed, resolved and related, foundation/uri.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/uri.h"
#include "unit/exact_buffer.h"
#include "unit/foundation/dot_segments_model.h"
#include "unit/foundation/even_growth.h"
#include "unit/foundation/random_text.h"
#include "unit/rounds.h"

namespace {

using namespace std::string_literals;

using Origin = URI::Origin;
using Path = URI::Path;

const int RANDOM_CASES = rounds(100000);

// parse parses a copy of `text` that has nothing readable after its terminator.
URI parse(const std::string& text, bool skipPatterns = false) {
    const ExactBuffer<char> buffer(text, true);
    return URI::fromString(buffer.data(), skipPatterns);
}

// describe shows a path's fields: A for absolute, each segment in angles, T for the trailing slash.
std::string describe(const Path& path) {
    std::string text = path.absolute ? "A" : "";
    for (const std::string& segment : path.segments)
        text += "<" + segment + ">";
    return text + (path.trailingSlash ? "T" : "");
}

// describe shows all fields between bars: scheme, user information, host, port, path, query, fragment.
std::string describe(const URI& uri) {
    return uri.origin.scheme + "|" + uri.userInfo + "|" + uri.origin.host + "|" + std::to_string(uri.origin.port) +
           "|" + describe(uri.path) + "|" + uri.query + "|" + uri.fragment + (uri.data ? "|data" : "");
}

const std::string EMPTY = "|||0|||";

Path path(const std::string& fields) {
    Path result;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == '<') {
            const size_t end = fields.find('>', i);
            result.segments.push_back(fields.substr(i + 1, end - i - 1));
            i = end;
        }
        result.absolute |= fields[i] == 'A';
        result.trailingSlash |= fields[i] == 'T';
    }
    return result;
}

URI resolved(const std::string& reference, const std::string& base) {
    return parse(reference).resolve(parse(base));
}

URI relative(const std::string& uri, const std::string& base) {
    return parse(uri).makeRelative(parse(base));
}

// ---- The value ----

TEST(Uri, IsAPlainValue) {
    EXPECT_FALSE(std::is_polymorphic_v<URI>);
    EXPECT_TRUE(std::is_copy_assignable_v<URI> && std::is_move_assignable_v<URI>);
    EXPECT_EQ(EMPTY, describe(URI()));
    EXPECT_EQ("", URI().toString());
    EXPECT_EQ(nullptr, URI().data);
}

TEST(Uri, OfAnOriginHasTheRootPathIfThereAreSchemeAndHost) {
    const struct {
        std::string scheme, host, expected, printed;
    } rows[] = {
        {"http", "name", "http||name|80|AT||", "http://name/"},
        {"orv", "a:b", "orv||a:b|0|AT||", "orv://a%3Ab/"},
        {"file", "", "file|||0|||", "file:"},
        {"", "name", "||name|0|||", "//name"},
        {"", "", "|||0|||", ""},
    };
    for (const auto& row : rows) {
        const Origin origin(row.scheme, row.host);
        EXPECT_EQ(row.expected, describe(URI(origin)));
        EXPECT_EQ(row.expected, describe(URI(Origin(origin))));
        EXPECT_EQ(row.printed, URI(origin).toString());
    }
}

TEST(Uri, OfAPathHasNoOrigin) {
    const Path some = path("<a><..>T");
    EXPECT_EQ("|||0|<a><..>T||", describe(URI(some)));
    EXPECT_EQ("|||0|<a><..>T||", describe(URI(Path(some))));
}

TEST(Uri, OfOriginAndPathIsAbsoluteIfThereAreSchemeAndHost) {
    const struct {
        std::string scheme, host, path, expected;
    } rows[] = {
        {"http", "name", "<a>", "http||name|80|A<a>||"},
        {"http", "name", "<a><..><.>T", "http||name|80|A<a><..><.>T||"},  // no dot segments are removed
        {"http", "name", "", "http||name|80|A||"},
        {"http", "name", "A<..>", "http||name|80|A<..>||"},
        {"file", "", "<a>", "file|||0|<a>||"},
        {"", "name", "<a>", "||name|0|<a>||"},
    };
    for (const auto& row : rows) {
        const Origin origin(row.scheme, row.host);
        const Path some = path(row.path);
        EXPECT_EQ(row.expected, describe(URI(origin, some)));
        EXPECT_EQ(row.expected, describe(URI(Origin(origin), Path(some))));
    }
}

TEST(Uri, SetOriginTouchesNothingElse) {
    URI uri = parse("x://u@name:1/a?q#f");
    const Origin origin("http", "other");
    uri.setOrigin(origin);
    EXPECT_EQ("http|u|other|80|A<a>|q|f", describe(uri));
    uri.setOrigin(Origin());
    EXPECT_EQ("|u||0|A<a>|q|f", describe(uri));
    uri.path = path("<b>");
    uri.setOrigin(origin);
    EXPECT_EQ("http|u|other|80|<b>|q|f", describe(uri)) << "not even the path's flag";
}

TEST(Uri, SetPathRemovesDotSegments) {
    const struct {
        std::string scheme, host, path, expected;
    } rows[] = {
        {"http", "name", "<a><..><..><b>", "A<b>"},
        {"http", "name", "<a><.>", "A<a>T"},
        {"http", "name", "", "AT"},
        {"http", "name", "T", "AT"},
        {"file", "", "<a><..><..><b>", "<..><b>"},
        {"file", "", "A<..><b>", "A<..><b>"},
        {"", "name", "<..><b><.>", "<..><b>T"},
        {"", "", "", ""},
        {"", "", "A", "A"},
    };
    for (const auto& row : rows) {
        URI uri = URI(Origin(row.scheme, row.host), path("<old>"));
        const Path some = path(row.path);
        uri.setPath(some);
        EXPECT_EQ(row.expected, describe(uri.path)) << row.scheme << " " << row.path;
        uri.setPath(Path(some));
        EXPECT_EQ(row.expected, describe(uri.path)) << row.scheme << " " << row.path;
    }
}

TEST(Uri, TheOtherSettersStoreAsGiven) {
    URI uri;
    const std::string odd = "%zz a/?#[]\xFF\0"s;
    uri.setQuery(odd);
    uri.setFragment(odd);
    uri.setUserInfo(odd);
    EXPECT_EQ(odd, uri.query);
    EXPECT_EQ(odd, uri.fragment);
    EXPECT_EQ(odd, uri.userInfo);
    uri.setQuery("a"s);
    uri.setFragment("b"s);
    uri.setUserInfo("c"s);
    EXPECT_EQ("|c||0||a|b", describe(uri));
    uri.setQuery(URI::Query{{"k", "v w"}, {"a", ""}});
    EXPECT_EQ("a=&k=v%20w", uri.query);
    uri.setQuery(URI::Query{{"k", "[[v w]]"}}, true);
    EXPECT_EQ("k=[[v w]]", uri.query);
    uri.setQuery(URI::Query());
    EXPECT_EQ("", uri.query);
}

// ---- Parsing ----

struct ParseRow {
    std::string text, fields, printed;
    const char* from;
};

void expectParsed(const std::vector<ParseRow>& rows, bool skipPatterns = false) {
    for (const ParseRow& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.text) + ": " + row.from);
        const URI uri = parse(row.text, skipPatterns);
        EXPECT_EQ(row.fields, describe(uri));
        EXPECT_EQ(row.printed, uri.toString(skipPatterns));
        EXPECT_EQ(row.fields, describe(URI::fromString(row.text, skipPatterns)));
        const URI again = parse(row.printed, skipPatterns);
        EXPECT_EQ(row.printed, again.toString(skipPatterns));
    }
}

void expectEmpty(const std::vector<std::pair<std::string, const char*>>& rows, bool skipPatterns = false) {
    for (const auto& [text, why] : rows)
        EXPECT_EQ(EMPTY, describe(parse(text, skipPatterns))) << testing::PrintToString(text) << ": " << why;
}

TEST(UriParse, WholeUrisAreTakenApart) {
    expectParsed({
        {"http://u:p@name:8080/a/b?k=v#f", "http|u:p|name|8080|A<a><b>|k=v|f", "http://u:p@name:8080/a/b?k=v#f",
         "every part"},
        {"HTTP://u@Some.Name:80", "http|u|some.name|80|AT||", "http://u@some.name/", "canonical origin"},
        {"ftp://ftp.is.co.za/rfc/rfc1808.txt", "ftp||ftp.is.co.za|21|A<rfc><rfc1808.txt>||",
         "ftp://ftp.is.co.za/rfc/rfc1808.txt", "RFC 3986, 1.1.2"},
        {"http://www.ietf.org/rfc/rfc2396.txt", "http||www.ietf.org|80|A<rfc><rfc2396.txt>||",
         "http://www.ietf.org/rfc/rfc2396.txt", "RFC 3986, 1.1.2"},
        {"ldap://[2001:db8::7]/c=GB?objectClass?one", "ldap||2001:db8::7|0|A<c=GB>|objectClass%3Fone|",
         "ldap://[2001:db8::7]/c=GB?objectClass%3Fone", "RFC 3986, 1.1.2; kept: a ? in a query is escaped"},
        {"mailto:John.Doe@example.com", "mailto|||0|<John.Doe@example.com>||", "mailto:John.Doe%40example.com",
         "RFC 3986, 1.1.2; kept: an @ in a path is escaped"},
        {"news:comp.infosystems.www.servers.unix", "news|||0|<comp.infosystems.www.servers.unix>||",
         "news:comp.infosystems.www.servers.unix", "RFC 3986, 1.1.2"},
        {"tel:+1-816-555-1212", "tel|||0|<+1-816-555-1212>||", "tel:%2B1-816-555-1212",
         "RFC 3986, 1.1.2; kept: a + in a path is escaped"},
        {"telnet://192.0.2.16:80/", "telnet||192.0.2.16|80|AT||", "telnet://192.0.2.16:80/", "RFC 3986, 1.1.2"},
        {"urn:example:animal:ferret:nose", "urn|||0|<example:animal:ferret:nose>||", "urn:example:animal:ferret:nose",
         "RFC 3986, 3"},
        {"foo://example.com:8042/over/there?name=ferret#nose", "foo||example.com|8042|A<over><there>|name=ferret|nose",
         "foo://example.com:8042/over/there?name=ferret#nose", "RFC 3986, 3"},
        {"orv://some:name/x", "orv||some:name|0|A<x>||", "orv://some%3Aname/x", "an opaque host"},
    });
}

TEST(UriParse, RelativeReferencesHaveNoOrigin) {
    expectParsed({
        {"", EMPTY, "", "nothing"},
        {"a", "|||0|<a>||", "a", "one segment"},
        {"a/b/", "|||0|<a><b>T||", "a/b/", "a trailing slash"},
        {"/", "|||0|AT||", "/", "the root"},
        {"/a", "|||0|A<a>||", "/a", "absolute"},
        {"?q", "|||0||q|", "?q", "a query"},
        {"#f", "|||0|||f", "#f", "a fragment"},
        {"?#", EMPTY, "", "an empty query and an empty fragment"},
        {"a?", "|||0|<a>||", "a", "an empty query"},
        {"a#", "|||0|<a>||", "a", "an empty fragment"},
        {"a?q#f", "|||0|<a>|q|f", "a?q#f", "all that a reference may have"},
        {"?#f", "|||0|||f", "#f", "an empty query before a fragment"},
        {"#a#b?c", "|||0|||a%23b?c", "#a%23b?c", "the fragment is all the rest"},
        {"?a?b", "|||0||a%3Fb|", "?a%3Fb", "the query goes up to the number sign"},
        {"a/b:c", "|||0|<a><b:c>||", "a/b:c", "a colon in a later segment"},
        {"1:b", "|||0|<1:b>||", "1:b", "no scheme begins with a digit"},
        {"a%20b/%C3%A4", "|||0|<a b><\xC3\xA4>||", "a%20b/%C3%A4", "decoded segments"},
        {"a b/\xC3\xA4", "|||0|<a b><\xC3\xA4>||", "a%20b/%C3%A4", "raw bytes"},
        {"a%2Fb/c", "|||0|<a/b><c>||", "a%2Fb/c", "a slash in a segment"},
        {"a//b", "|||0|<a><><b>||", "a//b", "an empty segment"},
        {"a%3fb%23", "|||0|<a?b#>||", "a%3Fb%23", "delimiters in a segment"},
        {"a@b", "|||0|<a@b>||", "a%40b", "no authority, no user information"},
    });
}

TEST(UriParse, TextsThatBeginWithTwoSlashesAreFileUris) {
    expectParsed({
        {"//server/x", "file||server|0|A<x>||", "file://server/x", "a host"},
        {"//server", "file||server|0|AT||", "file://server/", "a host alone"},
        {"//u@Server:81/x?q#f", "file|u|server|81|A<x>|q|f", "file://u@server:81/x?q#f", "all parts"},
        {"///a", "file|||0|A<a>||", "file:/a", "no host"},
        {"//", "file|||0|AT||", "file:/", "nothing else"},
        {"//?q", "file|||0|AT|q|", "file:/?q", "nothing but a query"},
    });
    expectEmpty({{"//a_b/x", "a bad host"}, {"//a:x/", "a bad port"}});
}

TEST(UriParse, UrisWithoutAuthorityHaveSchemeAndPath) {
    expectParsed({
        {"file:/a/b", "file|||0|A<a><b>||", "file:/a/b", "a file"},
        {"file:///a/b", "file|||0|A<a><b>||", "file:/a/b", "an empty host is not printed"},
        {"file:a", "file|||0|<a>||", "file:a", "a relative file"},
        {"http:", "http|||0|||", "http:", "nothing but a scheme"},
        {"http:?q#f", "http|||0||q|f", "http:?q#f", "no path"},
        {"http:a:b", "http|||0|<a:b>||", "http:a:b", "a colon behind the first"},
        {"http:///a", "http|||0|A<a>||", "http:/a", "an empty host"},
        {"http://", "http|||0|AT||", "http:/", "an empty host and no path: the authority makes it the root"},
        {"http://?q", "http|||0|AT|q|", "http:/?q", "likewise"},
        {"orv:a", "orv|||0|<a>||", "orv:a", "no host"},
    });
}

TEST(UriParse, MulticastUrisKeepTheirForm) {
    expectParsed({
        {"udp://@:1234", "udp|||1234|AT||", "udp://@:1234/", "the usual form"},
        {"udp://:1234", "udp|||1234|AT||", "udp://@:1234/", "without the at sign"},
        {"rtp://@:1234/a?q", "rtp|||1234|A<a>|q|", "rtp://@:1234/a?q", "with a path"},
        {"udp://", "udp|||0|AT||", "udp://@/", "without a port"},
        {"udp:/a", "udp|||0|A<a>||", "udp://@/a", "without an authority"},
        {"udp://239.0.0.1:1234", "udp||239.0.0.1|1234|AT||", "udp://239.0.0.1:1234/", "with a host"},
        {"udp://@239.0.0.1:1234", "udp||239.0.0.1|1234|AT||", "udp://239.0.0.1:1234/", "with a host and an at sign"},
    });
}

TEST(UriParse, DotSegmentsAreRemoved) {
    expectParsed({
        {"http://name/a/../../b", "http||name|80|A<b>||", "http://name/b", "rooted"},
        {"http://name/..", "http||name|80|AT||", "http://name/", "rooted"},
        {"http://name/a/.", "http||name|80|A<a>T||", "http://name/a/", "the last one leaves a slash"},
        {"http:///../a", "http|||0|A<a>||", "http:/a", "an empty authority is one"},
        {"file:/a/../../b", "file|||0|A<..><b>||", "file:/../b", "no authority: not rooted"},
        {"http:a/../../b", "http|||0|<..><b>||", "http:../b", "not rooted"},
        {"/a/../../b", "|||0|A<..><b>||", "/../b", "not rooted"},
        {"../../a/./b/..", "|||0|<..><..><a>T||", "../../a/", "not rooted"},
        {".", "|||0|T||", "./", "not rooted"},
        {"a/..", "|||0|T||", "./", "not rooted"},
        {"..", "|||0|<..>||", "..", "not rooted"},
        {"http://name/%2e%2E/a/%2e", "http||name|80|A<a>T||", "http://name/a/", "decoded before"},
        {"eXAMPLE://a/./b/../b/%63/%7bfoo%7d", "example||a|0|A<b><c><{foo}>||", "example://a/b/c/%7Bfoo%7D",
         "RFC 3986, 6.2.2"},
        {"example://a/b/c/%7Bfoo%7D", "example||a|0|A<b><c><{foo}>||", "example://a/b/c/%7Bfoo%7D", "RFC 3986, 6.2.2"},
    });
}

TEST(UriParse, UserInformationIsBroughtIntoNormalForm) {
    const std::pair<std::string, std::string> rows[] = {
        {"u", "u"},
        {"u:p", "u:p"},
        {"u%3Ap%2c,", "u%3Ap%2C,"},  // ":" and "," keep the form that they had
        {"%21%24%26%27%28%29%2a%2b%3b%3d", "!$&'()*+;="},
        {"!$&'()*+;=", "!$&'()*+;="},
        {"%7e%41%2D%5f%2E", "~A-_."},
        {"a b\xC3\xA4", "a%20b%C3%A4"},
        {"%zz", "%25zz"},  // repaired, not rejected
        {"%", "%25"},
        {"%4", "%254"},
        {"%%41", "%25A"},
        {"%2f%40%5b", "%2F%40%5B"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"%00", "%00"},
    };
    for (const auto& [raw, normal] : rows) {
        EXPECT_EQ(normal, parse("http://" + raw + "@name/").userInfo) << raw;
        EXPECT_EQ("http://" + normal + "@name/", parse("http://" + raw + "@name/").toString());
        EXPECT_EQ(normal, parse("http://" + normal + "@name/").userInfo) << "stable: " << normal;
    }
    expectEmpty(
        {{"http://[@name/", "a bracket"}, {"http://u]@name/", "a bracket"}, {"http://[[u]]@name/", "a pattern"}});
    expectEmpty({{"http://[[u]]@name/", "patterns are off in user information"}}, true);
    EXPECT_EQ("u", parse("http://u@/a").userInfo) << "also without a host";
    EXPECT_EQ("%255B%25zz", parse("http://%255B%zz@name/", true).userInfo);
}

TEST(UriParse, QueriesAreBroughtIntoNormalForm) {
    const std::pair<std::string, std::string> rows[] = {
        {"a=1&b=2;c+d", "a=1&b=2;c+d"},
        {"a%3D1%26%3b%2b", "a%3D1%26%3B%2B"},  // the delimiters keep the form that they had
        {"[a]%5Bb%5d", "[a]%5Bb%5D"},
        {"[[a]]", "[[a]]"},
        {"%41%7e%2d%5F%2e", "A~-_."},
        {"/?:@!$'()*,", "%2F%3F%3A%40%21%24%27%28%29%2A%2C"},  // kept, though RFC 3986 would allow them
        {"%2f%3f", "%2F%3F"},
        {"a b\xC3\xA4\x01", "a%20b%C3%A4%01"},
        {"%20%00%ff", "%20%00%FF"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"%2525", "%2525"},
    };
    for (const auto& [raw, normal] : rows) {
        EXPECT_EQ(normal, parse("a?" + raw).query) << raw;
        EXPECT_EQ(normal, parse("http://name/?" + raw + "#f").query) << raw;
        EXPECT_EQ(normal, parse("?" + normal).query) << "stable: " << normal;
    }
}

TEST(UriParse, FragmentsAreBroughtIntoNormalForm) {
    const std::pair<std::string, std::string> rows[] = {
        {"!$&'()*+,;=:/?@", "!$&'()*+,;=:/?@"},
        {"%21%24%26%27%28%29%2a%2b%2c%3b%3d%3a%2f%3f%40", "!$&'()*+,;=:/?@"},  // the same data in either form
        {"[a]%5Bb%5d", "[a]%5Bb%5D"},
        {"[[a]]", "[[a]]"},
        {"#", "%23"},
        {"%23%25", "%23%25"},
        {"a b\xC3\xA4", "a%20b%C3%A4"},
        {"%7e%41", "~A"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
    };
    for (const auto& [raw, normal] : rows) {
        EXPECT_EQ(normal, parse("a#" + raw).fragment) << raw;
        EXPECT_EQ(normal, parse("http://name/?q#" + raw).fragment) << raw;
        EXPECT_EQ(normal, parse("#" + normal).fragment) << "stable: " << normal;
    }
}

TEST(UriParse, FailuresAreEmpty) {
    expectEmpty({
        {"http://name:/", "a bad origin"},
        {"http://a@b@c/", "a bad origin"},
        {"http://[::]/", "a bad origin"},
        {"orv://%zz/", "a bad origin"},
        {"http://name:65536/a?q#f", "a bad origin"},
        {"a%zz", "a bad escape in the path"},
        {"http://name/a/%", "a bad escape in the path"},
        {"a/%4/b", "a bad escape in the path"},
        {"a?x=%zz", "a bad escape in the query"},
        {"a?%", "a bad escape in the query"},
        {"a?%4#f", "a bad escape in the query"},
        {"a?q#%zz", "a bad escape in the fragment"},
        {"a#%", "a bad escape in the fragment"},
        {"a#b%4", "a bad escape in the fragment"},
        {"[[%zz]]", "patterns are off"},
        {"?[[%zz]]", "patterns are off"},
        {"#[[%zz]]", "patterns are off"},
        {"data:", "no data"},
        {"data:x", "no data"},
        {"data://name/,x", "data with a host"},
    });
}

TEST(UriParse, ANulEndsTheText) {
    EXPECT_EQ("http://name/a", URI::fromString("http://name/a\0b%zz"s).toString());
    EXPECT_EQ("a?q", URI::fromString("a?q\0#f"s).toString());
    EXPECT_EQ(EMPTY, describe(URI::fromString("\0a"s)));
}

// ---- Parsing with patterns ----

TEST(UriPatterns, PlaceholdersSurvive) {
    for (const std::string text :
         {"[[a]]", "http://name/[[a/b?c#d%zz e]]", "x[[a]]y[[b/c]]z/[[d]]/", "http://name/a/[[b]]/c", "/[[%41]]",
          "http://name/?[[a#b%zz c]]", "?k=[[v&w=x]]&l=m", "http://name/#[[a b%zz/]]", "#x[[a]]y",
          "http://u@name:81/[[a]]/b?c=[[d]]&e=[[f]]#[[g]]", "[[..]]", "a/[[ ]]", "[[[]]", "[[]]", "?[[]]", "#[[]]",
          "[[a]][[b]]", "http://name/[[a?b]]?[[c#d]]#[[e#f]]"}) {
        EXPECT_EQ(text, parse(text, true).toString(true)) << text;
    }
}

TEST(UriPatterns, FieldsHoldThemUnchanged) {
    expectParsed(
        {
            {"http://name/[[a/b?%41]]/c", "http||name|80|A<[[a/b?%41]]><c>||", "http://name/[[a/b?%41]]/c",
             "one segment"},
            {"a%20[[%20]]%20", "|||0|<a [[%20]] >||", "a%20[[%20]]%20", "decoded around it only"},
            {"a?%7e[[%7e #]]%7e#f", "|||0|<a>|~[[%7e #]]~|f", "a?~[[%7e #]]~#f", "in the query"},
            {"a#%7e[[%7e #]]%7e", "|||0|<a>||~[[%7e #]]~", "a#~[[%7e #]]~", "in the fragment"},
            {"a[[b", "|||0|<a[[b>||", "a%5B%5Bb", "an opening without a closing"},
            {"a[[b?c", "|||0|<a[[b>|c|", "a%5B%5Bb?c", "an opening without a closing"},
            {"?[[a#b", "|||0||[[a|b", "?[[a#b", "an opening without a closing"},
            {"http://name/[[a/../b]]", "http||name|80|A<[[a/../b]]>||", "http://name/[[a/../b]]",
             "no dot segments inside"},
            {"http://name/[[a]]/..", "http||name|80|AT||", "http://name/", "but around it"},
        },
        true);
}

TEST(UriPatterns, BadEscapesOutsideStillFail) {
    expectEmpty({{"[[a]]%zz", "in the path"},
                 {"%zz[[a]]", "in the path"},
                 {"[[%zz", "no region"},
                 {"?[[a]]%zz", "in the query"},
                 {"?[[%zz", "no region"},
                 {"#%zz[[a]]", "in the fragment"},
                 {"?[[a]]&[[%zz]]", "kept: only the first region that opens before a candidate is looked at"}},
                true);
}

TEST(UriPatterns, WithoutTheFlagTheyAreText) {
    expectParsed({
        {"[[a]]", "|||0|<[[a]]>||", "%5B%5Ba%5D%5D", "escaped in a path"},
        {"[[a/b]]?c", "|||0|<[[a><b]]>|c|", "%5B%5Ba/b%5D%5D?c", "cut at the slash"},
        {"?[[a#b]]", "|||0||[[a|b]]", "?[[a#b]]", "cut at the number sign"},
    });
    EXPECT_EQ("%5B%5Ba%2Fb%5D%5D", parse("[[a/b]]", true).toString());
    EXPECT_EQ("[[a/b]]", parse("%5B%5Ba%2Fb%5D%5D").toString(true));
}

TEST(UriPatterns, TheTextForPeopleKeepsThem) {
    const URI uri = parse("http://name/a%20[[%20/]]?%20[[%41&]]#%C3%A4[[%41]]", true);
    EXPECT_EQ("http://name/a [[%20/]]?%20[[%41&]]#\xC3\xA4[[%41]]", uri.toUserString(true));
    EXPECT_EQ("http://name/a [[%2520%2F]]?%20[[A&]]#\xC3\xA4[[A]]", uri.toUserString());
}

TEST(UriPatterns, UserInformationHasNone) {
    URI uri = parse("http://name/");
    uri.setUserInfo("[[%41]]");
    EXPECT_EQ("http://[[A]]@name/", uri.toUserString(true));
}

// ---- Printing ----

TEST(UriPrint, FieldsSetByHand) {
    const struct {
        std::string scheme, userInfo, host;
        uint32_t port;
        std::string path, query, fragment, expected;
    } rows[] = {
        {"http", "u", "name", 81, "A<a>", "q", "f", "http://u@name:81/a?q#f"},
        {"", "u", "name", 81, "A<a>", "", "", "//u@name:81/a"},
        {"http", "u", "", 81, "A<a>", "", "", "http:/a"},  // no host, no authority
        {"file", "u", "", 81, "A<a>", "", "", "file:/a"},  // likewise
        {"udp", "u", "", 1234, "A<a>", "", "", "udp://@:1234/a"},
        {"rtp", "", "", 0, "", "", "", "rtp://@"},
        {"UDP", "", "", 1234, "A<a>", "", "", "UDP:/a"},
        {"http", "", "name", 80, "A", "", "", "http://name"},  // an absolute path without segments writes nothing
        {"http", "", "name", 80, "A", "q", "", "http://name?q"},
        {"http", "", "name", 80, "AT", "q", "", "http://name/?q"},
        {"", "", "", 0, "T", "", "", "./"},
        {"", "", "", 0, "A", "", "", ""},
        {"", "", "", 0, "", "q", "f", "?q#f"},
        {"", "", "", 0, "<a b><c/d>T", "%zz #", "#", "a%20b/c%2Fd/?%zz ###"},  // the setters' text as it is
        {"rtsp", "", "name", 554, "A<a+b>", "", "", "rtsp://name/a+b"},
        {"rtsps", "", "name", 0, "A<a+b>", "", "", "rtsps://name/a%2Bb"},
        {"http", "", "name", 80, "A<a+b>", "", "", "http://name/a%2Bb"},
        {"RTSP", "", "name", 0, "A<a+b>", "", "", "RTSP://name/a%2Bb"},
        {"rtmp", "", "name", 1935, "A<!$&'()*,;=:@[]>", "", "", "rtmp://name/!$&'()*,;=:%40%5B%5D"},
        {"http", "", "fe80::1%eth0", 80, "AT", "", "", "http://[fe80::1%25eth0]/"},
        {"data", "u", "", 0, "<a>", "q", "f", "data:"},
    };
    for (const auto& row : rows) {
        URI uri;
        uri.origin.scheme = row.scheme;
        uri.origin.host = row.host;
        uri.origin.port = row.port;
        uri.path = path(row.path);
        uri.userInfo = row.userInfo;
        uri.query = row.query;
        uri.fragment = row.fragment;
        EXPECT_EQ(row.expected, uri.toString());
    }
}

// Each component at its widest, in sizes around those that fit into memory at hand.
TEST(UriPrint, ComponentsOfAnyLengthAreWrittenWhole) {
    const auto times = [](size_t count, const std::string& piece) {
        std::string text;
        for (; count > 0; --count)
            text += piece;
        return text;
    };
    for (const size_t length : {1, 100, 254, 255, 256, 1000, 1023, 1024, 1025, 4095, 4096, 4097, 20000}) {
        const std::string raw = times(length, "\xE4");
        const std::string escaped = times(length, "%E4");
        URI uri(Origin("http", "1::2%" + raw, 4294967295), Path({raw, raw}, true));
        uri.setUserInfo(times(length, "u"));
        uri.setQuery(times(length, "q"));
        uri.setFragment(times(length, "f"));
        const std::string host = "[1::2%25" + escaped + "]:4294967295/";
        EXPECT_EQ("http://" + uri.userInfo + "@" + host + escaped + "/" + escaped + "/?" + uri.query + "#" +
                      uri.fragment,
                  uri.toString());
        EXPECT_EQ("http://" + host, uri.origin.toString());
        EXPECT_EQ("/" + escaped + "/" + escaped + "/", uri.path.toEscapedURIPath());
        EXPECT_EQ("a=&" + escaped + "=" + escaped, URI::makeQueryString({{"a", ""}, {raw, raw}}));
        EXPECT_EQ(escaped, URI::escapeURIComponent(raw, ""));
        EXPECT_EQ(escaped, URI::normalizeURIComponent(raw, "", ""));
        EXPECT_EQ(raw, URI::unescapeURI(escaped));
    }
}

TEST(UriPrint, TheTextForPeople) {
    const struct {
        std::string text, expected;
        const char* from;
    } rows[] = {
        {"http://name/", "http://name/", "as it is"},
        {"http://u%40%3a%2F%3f%23%5B%5d%20%C3%A4%7C:p@name/", "http://u%40%3A%2F%3F%23%5B%5D%20\xC3\xA4|:p@name/",
         "user information"},
        {"http://%zz@name/", "http://%25zz@name/", "user information"},
        {"/a%20b%C3%A4%2F%3f%23%5B%25%01%7F", "/a b\xC3\xA4%2F%3F%23[%25%01\x7F", "path"},
        {"/!$&'()*,;=:@+", "/!$&'()*,;=:@+", "path"},
        {"?a=%26%3d%23%2F%20%25%C3%A4&b", "?a=%26%3D%23/%20%25\xC3\xA4&b", "query"},
        {"?a/b", "?a/b", "query: a slash changes nothing there"},
        {"#%23%20%25%C3%A4%5B/", "#%23%20%25\xC3\xA4[/", "fragment"},
        {"http://B\xC3\xBC\x63her.example/", "http://xn--bcher-kva.example/", "the host stays in its ASCII form"},
        {"HTTP://name:80", "http://name/", "the same as for machines"},
        {"http://[fe80::1%25a]:81/", "http://[fe80::1%25a]:81/", "the same as for machines"},
        {"udp://@:1234", "udp://@:1234/", "the same as for machines"},
        {"file:///a%20b", "file:/a b", "the same as for machines"},
        {"orv://a%20b/", "orv://a%20b/", "the same as for machines"},
        {"data:,x", "data:text/plain;charset=US-ASCII,[...]", "abbreviated"},
        {"", "", "nothing"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.expected, parse(row.text).toUserString()) << row.text << ": " << row.from;
}

// ---- Files ----

TEST(UriFile, FromFileNameMakesALocalFileUri) {
    const struct {
        std::string name, fields, printed;
    } rows[] = {
        {"/a b", "file|||0|A<a b>||", "file:/a%20b"},
        {"/a/b/", "file|||0|A<a><b>T||", "file:/a/b/"},
        {"a/b", "file|||0|<a><b>||", "file:a/b"},  // a relative name stays so
        {"../a", "file|||0|<..><a>||", "file:../a"},
        {"/a//b/../c/.", "file|||0|A<a><c>T||", "file:/a/c/"},
        {"/../a", "file|||0|A<..><a>||", "file:/../a"},
        {"/a%20b", "file|||0|A<a%20b>||", "file:/a%2520b"},  // nothing is decoded
        {"/a?b#c", "file|||0|A<a?b#c>||", "file:/a%3Fb%23c"},
        {"/[[a]]", "file|||0|A<[[a]]>||", "file:/%5B%5Ba%5D%5D"},
        {"a//b", "file|||0|<a><b>||", "file:a/b"},
        {".", "file|||0|T||", "file:./"},
        {"/", "file|||0|A||", "file:"},  // an absolute path without segments writes nothing
        {"", "file|||0|||", "file:"},
        {"//", EMPTY, ""},
        {"//server/a", EMPTY, ""},
        {"///", EMPTY, ""},
        {"///a", EMPTY, ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.fields, describe(URI::fromFileName(row.name))) << row.name;
        EXPECT_EQ(row.printed, URI::fromFileName(row.name).toString()) << row.name;
    }
}

TEST(UriFile, GetFileNameIsForLocalFilesOnly) {
    const std::pair<std::string, std::string> rows[] = {
        {"file:///a/b", "/a/b"},
        {"file:/a%20b/", "/a b/"},
        {"file:a", "a"},
        {"file://localhost/a", "/a"},
        {"FILE://LOCALHOST/a", "/a"},
        {"file://localhost:81/a?q#f", "/a"},
        {"file://u@/a", "/a"},
        {"a/b", "a/b"},
        {"/a%2Fb", "/a/b"},
        {".", "./"},
        {"?q", ""},
        {"file://server/a", ""},
        {"//server/a", ""},
        {"http://localhost/a", ""},
        {"http:/a", ""},
        {"file://localhost.x/a", ""},
        {"data:,x", ""},
        {"", ""},
    };
    for (const auto& [uri, name] : rows)
        EXPECT_EQ(name, parse(uri).getFileName()) << uri;
    EXPECT_EQ("/a", URI(Origin("", "localhost"), path("A<a>")).getFileName());
    EXPECT_EQ("", URI(Origin("", "server"), path("A<a>")).getFileName());
    EXPECT_EQ("", URI(Origin("FILE", ""), path("A<a>")).getFileName());
}

TEST(UriFile, NamesComeBack) {
    for (const std::string name :
         {"/a b", "a/b", "/a/b/", "../a", "/a%20b", "/a?b#c", "/", "", "./", "/..", "\xFF\x01[[x"})
        EXPECT_EQ(name, URI::fromFileName(name).getFileName());
}

// ---- Resources ----

TEST(UriResource, NameIsTheLastSegmentAndDirectoryTheRest) {
    const struct {
        std::string text, name, directory;
    } rows[] = {
        {"http://u@name:81/a/b?q#f", "b", "http||name|81|A<a>T||"},
        {"http://name/a/", "", "http||name|80|A<a>T||"},
        {"http://name/a", "a", "http||name|80|AT||"},
        {"http://name", "", "http||name|80|AT||"},
        {"a/b", "b", "|||0|<a>T||"},
        {"a", "a", "|||0|T||"},
        {"", "", "|||0|||"},
        {"a%2Fb?q", "a/b", "|||0|T||"},
        {"data:,x", "", "data|||0|||"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.name, parse(row.text).resourceName()) << row.text;
        EXPECT_EQ(row.directory, describe(parse(row.text).resourceDir())) << row.text;
    }
}

// ---- Resolving ----

struct ResolveRow {
    std::string reference, expected;
    const char* from;
};

TEST(UriResolve, ExamplesOfTheRfc) {
    // RFC 3986, 5.4; the base is http://a/b/c/d;p?q. A note says why a result differs.
    const std::vector<ResolveRow> rows = {
        {"g:h", "g:h", "5.4.1"},
        {"g", "http://a/b/c/g", "5.4.1"},
        {"./g", "http://a/b/c/g", "5.4.1"},
        {"g/", "http://a/b/c/g/", "5.4.1"},
        {"/g", "http://a/g", "5.4.1"},
        {"//g", "file://g/", "5.4.1 has http://g; kept: text that begins with two slashes is a file URI"},
        {"?y", "http://a/b/c/d;p?y", "5.4.1"},
        {"g?y", "http://a/b/c/g?y", "5.4.1"},
        {"#s", "http://a/b/c/d;p?q#s", "5.4.1"},
        {"g#s", "http://a/b/c/g#s", "5.4.1"},
        {"g?y#s", "http://a/b/c/g?y#s", "5.4.1"},
        {";x", "http://a/b/c/;x", "5.4.1"},
        {"g;x", "http://a/b/c/g;x", "5.4.1"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s", "5.4.1"},
        {"", "http://a/b/c/d;p?q", "5.4.1"},
        {".", "http://a/b/c/", "5.4.1"},
        {"./", "http://a/b/c/", "5.4.1"},
        {"..", "http://a/b/", "5.4.1"},
        {"../", "http://a/b/", "5.4.1"},
        {"../g", "http://a/b/g", "5.4.1"},
        {"../..", "http://a/", "5.4.1"},
        {"../../", "http://a/", "5.4.1"},
        {"../../g", "http://a/g", "5.4.1"},
        {"../../../g", "http://a/g", "5.4.2"},
        {"../../../../g", "http://a/g", "5.4.2"},
        {"/./g", "http://a/g", "5.4.2"},
        {"/../g", "http://a/g", "5.4.2"},
        {"g.", "http://a/b/c/g.", "5.4.2"},
        {".g", "http://a/b/c/.g", "5.4.2"},
        {"g..", "http://a/b/c/g..", "5.4.2"},
        {"..g", "http://a/b/c/..g", "5.4.2"},
        {"./../g", "http://a/b/g", "5.4.2"},
        {"./g/.", "http://a/b/c/g/", "5.4.2"},
        {"g/./h", "http://a/b/c/g/h", "5.4.2"},
        {"g/../h", "http://a/b/c/h", "5.4.2"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y", "5.4.2"},
        {"g;x=1/../y", "http://a/b/c/y", "5.4.2"},
        {"g?y/./x", "http://a/b/c/g?y%2F.%2Fx", "5.4.2 has y/./x; kept: a slash in a query is escaped"},
        {"g?y/../x", "http://a/b/c/g?y%2F..%2Fx", "5.4.2 has y/../x; kept: a slash in a query is escaped"},
        {"g#s/./x", "http://a/b/c/g#s/./x", "5.4.2"},
        {"g#s/../x", "http://a/b/c/g#s/../x", "5.4.2"},
        {"http:g", "http://a/b/c/g", "5.4.2 has http:g; kept: the lenient form, which it allows"},
    };
    for (const ResolveRow& row : rows)
        EXPECT_EQ(row.expected, resolved(row.reference, "http://a/b/c/d;p?q").toString())
            << row.reference << ": " << row.from;
}

TEST(UriResolve, ReturnsThisUri) {
    URI uri = parse("g");
    EXPECT_EQ(&uri, &uri.resolve(parse("http://a/")));
}

TEST(UriResolve, SomeSchemesStayAsTheyAre) {
    for (const std::string scheme : {"rtp", "udp", "uvc"}) {
        for (const std::string rest : {":g", ":", ":?y", "://name:1/a"}) {
            URI uri = parse(scheme + rest);
            const std::string before = describe(uri);
            EXPECT_EQ(before, describe(uri.resolve(parse(scheme + "://a/b/c?q#f"))));
            EXPECT_EQ(before, describe(uri.resolve(parse("http://a/b/c?q#f"))));
        }
    }
    EXPECT_EQ("data:text/plain;charset=US-ASCII;base64,eA==", resolved("data:,x", "http://a/b").toString());
    EXPECT_EQ("data:text/plain;charset=US-ASCII;base64,eA==", resolved("data:,x", "data:,y").toString());
}

TEST(UriResolve, ASchemeMakesItAbsoluteUnlessItIsTheBasesWithoutAHost) {
    const std::string base = "http://u@a:81/b/c?q#f";
    const ResolveRow rows[] = {
        {"ftp:g", "ftp|||0|<g>||", "another scheme"},
        {"ftp://h/g", "ftp||h|21|A<g>||", "another scheme"},
        {"http://h/g?y", "http||h|80|A<g>|y|", "the same, with a host"},
        {"http://a", "http||a|80|AT||", "the same, with a host"},
        {"HTTP:g", "http|u|a|81|A<b><g>||", "the same, without a host"},
        {"http:", "http|u|a|81|A<b><c>|q|", "likewise, empty"},
        {"http:?y", "http|u|a|81|A<b><c>|y|", "likewise, a query"},
        {"http:#s", "http|u|a|81|A<b><c>|q|s", "likewise, a fragment"},
        {"http:///g", "http|u|a|81|A<g>||", "likewise, an empty authority"},
        {"http://v@/g", "http|u|a|81|A<g>||", "likewise; its user information is replaced"},
    };
    for (const ResolveRow& row : rows)
        EXPECT_EQ(row.expected, describe(resolved(row.reference, base))) << row.reference << ": " << row.from;
}

TEST(UriResolve, WhatIsAbsoluteIsNotTouchedAtAll) {
    URI uri(Origin("http", "h"), path("A<a><..><b>"));
    EXPECT_EQ("http||h|80|A<a><..><b>||", describe(uri.resolve(parse("http://a/")))) << "no dot segments are removed";
    EXPECT_EQ("http||h|80|A<a><..><b>||", describe(uri.resolve(parse("ftp://a/"))));
}

TEST(UriResolve, AHostWithoutASchemeTakesTheSchemeOnly) {
    URI uri(Origin("", "h", 7), path("<a><..><b>"));
    EXPECT_EQ("http||h|7|<a><..><b>||", describe(uri.resolve(parse("http://u@a/b?q"))));
}

TEST(UriResolve, TheOriginAndTheUserInformationComeFromTheBase) {
    EXPECT_EQ("http|u:p|a|81|A<b><g>||", describe(resolved("g", "http://u:p@a:81/b/c?q#f")));
    URI uri = parse("g");
    uri.userInfo = "mine";
    uri.origin.port = 7;
    EXPECT_EQ("http||a|80|A<g>||", describe(uri.resolve(parse("http://a"))));
}

TEST(UriResolve, AnEmptyPathTakesTheBasesPathAsItIs) {
    const URI base(Origin("http", "a"), path("A<b><..><c>T"));
    EXPECT_EQ("http||a|80|A<b><..><c>T||", describe(parse("").resolve(base)));
    EXPECT_EQ("http||a|80|A<b><..><c>T|y|s", describe(parse("?y#s").resolve(base)));
    EXPECT_EQ("|||0|<b>|q|", describe(parse("").resolve(parse("b?q#f"))));
    URI absolute(path("A"));
    EXPECT_EQ("|||0|<b>|q|", describe(absolute.resolve(parse("b?q")))) << "its own flag counts for nothing";
    EXPECT_EQ("http||a|80|A<c>T||", describe(parse("./").resolve(base))) << "a trailing slash is a path";
}

TEST(UriResolve, DotSegmentsAreRootedIfThereAreSchemeAndHost) {
    const struct {
        std::string reference, base, expected;
    } rows[] = {
        {"../../../g", "http://a/b/c", "http||a|80|A<g>||"},
        {"../../../g", "file:/b/c", "file|||0|A<..><..><g>||"},
        {"/../g", "file:/b/c", "file|||0|A<..><g>||"},
        {"../g", "b/c", "|||0|<g>||"},
        {"../../g", "b/c", "|||0|<..><g>||"},
        {"g", "", "|||0|<g>||"},
        {"../g", "", "|||0|<..><g>||"},
        {"g", "http:b/c", "http|||0|<b><g>||"},
        {"..", "http://a", "http||a|80|AT||"},
        {"g", "http://a", "http||a|80|A<g>||"},
        {"g", "http://a/b/", "http||a|80|A<b><g>||"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.expected, describe(resolved(row.reference, row.base))) << row.reference << " " << row.base;
    URI uri(path("<g>"));
    EXPECT_EQ("http||a|80|A<g>||", describe(uri.resolve(URI(Origin("http", "a")))));
    uri = URI(path("<g>"));
    EXPECT_EQ("||a|0|<..><g>||", describe(uri.resolve(URI(Origin("", "a"), path("<..><b>")))))
        << "a host alone isn't enough";
}

TEST(UriResolve, TheBasesFragmentIsNeverTaken) {
    for (const std::string reference : {"", "g", "?y", "/g", ".", "http:"})
        EXPECT_EQ("", resolved(reference, "http://a/b?q#f").fragment) << reference;
    EXPECT_EQ("s", resolved("#s", "http://a/b?q#f").fragment);
}

// ---- Making relative ----

TEST(UriRelative, PathsAgainstTheBasesDirectory) {
    const struct {
        std::string uri, base, expected;
    } rows[] = {
        {"/a/b/c", "/a/b", "<b><c>"},
        {"/a/b", "/a/b", "<b>"},
        {"/a/b/c", "/a/b/", "<c>"},
        {"/a", "/a/b/", "<..>"},
        {"/a/x", "/a/b/c", "<..><x>"},
        {"/", "/a/b", "<..>T"},
        {"/a/", "/a/b", "T"},
        {"/a/b/", "/a/b/", "T"},
        {"/a", "/", "<a>"},
        {"/", "/", "T"},
        {"/x/y", "/a/b/c/d/", "<..><..><..><..><x><y>"},
        {"/A", "/a", "<A>"},  // compared as bytes
    };
    for (const auto& row : rows)
        EXPECT_EQ("|||0|" + row.expected + "||", describe(relative("http://name" + row.uri, "http://name" + row.base)))
            << row.uri << " " << row.base;
}

TEST(UriRelative, NothingElseIsTouched) {
    EXPECT_EQ("|u||0|<c>|q|f", describe(relative("http://u@name/a/c?q#f", "http://v@name/a/b?r#g")))
        << "user information isn't compared";
    URI uri = parse("http://name/a");
    EXPECT_EQ(&uri, &uri.makeRelative(parse("http://name/")));
}

TEST(UriRelative, NothingHappensWithoutACommonOrigin) {
    const std::pair<std::string, std::string> rows[] = {
        {"/a/b", "/a/c"},
        {"/a/b", "http://name/a/c"},
        {"urn:a:b", "urn:a:c"},
        {"data:,x", "data:,y"},
        {"http://name/a", "/a"},
        {"http://name/a", "urn:a"},
        {"http://name/a", "data:,x"},
        {"http://name/a", "https://name/a"},
        {"http://name/a", "http://other/a"},
        {"http://name/a", "http://name:81/a"},
        {"http:/a", "http://name/a"},
    };
    for (const auto& [uri, base] : rows)
        EXPECT_EQ(describe(parse(uri)), describe(relative(uri, base))) << uri << " " << base;
}

TEST(UriRelative, RelativePathsOnlyLoseTheOrigin) {
    EXPECT_EQ("|||0|<a><b>||", describe(relative("http:a/b", "http:a/c")));
    EXPECT_EQ("|||0|A<a><b>||", describe(relative("http:/a/b", "http:a/c")));
    EXPECT_EQ("|||0|<b>||", describe(relative("file:/a/b", "file:/a/c")));
}

// ---- Common base ----

TEST(UriCommonBase, OfOneOriginAndUserInformation) {
    const struct {
        std::string a, b, expected;
    } rows[] = {
        {"http://name/a/b?q#f", "http://name/a/c?q#f", "http||name|80|A<a>T||"},
        {"http://u@name/a/b", "http://u@name/a/b/c", "http|u|name|80|A<a><b>T||"},
        {"http://name/a/b", "http://name/a/b", "http||name|80|A<a><b>||"},
        {"http://name/a/b/", "http://name/a/b", "http||name|80|A<a><b>T||"},
        {"http://name/a", "http://name/b", "http||name|80|AT||"},
        {"a/b", "a/c", "|||0|<a>T||"},
        {"a", "/a", EMPTY},
        {"", "", EMPTY},
        {"", "a", "|||0|T||"},
        {"http:a", "http:/a", "http|||0|||"},
        {"data:,x", "data:,y", "data|||0|||"},
        {"http://u@name/a", "http://v@name/a", EMPTY},
        {"http://u@name/a", "http://name/a", EMPTY},
        {"http://name/a", "https://name/a", EMPTY},
        {"http://name/a", "http://other/a", EMPTY},
        {"http://name/a", "http://name:81/a", EMPTY},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.expected, describe(URI::commonBase(parse(row.a), parse(row.b)))) << row.a << " " << row.b;
        EXPECT_EQ(row.expected, describe(URI::commonBase(parse(row.b), parse(row.a)))) << row.b << " " << row.a;
    }
}

// ---- Paths under a root ----

TEST(UriUnder, GivesThePathRelativeToTheRoot) {
    const struct {
        std::string uri, root;
        bool under;
        std::string expected;
    } rows[] = {
        {"http://name/a/b/c", "http://name/a", true, "<b><c>"},
        {"http://name/a/b/c?q#f", "http://name/a/?r", true, "<b><c>"},
        {"http://u@name/a/b/", "http://v@name/a", true, "<b>T"},  // user information isn't compared
        {"http://name/a", "http://name/a", true, "T"},
        {"http://name/a", "http://name/", true, "<a>"},
        {"http://name", "http://name", true, "T"},
        {"a/b", "a", true, "<b>"},
        {"http://name/a", "http://name/a/b", false, ""},
        {"http://name/ab", "http://name/a", false, ""},
        {"http://name/a/b", "http://name/A", false, ""},
        {"http:a/b", "http:/a", false, ""},
        {"http://name/a/b", "https://name/a", false, ""},
        {"http://name/a/b", "http://other/a", false, ""},
        {"http://name/a/b", "http://name:81/a", false, ""},
        {"data:,x", "data:,x", false, ""},
    };
    for (const auto& row : rows) {
        Path out = path("A<old>T");
        EXPECT_EQ(row.under, parse(row.uri).getPathUnder(parse(row.root), out)) << row.uri << " " << row.root;
        EXPECT_EQ(row.expected, describe(out)) << row.uri << " " << row.root;
    }
}

TEST(UriUnder, NoPathIsUnderAnythingForDataWhateverItsPath) {
    const URI uri(Origin("data", ""), path("<a>"));
    Path out = path("A<old>T");
    EXPECT_FALSE(uri.getPathUnder(uri, out));
    EXPECT_EQ("", describe(out));
}

// ---- Ordering ----

TEST(UriCompare, OriginUserInformationPathQueryFragment) {
    const std::vector<std::string> ascending = {"/a",
                                                "/b?a#a",
                                                "a",
                                                "http:",
                                                "http://a/",
                                                "http://u@a/",
                                                "http://u@a/a?b#b",
                                                "http://u@a/b",
                                                "http://u@a/b#f",
                                                "http://u@a/b?a",
                                                "http://u@a/b?a#a",
                                                "http://u@a/b?a#b",
                                                "http://u@a/b?b",
                                                "http://u@a/b/",
                                                "http://uu@a/a",
                                                "http://v@a/",
                                                "http://a:81/",
                                                "http://b/",
                                                "https://a/"};
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            const int result = parse(ascending[i]).compare(parse(ascending[j]));
            EXPECT_EQ(i < j, result < 0) << ascending[i] << " " << ascending[j];
            EXPECT_EQ(i == j, result == 0) << ascending[i] << " " << ascending[j];
        }
    }
}

TEST(UriCompare, TextsAreComparedAsBytesThenByLength) {
    URI a, b;
    a.userInfo = "x\x7F";
    b.userInfo = "x\x80";
    EXPECT_LT(a.compare(b), 0);
    a.userInfo = b.userInfo = "";
    a.query = "ab";
    b.query = "abcd";
    EXPECT_EQ(-2, a.compare(b));
    EXPECT_EQ(2, b.compare(a));
    a.query = b.query;
    a.fragment = "x\0"s;
    b.fragment = "x";
    EXPECT_EQ(1, a.compare(b));
}

TEST(UriCompare, DataDoesNotCount) {
    EXPECT_EQ(0, parse("data:,x").compare(parse("data:a/b;base64,")));
}

// ---- Edge cases ----

TEST(UriEdge, AHostAlonePrintsWithTheRoot) {
    const URI uri = parse("http://name");
    EXPECT_EQ("http://name/", uri.toString());
    EXPECT_TRUE(uri.path.absolute && uri.path.trailingSlash && uri.path.segments.empty());
}

TEST(UriEdge, TwoSlashesMakeAFileUri) {
    EXPECT_EQ("file", parse("//server/x").origin.scheme);
    EXPECT_EQ("server", parse("//server/x").origin.host);
}

TEST(UriEdge, LeadingDotsStayWithoutAnAuthority) {
    EXPECT_EQ("file:/../b", parse("file:/a/../../b").toString());
    EXPECT_EQ("http://name/b", parse("http://name/a/../../b").toString());
}

TEST(UriEdge, BadEscapesFailInAQueryAndAreRepairedInUserInformation) {
    EXPECT_EQ(EMPTY, describe(parse("a?x=%zz")));
    EXPECT_EQ("x=%25zz", parse("http://x=%zz@name/").userInfo);
}

TEST(UriEdge, AReferenceTakesNoFragmentOfTheBase) {
    EXPECT_EQ("http://a/g", resolved("g", "http://a/b#f").toString());
}

TEST(UriEdge, QueryOnlyAndFragmentOnlyReferences) {
    EXPECT_EQ("http://a/b?y", resolved("?y", "http://a/b?q").toString());
    EXPECT_EQ("http://a/b?q#s", resolved("#s", "http://a/b?q").toString());
}

TEST(UriEdge, ASlashInASegmentStaysInIt) {
    const URI uri(Origin("http", "name"), Path("a/b"));
    EXPECT_EQ("http://name/a%2Fb", uri.toString());
    EXPECT_EQ("A<a/b>", describe(parse(uri.toString()).path));
}

TEST(UriEdge, ABlankInAFileName) {
    EXPECT_EQ("file:/a%20b", URI::fromFileName("/a b").toString());
}

TEST(UriEdge, PlaceholdersSurviveInEveryPart) {
    const std::string text = "http://name/[[a]]/b?c=[[d]]#[[e]]";
    EXPECT_EQ(text, parse(text, true).toString(true));
}

// ---- Random properties ----

// randomText makes text from the pieces that matter to the parser.
std::string randomText(std::mt19937& random, bool escapes) {
    static const std::vector<std::string> starts = {
        "",         "",      "/",         "http:",         "http://name",       "HTTP://u:%zz@Na-me:81",
        "//server", "file:", "udp://@:1", "orv://a%20b:c", "x://[fe80::1%25a]", "rtsp://name",
        "data:",    "udp:",  "http://"};
    static const std::vector<std::string> pieces = {"a",   "b",   "/",        "/",      "..",   ".",   "?",   "#",
                                                    ":",   "@",   "+",        "&",      "=",    "[",   "]",   "[[",
                                                    "]]",  " ",   "\xC3\xA4", "\xFF",   "\x01", ";",   "//",  "/../",
                                                    "%41", "%2f", "%3A",      "%5b%5B", "%00",  "%2e", "%zz", "%"};
    std::string text = starts[random() % starts.size()];
    for (size_t n = random() % 12; n > 0; --n)
        text += pieces[random() % (pieces.size() - (escapes ? 0 : 8))];
    return text;
}

// hasOwnText returns whether a parsed URI is what its own text is read as. What has no host is printed without an
// authority, multicast with one, and a relative path without a mark in front. So these are read as something else: user
// information or a port without a host, a multicast URI that had no authority (relative, or with ".." in front), an
// empty first segment, a first segment that looks like a scheme.
bool hasOwnText(const URI& uri) {
    const std::string first = uri.path.segments.empty() ? "x" : uri.path.segments.front();
    if (!uri.origin.host.empty())
        return true;
    if (!uri.userInfo.empty())
        return false;
    if (uri.origin.scheme == "udp" || uri.origin.scheme == "rtp")
        return uri.path.absolute && first != "..";
    const bool looksLikeScheme =
        uri.origin.scheme.empty() && !uri.path.absolute && first.find(':') != std::string::npos;
    return uri.origin.port == 0 && !first.empty() && !looksLikeScheme;
}

void expectPrintsAndParses(const URI& uri, bool skipPatterns) {
    const std::string text = uri.toString(skipPatterns);
    const URI again = parse(text, skipPatterns);
    ASSERT_EQ(describe(uri), describe(again)) << text;
    ASSERT_EQ(0, uri.compare(again)) << text;
    ASSERT_EQ(text, again.toString(skipPatterns));
}

TEST(UriRandom, WhatParsesIsPrintedAndParsesToTheSame) {
    std::mt19937 random(67);
    int parsed = 0;
    for (int i = 0; i < 5 * RANDOM_CASES; ++i) {
        const std::string text = randomText(random, true);
        const URI uri = parse(text);
        if (describe(uri) == EMPTY || !hasOwnText(uri))
            continue;
        ASSERT_NO_FATAL_FAILURE(expectPrintsAndParses(uri, false)) << testing::PrintToString(text);
        ++parsed;
    }
    EXPECT_GE(parsed, RANDOM_CASES);
}

// Without escapes in the text: an escape that a region must not decode has no text of its own outside of one.
TEST(UriRandom, WhatParsesWithPatternsIsPrintedAndParsesToTheSame) {
    std::mt19937 random(68);
    int parsed = 0;
    for (int i = 0; i < 5 * RANDOM_CASES; ++i) {
        const std::string text = randomText(random, false);
        const URI uri = parse(text, true);
        if (text.find('%') != std::string::npos || describe(uri) == EMPTY || !hasOwnText(uri))
            continue;
        ASSERT_NO_FATAL_FAILURE(expectPrintsAndParses(uri, true)) << testing::PrintToString(text);
        ++parsed;
    }
    EXPECT_GE(parsed, RANDOM_CASES);
}

std::string randomSegment(std::mt19937& random) {
    std::string segment =
        random() % 4 == 0 ? randomBytes(random, random() % 6) : randomFrom(random, "ab.", random() % 4);
    return segment == "." || segment == ".." ? segment + "x" : segment;
}

// randomPath makes an absolute one without dot segments, as a parsed URI with a host has.
Path randomPath(std::mt19937& random) {
    Path result;
    result.absolute = true;
    for (size_t n = random() % 5; n > 0; --n)
        result.segments.push_back(randomSegment(random));
    const bool needsSlash = result.segments.empty() || result.segments.back().empty();
    result.trailingSlash = needsSlash || random() % 2 == 0;
    return result;
}

URI randomUri(std::mt19937& random) {
    static const std::array<Origin, 5> origins = {Origin("http", "name"), Origin("https", "xn--4ca.example", 8443),
                                                  Origin("orv", "a b/\xFF:"), Origin("rtsp", "fe80::1%eth0"),
                                                  Origin("x", "1.2.3.4")};
    URI uri(origins[random() % origins.size()], randomPath(random));
    if (random() % 3 == 0)
        uri.setUserInfo(URI::normalizeURIComponent(randomBytes(random, random() % 6), "!$&'()*+;=", ":,"));
    if (random() % 2 == 0)
        uri.setQuery(URI::normalizeURIComponent(randomBytes(random, random() % 9), "", "+;&=[]"));
    if (random() % 2 == 0)
        uri.setFragment(URI::normalizeURIComponent(randomBytes(random, random() % 9), "!$&'()*+,;=:/?@", "[]"));
    return uri;
}

TEST(UriRandom, WhatIsMadeIsPrintedAndParsesToTheSame) {
    std::mt19937 random(69);
    for (int i = 0; i < RANDOM_CASES; ++i)
        ASSERT_NO_FATAL_FAILURE(expectPrintsAndParses(randomUri(random), false));
}

void expectParsedForm(const URI& uri) {
    const bool rooted = !uri.origin.scheme.empty() && !uri.origin.host.empty();
    ASSERT_TRUE(!rooted || uri.path.absolute);
    bool leading = !rooted;
    for (const std::string& segment : uri.path.segments) {
        ASSERT_NE(".", segment);
        leading = leading && segment == "..";
        ASSERT_TRUE(segment != ".." || leading);
    }
    ASSERT_EQ(uri.userInfo, URI::normalizeURIComponent(uri.userInfo, "!$&'()*+;=", ":,"));
    ASSERT_EQ(uri.query, URI::normalizeURIComponent(uri.query, "", "+;&=[]"));
    ASSERT_EQ(uri.fragment, URI::normalizeURIComponent(uri.fragment, "!$&'()*+,;=:/?@", "[]"));
    ASSERT_TRUE(URI::validateEscaping(uri.toString()));
}

TEST(UriRandom, WhatParsesHasTheForm) {
    std::mt19937 random(70);
    for (int i = 0; i < 2 * RANDOM_CASES; ++i) {
        const std::string text = randomText(random, true);
        ASSERT_NO_FATAL_FAILURE(expectParsedForm(parse(text))) << testing::PrintToString(text);
    }
}

// isAboveBase returns whether `uri` names, without a slash, a directory in which the base lies: the one case in which a
// relative form has no text of its own.
bool isAboveBase(const Path& uri, const Path& base) {
    const size_t depth = base.segments.size() - (base.trailingSlash || base.segments.empty() ? 0 : 1);
    return !uri.trailingSlash && uri.segments.size() <= depth &&
           std::equal(uri.segments.begin(), uri.segments.end(), base.segments.begin());
}

// nearby makes a URI of the base's origin whose path often shares segments with the base's.
URI nearby(std::mt19937& random, const URI& base) {
    URI uri(base.origin, randomPath(random));
    const size_t shared = random() % (base.path.segments.size() + 1);
    const auto begin = base.path.segments.begin();
    uri.path.segments.insert(uri.path.segments.begin(), begin, begin + static_cast<std::ptrdiff_t>(shared));
    uri.userInfo = base.userInfo;
    uri.query = randomFrom(random, "ab", random() % 2);
    uri.fragment = randomFrom(random, "ab", random() % 2);
    return uri;
}

TEST(UriRandom, ResolvingAMadeRelativeUriGivesItBack) {
    std::mt19937 random(71);
    int checked = 0;
    for (int i = 0; i < 2 * RANDOM_CASES; ++i) {
        const URI base = randomUri(random), uri = nearby(random, base);
        if (isAboveBase(uri.path, base.path))
            continue;
        URI reference = uri;
        reference.makeRelative(base);
        ASSERT_TRUE(reference.origin.scheme.empty() && !reference.path.absolute);
        ASSERT_EQ(describe(uri), describe(URI(reference).resolve(base))) << base.toString();
        ++checked;
    }
    EXPECT_GE(checked, RANDOM_CASES);
}

TEST(UriRandom, ReferencesResolveAsInTheRfc) {
    std::mt19937 random(72);
    const std::vector<std::string> pieces = {"a", "b;c", "..", ".", "..", "g.", ".h"};
    for (int i = 0; i < RANDOM_CASES; ++i) {
        std::string reference = random() % 4 == 0 ? "/" : "", base = "/";
        for (size_t n = random() % 6; n > 0; --n)
            reference += pieces[random() % pieces.size()] + (n > 1 || random() % 2 ? "/" : "");
        for (size_t n = random() % 4; n > 0; --n)
            base += pieces[random() % 2] + (n > 1 || random() % 2 ? "/" : "");
        if (reference.empty())
            continue;
        const std::string merged =
            reference.starts_with('/') ? reference : base.substr(0, base.rfind('/') + 1) + reference;
        ASSERT_EQ("http://name" + removeDotsModel(merged), resolved(reference, "http://name" + base).toString())
            << reference << " " << base;
    }
}

TEST(UriRandom, TheOrderIsAntisymmetricAndTransitive) {
    std::mt19937 random(73);
    const auto sign = [](int n) { return (n > 0) - (n < 0); };
    const auto next = [&random] {
        URI uri(Origin(random() % 2 ? "http" : "", randomFrom(random, "a\xFF", random() % 2), 1));
        uri.userInfo = randomFrom(random, "a\xFF", random() % 2);
        uri.path = Path(randomFrom(random, "ab\xFF", random() % 3), random() % 2 == 0);
        uri.path.absolute = random() % 2 == 0;
        uri.query = randomFrom(random, "a\xFF", random() % 2);
        uri.fragment = randomFrom(random, "a\xFF", random() % 3);
        return uri;
    };
    for (int i = 0; i < RANDOM_CASES; ++i) {
        const URI a = next(), b = next(), c = next();
        ASSERT_EQ(sign(a.compare(b)), -sign(b.compare(a)));
        ASSERT_EQ(a.compare(b) == 0, describe(a) == describe(b));
        if (a.compare(b) <= 0 && b.compare(c) <= 0) {
            ASSERT_LE(a.compare(c), 0);
        }
    }
}

// exercise calls everything that reads text of others.
void exercise(const std::string& noise, const URI& other) {
    for (const bool skipPatterns : {false, true}) {
        URI uri = parse(noise, skipPatterns);
        uri.toString(skipPatterns);
        uri.toUserString(skipPatterns);
        uri.getFileName();
        uri.queryString();
        uri.queryStringCanonical();
        URI(uri).resolve(other).makeRelative(other);
        URI(other).makeRelative(uri).resolve(uri);
        URI::commonBase(uri, other);
        uri.setQuery(noise);
        uri.setFragment(noise);
        uri.setUserInfo(noise);
        uri.path.append(noise);
        uri.toString(skipPatterns);
        uri.toUserString(skipPatterns);
        uri.queryString();
    }
    URI::fromFileName(noise).toString();
    parse("http://name/?" + noise, true);
}

TEST(UriRandom, NoBytesBreakAnything) {
    std::mt19937 random(74);
    URI other = parse("http://u@name/a/b?q#f");
    for (int i = 0; i < RANDOM_CASES; ++i) {
        const std::string noise = random() % 2 ? randomBytes(random, random() % 20) : randomText(random, true);
        exercise(noise, other);
        if (i % 16 == 0)
            other = parse(noise);
    }
}

// A text that costs the square of its length would take hours here.
TEST(UriRandom, LongTextsAreReadInOneGo) {
    const URI base = parse("http://name/a/b?q#f");
    for (const std::string piece : {"[[", "]]", "[[a]]", "[[a]]%41", "%", "%41", "a/", "../", "a/../", "/", "&", "=",
                                    "#", "?", "@", "a=b&", "]]["}) {
        for (const std::string start : {"", "?", "#", "http://name/", "data:,"}) {
            for (const bool skipPatterns : {false, true}) {
                EXPECT_TRUE(growsEvenly(piece,
                                        [&](const std::string& noise) {
                                            URI uri = parse(start + noise, skipPatterns);
                                            const size_t printed = uri.toString(skipPatterns).size() +
                                                                   uri.toUserString(skipPatterns).size();
                                            const size_t items = uri.queryString().size();
                                            return printed + items +
                                                   uri.resolve(base).makeRelative(base).toString(skipPatterns).size();
                                        }))
                    << start << piece << skipPatterns;
            }
        }
        EXPECT_TRUE(growsEvenly(piece, [](const std::string& noise) {
            return URI::fromFileName(noise).toString(true).size();
        })) << piece;
    }
}

}  // namespace
