// Transaction ids of our queries: two random bytes each. Random rather than
// counted, so a stranger cannot guess the id of a query we have out and
// answer it in the queried node's place.
#pragma once

#include "engine/bencoding/BEncodedString.hpp"

namespace Kelvane::Dht::Messages {

class TransactionId {
public:
    static constexpr std::size_t Size = 2;
    // Safe from any thread.
    static BEncoding::BEncodedString NextId();
};

} // namespace Kelvane::Dht::Messages
