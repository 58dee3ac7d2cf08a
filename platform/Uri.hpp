// An absolute URI taken apart once: scheme, host, port and the rest. Peers are
// addressed by "tcp://address:port" (and "ipv6://", "http://" for web seeds),
// trackers by "http://", "https://" and "udp://" URLs. A small value, compared
// by its text. Parsing and RFC 3986 resolution go through libcurl's URL API
// (curl_url), so there is one URL parser in the program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Kelvane::Platform {

class Uri {
public:
    // An absolute URI; anything else is a FormatException with the text.
    static Uri Parse(std::string_view text);
    // The same, with no value in place of the failure.
    static std::optional<Uri> TryCreate(std::string_view text);

    // Lower-case, without "://", e.g. "tcp".
    const std::string& Scheme() const { return scheme_; }
    // As written: a dotted IPv4 address, a host name, or an IPv6 literal
    // without its brackets.
    const std::string& Host() const { return host_; }
    // The explicit port, else the scheme's default (80 http, 443 https), else -1.
    std::int32_t Port() const { return port_; }
    // Path and query, "/" when empty.
    const std::string& PathAndQuery() const { return pathAndQuery_; }
    // The whole URI as curl_url writes it back.
    const std::string& ToString() const { return text_; }

    // RFC 3986 resolution of a reference against this URI (redirects, web seed
    // file paths); a reference that does not resolve is a FormatException.
    Uri Resolve(std::string_view reference) const;

    bool operator==(const Uri& other) const { return text_ == other.text_; }

private:
    Uri() = default;

    std::string scheme_;
    std::string host_;
    std::int32_t port_ = -1;
    std::string pathAndQuery_;
    std::string text_;
};

} // namespace Kelvane::Platform

template <> struct std::hash<Kelvane::Platform::Uri> {
    std::size_t operator()(const Kelvane::Platform::Uri& uri) const noexcept {
        return std::hash<std::string>()(uri.ToString());
    }
};
