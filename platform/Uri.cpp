#include "platform/Uri.hpp"

#include "platform/Exceptions.hpp"

#include <curl/curl.h>
#include <curl/urlapi.h>

#include <charconv>
#include <memory>

namespace Kelvane::Platform {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Peers and UDP trackers use schemes that libcurl does not speak; they are
// still well-formed URIs, so the parser is told to accept any scheme.
constexpr unsigned int SetFlags = CURLU_NON_SUPPORT_SCHEME;

std::optional<std::string> GetPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr)
        return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

// Fills a Uri's parts from a parsed handle; false when it is not absolute.
struct Parts {
    std::string scheme, host, pathAndQuery, text;
    std::int32_t port = -1;
};

std::optional<Parts> Read(CURLU* url) {
    Parts parts;
    auto scheme = GetPart(url, CURLUPART_SCHEME);
    auto host = GetPart(url, CURLUPART_HOST);
    auto text = GetPart(url, CURLUPART_URL);
    if (!scheme || !host || !text || scheme->empty())
        return std::nullopt;
    for (auto& c : *scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    parts.scheme = std::move(*scheme);
    parts.host = std::move(*host);
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    // A zone id is a separate part in libcurl; keep it on the literal so that
    // a link-local address stays usable.
    if (auto zone = GetPart(url, CURLUPART_ZONEID); zone && !zone->empty())
        parts.host += "%" + *zone;

    if (auto port = GetPart(url, CURLUPART_PORT)) {
        std::int32_t value = -1;
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec != std::errc() || end != port->data() + port->size() || value < 0 || value > 65535)
            return std::nullopt;
        parts.port = value;
    } else if (parts.scheme == "http") {
        parts.port = 80;
    } else if (parts.scheme == "https") {
        parts.port = 443;
    }

    auto path = GetPart(url, CURLUPART_PATH);
    parts.pathAndQuery = path && !path->empty() ? *path : "/";
    if (auto query = GetPart(url, CURLUPART_QUERY))
        parts.pathAndQuery += "?" + *query;
    parts.text = std::move(*text);
    return parts;
}

} // namespace

std::optional<Uri> Uri::TryCreate(std::string_view text) {
    // curl_url_set needs a terminated string; an embedded NUL is no URI.
    std::string copy(text);
    if (copy.empty() || copy.find('\0') != std::string::npos)
        return std::nullopt;
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), SetFlags) != CURLUE_OK)
        return std::nullopt;
    auto parts = Read(url.get());
    if (!parts)
        return std::nullopt;
    Uri uri;
    uri.scheme_ = std::move(parts->scheme);
    uri.host_ = std::move(parts->host);
    uri.port_ = parts->port;
    uri.pathAndQuery_ = std::move(parts->pathAndQuery);
    uri.text_ = std::move(parts->text);
    return uri;
}

Uri Uri::Parse(std::string_view text) {
    if (auto uri = TryCreate(text))
        return *uri;
    throw FormatException("Invalid URI: " + std::string(text));
}

Uri Uri::Resolve(std::string_view reference) const {
    std::string copy(reference);
    if (copy.find('\0') != std::string::npos)
        throw FormatException("Invalid URI: " + copy);
    UrlHandle url(curl_url());
    // Setting a URL on a handle that holds one resolves it as a reference
    // against the one held (RFC 3986 section 5).
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text_.c_str(), SetFlags) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), SetFlags) != CURLUE_OK)
        throw FormatException("Invalid URI: " + copy);
    auto text = GetPart(url.get(), CURLUPART_URL);
    if (!text)
        throw FormatException("Invalid URI: " + copy);
    return Parse(*text);
}

} // namespace Kelvane::Platform
