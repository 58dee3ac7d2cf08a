/*
 * Takes a URI apart into its base and a list of query pairs, lets pairs be looked up, added or
 * replaced, and joins them again in their order. Keys are compared without regard to case. Nothing
 * is percent-encoded or decoded here, so a value given to Add must already be in the form the URI
 * needs.
 */
#include "engine/client/tracker/UriQueryBuilder.hpp"

#include "platform/Exceptions.hpp"

#include <algorithm>
#include <cctype>

namespace Kelvane::Client::Tracker {

namespace {

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// matter: tolower is undefined for negative char values.
bool SameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

UriQueryBuilder::UriQueryBuilder(std::string_view uri) {
    if (const auto hash = uri.find('#'); hash != std::string_view::npos)
        uri = uri.substr(0, hash);
    const auto mark = uri.find('?');
    base_ = std::string(uri.substr(0, mark));
    if (mark == std::string_view::npos)
        return;
    std::string_view query = uri.substr(mark + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto equals = piece.find('=');
        // Pieces without exactly one '=' are dropped, and of repeated keys the first is kept:
        // "?a=1&A=2&b&c=3=4" leaves only a=1.
        if (equals == std::string_view::npos || piece.find('=', equals + 1) != std::string_view::npos)
            continue;
        auto key = Trimmed(piece.substr(0, equals));
        if (key.empty() || Find(key) != pairs_.end())
            continue;
        pairs_.emplace_back(std::move(key), Trimmed(piece.substr(equals + 1)));
    }
}

std::vector<std::pair<std::string, std::string>>::iterator UriQueryBuilder::Find(std::string_view key) {
    return std::find_if(pairs_.begin(), pairs_.end(),
                        [&](const auto& pair) { return SameKey(pair.first, key); });
}

UriQueryBuilder& UriQueryBuilder::Add(std::string_view key, std::string value) {
    if (key.empty())
        throw Platform::ArgumentNullException("key");
    // Replacing keeps the pair's place and the key's first spelling. The constructor differs:
    // there a repeated key leaves the earlier value alone.
    if (auto found = Find(key); found != pairs_.end())
        found->second = std::move(value);
    else
        pairs_.emplace_back(std::string(key), std::move(value));
    return *this;
}

bool UriQueryBuilder::Contains(std::string_view key) const {
    return std::any_of(pairs_.begin(), pairs_.end(),
                       [&](const auto& pair) { return SameKey(pair.first, key); });
}

std::string UriQueryBuilder::ToString() const {
    std::string text = base_;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        // The '?' comes with the first pair, so without pairs the base is returned alone and a
        // bare trailing '?' is not restored.
        text += i == 0 ? '?' : '&';
        text += pairs_[i].first;
        text += '=';
        text += pairs_[i].second;
    }
    return text;
}

} // namespace Kelvane::Client::Tracker
