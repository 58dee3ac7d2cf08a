// The URL rules of the providers: a site's base address, hrefs from its pages
// resolved against it by RFC 3986 (libcurl's URL API), and the test that keeps
// only http(s) links on the site's own host, so a page can never send a
// download elsewhere. Also the percent-encoding of the data put into URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Kelvane::SearchProviders {

class SiteUrl {
public:
    // A base address such as "https://example.org" (no trailing slash needed);
    // an address libcurl cannot parse or that is not http(s) is an
    // ArgumentException naming "baseAddress".
    explicit SiteUrl(std::string baseAddress);

    const std::string& Base() const { return base_; }
    // Lower-cased host of the base address.
    const std::string& Host() const { return host_; }

    // The href resolved against the base; absent when it does not parse or
    // leaves the site (another scheme than http(s), another host or port).
    std::optional<std::string> ResolveOnSite(std::string_view href) const;
    // True when the absolute URL is http(s) on the site's own host and port.
    bool IsOnSite(std::string_view absoluteUrl) const;

    // Percent-encodes everything but the RFC 3986 unreserved characters (a
    // space becomes %20), as a URI data component.
    static std::string EscapeDataString(std::string_view text);

private:
    std::string base_;
    std::string origin_; // scheme://authority of the base, for site-absolute paths
    std::string scheme_;
    std::string host_;
    std::string port_;
};

} // namespace Kelvane::SearchProviders
