// Edits the query of an announce address: the pairs the address already
// carries keep their place (and their key's spelling), a key added again
// takes the new value in the old place, new keys follow in the order they
// are added. Keys compare without regard to case. Values are written as
// given: they must already be encoded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kelvane::Client::Tracker {

class UriQueryBuilder {
public:
    // A pair of the address's query whose key was seen before keeps its first
    // value; pieces without exactly one "=" are left out.
    explicit UriQueryBuilder(std::string_view uri);

    // Empty keys are ArgumentNullException "key".
    UriQueryBuilder& Add(std::string_view key, std::string value);
    bool Contains(std::string_view key) const;
    // The address with the edited query (any fragment dropped).
    std::string ToString() const;

private:
    std::vector<std::pair<std::string, std::string>>::iterator Find(std::string_view key);

    std::string base_;
    std::vector<std::pair<std::string, std::string>> pairs_;
};

} // namespace Kelvane::Client::Tracker
