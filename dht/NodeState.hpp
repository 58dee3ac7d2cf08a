// The health of a DHT contact, from its failures and when it was last heard.
#pragma once

#include <cstdint>

namespace Kelvane::Dht {

enum class NodeState : std::int32_t {
    Unknown = 0,
    Good = 1,
    Questionable = 2,
    Bad = 3,
};

} // namespace Kelvane::Dht
