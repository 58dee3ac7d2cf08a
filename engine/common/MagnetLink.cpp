/*
 * Reads a magnet link into its info hash, tracker addresses, name and web seeds, and writes a link
 * from such fields. The constructor stores the HTML-decoded text, which ParseInto splits at "?",
 * then at "&" or ";", then at "=". Tracker and name values are URL-decoded only after splitting,
 * so an encoded separator inside one stays part of it. Build goes the other way and replaces the
 * stored text.
 */
#include "engine/common/MagnetLink.hpp"

#include "engine/common/UriHelper.hpp"
#include "platform/Exceptions.hpp"

namespace Kelvane::Common {

namespace {

// Empty pieces are kept: "a&&b" gives three and empty text gives one, so the first element can
// always be read. The pieces are views into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find_first_of(separators, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

} // namespace

MagnetLink::MagnetLink(std::string_view url) : text_(UriHelper::HtmlDecode(url)) {
    ParseInto(text_);
}

void MagnetLink::ParseInto(std::string_view text) {
    const auto parts = Split(text, "?");
    if (parts[0] != "magnet:")
        throw Platform::FormatException("The magnet link must start with 'magnet:?'.");
    // A bare "magnet:" is accepted and leaves the fields as they were.
    if (parts.size() == 1)
        return;

    for (std::string_view parameter : Split(parts[1], "&;")) {
        const auto keyValue = Split(parameter, "=");
        // "a=b=c" splits into three and a piece without "=" into one, so both are refused. That
        // includes the empty piece after a trailing "&".
        if (keyValue.size() != 2)
            throw Platform::FormatException(
                "A field-value pair of the magnet link contain more than one equal'.");
        const std::string_view name = keyValue[0];
        const std::string_view value = keyValue[1];
        if (name.size() < 2)
            throw Platform::ArgumentException(
                "A magnet link parameter name must have at least two characters", "url");
        // Only the first two characters select the field ("xt.1" is "xt").
        const std::string_view field = name.substr(0, 2);
        if (field == "xt") {
            // Only an accepted btih or sha1 value fills infoHash_, so an "xt" of another kind may
            // stand beside it without counting as a second hash.
            if (infoHash_)
                throw Platform::FormatException("More than one infohash in magnet link is not allowed.");
            // Nine is the length of both prefixes compared below. A value of exactly nine passes
            // here, but with either prefix its empty hash then fails the length choice.
            if (value.size() < 9)
                throw Platform::ArgumentException("The xt value of a magnet link is too short", "url");
            const std::string_view urn = value.substr(0, 9);
            const std::string_view hash = value.substr(9);
            if (urn == "urn:btih:" || urn == "urn:sha1:") {
                if (hash.size() == 32)
                    infoHash_ = Common::InfoHash::FromBase32(hash);
                else if (hash.size() == 40)
                    infoHash_ = Common::InfoHash::FromHex(hash);
                else
                    throw Platform::FormatException("Infohash must be base32 or hex encoded.");
            }
        } else if (field == "tr") {
            // Repeated "tr" fields add up in the order given, whereas a later "dn" replaces an
            // earlier one.
            trackerUrls_.push_back(UriHelper::UrlDecodeText(value));
        } else if (field == "dn") {
            name_ = UriHelper::UrlDecodeText(value);
        } else if (field == "as") {
            webSeeds_.emplace_back(value);
        }
        // "xl", "xs", "kt", "mt", our own "xc" and anything else: not used.
    }
}

// infoHash_ must hold a value, as it is dereferenced untested; a missing name is written as an
// empty one. Names and tracker addresses are URL-encoded so that a "&" or "=" inside them does not
// split the link when it is read back.
void MagnetLink::Build() {
    std::string suffix;
    const std::string encodedName = UriHelper::UrlEncode(name_.value_or(std::string()));
    for (const auto& url : trackerUrls_) {
        suffix += "&dn=";
        suffix += encodedName;
        suffix += "&tr=";
        suffix += UriHelper::UrlEncode(url);
    }
    text_ = "magnet:?xt=urn:btih:" + infoHash_->ToHex() + suffix + "&xc=HalvornSearch";
}

} // namespace Kelvane::Common
