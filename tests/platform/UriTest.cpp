/*
 * Tests a URI type from parsing through its parts to resolving references, comparing and hashing.
 * Text is accepted only as an absolute URI; TryCreate reports a refusal as an empty optional and
 * Parse as a FormatException.
 */
#include "platform/Uri.hpp"

#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using Kelvane::Platform::FormatException;
using Kelvane::Platform::Uri;

TEST(UriTest, AbsoluteUrisAreTakenApart) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        int port;
        const char* pathAndQuery;
    };
    // Without a port, http gives 80 and https 443, while udp has no default and gives -1. The
    // scheme is lowered, but the host keeps its case. Brackets around an IPv6 host are removed,
    // and an absent path becomes "/".
    const Case cases[] = {
        {"tcp://127.0.0.1:6881", "tcp", "127.0.0.1", 6881, "/"},
        {"ipv6://[::1]:6881", "ipv6", "::1", 6881, "/"},
        {"HTTP://Tracker.Example:80/announce?x=1&y=%20", "http", "Tracker.Example", 80,
         "/announce?x=1&y=%20"},
        {"http://tracker.example/announce", "http", "tracker.example", 80, "/announce"},
        {"https://tracker.example/a", "https", "tracker.example", 443, "/a"},
        {"udp://tracker.example:1337", "udp", "tracker.example", 1337, "/"},
        {"udp://tracker.example", "udp", "tracker.example", -1, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto uri = Uri::Parse(c.text);
        EXPECT_EQ(uri.Scheme(), c.scheme);
        EXPECT_EQ(uri.Host(), c.host);
        EXPECT_EQ(uri.Port(), c.port);
        EXPECT_EQ(uri.PathAndQuery(), c.pathAndQuery);
        EXPECT_EQ(Uri::Parse(uri.ToString()), uri); // its text parses back to itself
    }
}

TEST(UriTest, AnythingButAnAbsoluteUriIsRefused) {
    // 99999 is above the highest port, 65535. -1 is refused as text although Port() returns it for
    // "no port".
    for (const char* text : {"", "announce", "/announce", "tcp://", "http://host:99999/", "http://host:-1/",
                             "://host", "http://ho st/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Uri::TryCreate(text).has_value());
        EXPECT_THROW(Uri::Parse(text), FormatException);
    }
    EXPECT_FALSE(Uri::TryCreate(std::string_view("http://a\0b/", 11)).has_value());
}

TEST(UriTest, ReferencesResolveAsRfc3986Says) {
    const auto base = Uri::Parse("http://a.example/b/c/d;p?q");
    struct Case {
        const char* reference;
        const char* expected;
    };
    // A relative path replaces what follows the last slash of the base, so "g" turns /b/c/d;p into
    // /b/c/g. "?y" keeps the path and swaps the query. Surplus ".." steps stop at the root, so
    // "../../../g" gives /g.
    const Case cases[] = {
        {"g", "http://a.example/b/c/g"},      {"./g", "http://a.example/b/c/g"},
        {"../g", "http://a.example/b/g"},     {"/g", "http://a.example/g"},
        {"?y", "http://a.example/b/c/d;p?y"}, {"https://other.example/x", "https://other.example/x"},
        {"../../../g", "http://a.example/g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(base.Resolve(c.reference).ToString(), c.expected);
    }
}

TEST(UriTest, EqualUrisHashAlike) {
    std::unordered_set<Uri> set;
    set.insert(Uri::Parse("tcp://10.0.0.1:1"));
    set.insert(Uri::Parse("tcp://10.0.0.1:1"));
    set.insert(Uri::Parse("tcp://10.0.0.1:2"));
    // Three inserts with one repeat leave two entries; the port alone is enough to tell URIs
    // apart.
    EXPECT_EQ(set.size(), 2u);
}
