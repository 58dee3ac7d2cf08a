/*
 * Keeps links on one site by parsing them with libcurl and comparing host and port. The
 * constructor checks the base address once and stores its pieces; ResolveOnSite and IsOnSite only
 * read these and parse each link in a handle of their own. ResolveOnSite answers plain absolute
 * paths without the parser. EscapeDataString uses none of this state and prepares data for a URL.
 */
#include "search/SiteUrl.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

namespace Kelvane::SearchProviders {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr)
        return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

struct Parts {
    std::string url, scheme, host, port;
};

std::optional<Parts> Split(CURLU* url) {
    auto full = Part(url, CURLUPART_URL);
    auto scheme = Part(url, CURLUPART_SCHEME);
    auto host = Part(url, CURLUPART_HOST);
    auto port = Part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!full || !scheme || !host || !port)
        return std::nullopt;
    return Parts{*full, Lower(*scheme), Lower(*host), *port};
}

// libcurl takes C strings, so text with a NUL would be judged only by the part before it.
bool HasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// A site-absolute path ("/torrent/1/Name") that RFC 3986 resolution leaves as
// it is: printable ASCII that needs no encoding, no dot segments, no
// authority. Result pages are full of these; they skip the URL parser.
bool IsPlainAbsolutePath(std::string_view href) {
    // Two leading slashes, as in "//example.org/x", name another host, so such an href must go
    // through the parser.
    if (href.size() < 1 || href[0] != '/' || (href.size() > 1 && href[1] == '/'))
        return false;
    for (char c : href)
        if (c <= ' ' || c >= 0x7F || c == '\\')
            return false;
    // Dot segments count only in the path, so "/a?x=/../b" still passes.
    const std::string_view path = href.substr(0, href.find_first_of("?#"));
    for (std::size_t at = 0; at < path.size();) {
        // For "/a/.." the first round takes "a" from 1 to 2, the second finds no further slash,
        // ends at the size 5 and takes "..", which refuses the path.
        const std::size_t next = std::min(path.find('/', at + 1), path.size());
        const std::string_view segment = path.substr(at + 1, next - at - 1);
        if (segment == "." || segment == "..")
            return false;
        at = next;
    }
    return true;
}

} // namespace

SiteUrl::SiteUrl(std::string baseAddress) {
    while (!baseAddress.empty() && baseAddress.back() == '/')
        baseAddress.pop_back();
    UrlHandle url(curl_url());
    if (!url || HasNul(baseAddress) ||
        curl_url_set(url.get(), CURLUPART_URL, baseAddress.c_str(), 0) != CURLUE_OK)
        throw Platform::ArgumentException("The base address is not a URL: \"" + baseAddress + "\"",
                                          "baseAddress");
    auto parts = Split(url.get());
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        throw Platform::ArgumentException("The base address must be http or https: \"" + baseAddress + "\"",
                                          "baseAddress");
    base_ = std::move(baseAddress);
    const auto authority = base_.find("://");
    origin_ = base_.substr(0, base_.find_first_of("/?#", authority == std::string::npos ? 0 : authority + 3));
    scheme_ = parts->scheme;
    host_ = parts->host;
    port_ = parts->port;
}

std::optional<std::string> SiteUrl::ResolveOnSite(std::string_view href) const {
    if (HasNul(href))
        return std::nullopt;
    if (IsPlainAbsolutePath(href))
        return origin_ + std::string(href);
    UrlHandle url(curl_url());
    // The base with a trailing slash, so a relative href resolves below it.
    const std::string base = base_ + "/";
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    const std::string relative(href);
    // Unreserved characters outside ASCII (a page's raw UTF-8) are encoded
    // rather than refused.
    if (curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return std::nullopt;
    auto parts = Split(url.get());
    // Tested after resolving, since the href may itself name a host. Ports count too: on an https
    // base a plain http link fails, 80 against 443.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host != host_ ||
        parts->port != port_)
        return std::nullopt;
    return parts->url;
}

bool SiteUrl::IsOnSite(std::string_view absoluteUrl) const {
    if (HasNul(absoluteUrl))
        return false;
    UrlHandle url(curl_url());
    const std::string text(absoluteUrl);
    // The handle holds no base here, so a relative link does not parse and is refused.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return false;
    auto parts = Split(url.get());
    return parts && (parts->scheme == "http" || parts->scheme == "https") && parts->host == host_ &&
           parts->port == port_;
}

std::string SiteUrl::EscapeDataString(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size() * 3);
    // Works byte by byte, so a UTF-8 character gives one escape for each byte: U+00E9 is C3 A9 and
    // becomes "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            escaped.push_back(static_cast<char>(c));
        } else {
            escaped.push_back('%');
            escaped.push_back(hex[c >> 4]);
            escaped.push_back(hex[c & 0xF]);
        }
    }
    return escaped;
}

} // namespace Kelvane::SearchProviders
