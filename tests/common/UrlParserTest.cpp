#include "common/UrlParser.h"

#include <gtest/gtest.h>

#include "common/Errors.h"

namespace lark {
namespace {

struct TURLRow
{
    const char* url;
    bool singleNameIsPath;
    TURLParts expected;
};

void PrintTo(const TURLRow& row, std::ostream* os)
{
    *os << row.url << (row.singleNameIsPath ? " (name is path)" : "");
}

class ParseURLTable : public ::testing::TestWithParam<TURLRow>
{
};

TEST_P(ParseURLTable, Splits)
{
    const TURLRow& row = GetParam();
    const TURLParts parts = ParseURL(row.url, row.singleNameIsPath);
    const TURLParts& e = row.expected;
    EXPECT_EQ(parts.Scheme, e.Scheme);
    EXPECT_EQ(parts.User, e.User);
    EXPECT_EQ(parts.Password, e.Password);
    EXPECT_EQ(parts.Host, e.Host);
    EXPECT_EQ(parts.Port, e.Port);
    EXPECT_EQ(parts.Path, e.Path);
    EXPECT_EQ(parts.Parameters, e.Parameters);
    EXPECT_EQ(parts.Anchor, e.Anchor);
    EXPECT_EQ(parts.InvalidPort, e.InvalidPort);
}

// Scheme, User, Password, Host, Port, Path, Parameters, Anchor, InvalidPort
INSTANTIATE_TEST_SUITE_P(
    UrlParser,
    ParseURLTable,
    ::testing::Values(
        TURLRow { "https://a.b.c:8080", false, { "https", "", "", "a.b.c", 8080, "", "", "" } },
        TURLRow { "HTTPS://WWW.Example.COM/Some/Path",
                  false,
                  { "https", "", "", "www.example.com", 0, "/Some/Path", "", "" } },
        TURLRow { "ipp://user:secret@10.0.0.5:631/printers/p?waitjob=false#frag",
                  false,
                  { "ipp", "user", "secret", "10.0.0.5", 631, "/printers/p", "waitjob=false", "frag" } },
        // The last "@" ends the userinfo; only the first ":" splits it.
        TURLRow { "ipp://us@r:pa:ss@host/", false, { "ipp", "us@r", "pa:ss", "host", 0, "/", "", "" } },
        TURLRow { "socket://user@host:9100", false, { "socket", "user", "", "host", 9100, "", "", "" } },
        // IPv6 literals lose their brackets.
        TURLRow { "https://[::1]:8181/x", false, { "https", "", "", "::1", 8181, "/x", "", "" } },
        TURLRow { "http://[FE80::1]", false, { "http", "", "", "fe80::1", 0, "", "", "" } },
        // Ports: only 1..65535 count; any other text is marked, an empty one is no port.
        TURLRow { "http://h:0/", false, { "http", "", "", "h", 0, "/", "", "", true } },
        TURLRow { "http://h:1", false, { "http", "", "", "h", 1, "", "", "" } },
        TURLRow { "http://h:65535", false, { "http", "", "", "h", 65535, "", "", "" } },
        TURLRow { "http://h:65536", false, { "http", "", "", "h", 0, "", "", "", true } },
        TURLRow { "http://h:99999999999999999999", false, { "http", "", "", "h", 0, "", "", "", true } },
        TURLRow { "http://h:80x", false, { "http", "", "", "h", 0, "", "", "", true } },
        TURLRow { "http://h:-1", false, { "http", "", "", "h", 0, "", "", "", true } },
        TURLRow { "http://h:", false, { "http", "", "", "h", 0, "", "", "" } },
        TURLRow { "file:///etc/passwd", false, { "file", "", "", "", 0, "/etc/passwd", "", "" } },
        // "?" and "#" end the host even without a path; a "?" after "#" is part of the anchor.
        TURLRow { "wss://h?x=1", false, { "wss", "", "", "h", 0, "", "x=1", "" } },
        TURLRow { "wss://h#a?b", false, { "wss", "", "", "h", 0, "", "", "a?b" } },
        TURLRow {
            "https://h/p?a=http://x@y/", false, { "https", "", "", "h", 0, "/p", "a=http://x@y/", "" } },
        // Without "scheme://": the scheme is http and a bare name is the host ...
        TURLRow { "localhost", false, { "http", "", "", "localhost", 0, "", "", "" } },
        TURLRow { "a.b.c:8080", false, { "http", "", "", "a.b.c", 8080, "", "", "" } },
        TURLRow { "foo/bar", false, { "http", "", "", "foo", 0, "/bar", "", "" } },
        TURLRow { "//h:81/p", false, { "http", "", "", "h", 81, "/p", "", "" } },
        TURLRow { "", false, { "http", "", "", "", 0, "", "", "" } },
        // ... or the path.
        TURLRow { "localhost", true, { "http", "", "", "", 0, "/localhost", "", "" } },
        TURLRow { "foo/bar?q=1#z", true, { "http", "", "", "", 0, "/foo/bar", "q=1", "z" } },
        TURLRow { "a.b.c:8080", true, { "http", "", "", "", 0, "/a.b.c:8080", "", "" } },
        TURLRow { "/already", true, { "http", "", "", "", 0, "/already", "", "" } },
        TURLRow { "https://h:1/p", true, { "https", "", "", "h", 1, "/p", "", "" } },
        // A text that only looks like a scheme is no scheme.
        TURLRow { "1http://h", false, { "http", "", "", "1http", 0, "//h", "", "" } }));

TEST(UrlParser, RefusesHostsThatAreNotOneToken)
{
    for (const char* url : { "http://[::1", "http://[::1]x", "http://[::1]80", "http://a b/", "http://a\r\nb",
                             "a\tb", "http://a]b", "http://[a[b]]" }) {
        SCOPED_TRACE(url);
        EXPECT_THROW(ParseURL(url), EConvertError);
    }
    // The same characters outside the host are no problem.
    EXPECT_NO_THROW(ParseURL("http://h/a b?c d"));
}

TEST(UrlParser, URLWithoutCredentials)
{
    const std::pair<const char*, const char*> rows[] = {
        { "ipp://user:secret@printer.local:631/ipp/print", "ipp://printer.local:631/ipp/print" },
        { "smb://DOMAIN;us@r:p@ss@srv/Queue", "smb://srv/Queue" },
        { "socket://user@10.0.0.5:9100", "socket://10.0.0.5:9100" },
        { "https://[::1]:8181/a@b", "https://[::1]:8181/a@b" }, // "@" in the path is no userinfo
        { "http://h/?u=a@b#c@d", "http://h/?u=a@b#c@d" },
        { "user:pw@host:80/p", "host:80/p" },
        { "IPP://Printer.Local/Q", "IPP://Printer.Local/Q" }, // kept as written
        { "file:/dev/null", "file:/dev/null" },
        { "usb://Maker/Model?serial=123", "usb://Maker/Model?serial=123" },
        { "", "" },
    };
    for (const auto& [url, shown] : rows) {
        SCOPED_TRACE(url);
        EXPECT_EQ(URLWithoutCredentials(url), shown);
    }
}

} // namespace
} // namespace lark
