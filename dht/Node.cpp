/*
 * Rates a node by its failures and last contact, converts nodes to and from their wire forms, and
 * picks the nearest ones for a lookup. A compact node is the 20-byte id followed by the six-byte
 * endpoint, and both directions share the same two endpoint helpers. CloserNodes keeps the
 * caller's map of nearest nodes between calls, so a lookup can feed it answer after answer.
 */
#include "dht/Node.hpp"

#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "platform/Exceptions.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <algorithm>

namespace Kelvane::Dht {

// Failures are judged first, so a node seen a minute ago is still Bad once it reaches MaxFailures.
// The never-seen mark must be ruled out before the subtraction, which would overflow with it. Last
// seen 14 minutes ago is Good, exactly 15 is Questionable.
NodeState Node::State(Clock::time_point now) const {
    if (FailedCount >= MaxFailures)
        return NodeState::Bad;
    if (LastSeen == Clock::time_point::min())
        return NodeState::Unknown;
    return now - LastSeen < std::chrono::minutes(15) ? NodeState::Good : NodeState::Questionable;
}

// Gives the bytes in decimal, so 1, 10, 255 reads "1-10-255".
std::string Node::ToString() const {
    std::string text;
    for (const auto byte : Id.Bytes()) {
        if (!text.empty())
            text += '-';
        text += std::to_string(byte);
    }
    return text;
}

void Node::WriteCompactEndpoint(const Platform::IPEndPoint& endPoint, std::uint8_t* out) {
    // The IPv4 value keeps the first octet in its least significant byte.
    const auto address = static_cast<std::uint32_t>(endPoint.Address.Address());
    out[0] = static_cast<std::uint8_t>(address);
    out[1] = static_cast<std::uint8_t>(address >> 8);
    out[2] = static_cast<std::uint8_t>(address >> 16);
    out[3] = static_cast<std::uint8_t>(address >> 24);
    out[4] = static_cast<std::uint8_t>(endPoint.Port >> 8);
    out[5] = static_cast<std::uint8_t>(endPoint.Port);
}

Platform::IPEndPoint Node::ReadCompactEndpoint(const std::uint8_t* bytes) {
    // The casts come before the shifts because a byte of 128 or more shifted by 24 does not fit a
    // signed int. The caller must have checked that six bytes are there.
    const std::uint32_t address = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                                  std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
    return Platform::IPEndPoint(Platform::IPAddress(address), bytes[4] << 8 | bytes[5]);
}

void Node::CompactEndpoint(std::span<std::uint8_t> buffer, std::size_t offset) const {
    // The offset is compared first, as the unsigned subtraction would wrap for an offset past the
    // end.
    if (offset > buffer.size() || buffer.size() - offset < CompactEndpointSize)
        throw Platform::ArgumentOutOfRangeException("offset");
    WriteCompactEndpoint(EndPoint, buffer.data() + offset);
}

BEncoding::BEncodedString Node::CompactEndpoint() const {
    std::uint8_t bytes[CompactEndpointSize];
    WriteCompactEndpoint(EndPoint, bytes);
    return BEncoding::BEncodedString(std::span<const std::uint8_t>(bytes));
}

BEncoding::BEncodedString Node::CompactNode() const {
    return CompactNode({std::make_shared<Node>(*this)});
}

// Writes the records back to back, so two nodes give 52 bytes. The list must hold no null
// pointers.
BEncoding::BEncodedString Node::CompactNode(const std::vector<std::shared_ptr<Node>>& nodes) {
    std::vector<std::uint8_t> bytes(nodes.size() * CompactNodeSize);
    std::uint8_t* out = bytes.data();
    for (const auto& node : nodes) {
        // Ids of the table are 20 bytes; a shorter one is padded on the left,
        // as its value reads.
        const auto id = node->Id.Bytes();
        // An 18-byte id gets two leading zeros; an id longer than 20 bytes would keep its last 20.
        const std::size_t idBytes = std::min(id.size(), NodeId::Size);
        std::fill(out, out + NodeId::Size - idBytes, 0);
        std::copy(id.end() - static_cast<std::ptrdiff_t>(idBytes), id.end(), out + NodeId::Size - idBytes);
        WriteCompactEndpoint(node->EndPoint, out + NodeId::Size);
        out += CompactNodeSize;
    }
    return BEncoding::BEncodedString(bytes);
}

std::shared_ptr<Node> Node::FromCompactNode(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < CompactNodeSize)
        throw Platform::ArgumentOutOfRangeException("offset");
    const std::uint8_t* record = bytes.data() + offset;
    return std::make_shared<Node>(NodeId(std::span<const std::uint8_t>(record, NodeId::Size)),
                                  ReadCompactEndpoint(record + NodeId::Size));
}

std::vector<std::shared_ptr<Node>> Node::FromCompactNode(std::span<const std::uint8_t> bytes) {
    std::vector<std::shared_ptr<Node>> nodes;
    nodes.reserve(bytes.size() / CompactNodeSize);
    // The offset advances only over a full record, so the subtraction cannot wrap. A trailing part
    // is ignored: 60 bytes give two nodes and leave 8 unread.
    for (std::size_t offset = 0; bytes.size() - offset >= CompactNodeSize; offset += CompactNodeSize)
        nodes.push_back(FromCompactNode(bytes, offset));
    return nodes;
}

std::vector<std::shared_ptr<Node>> Node::FromBEncodedNodes(const BEncoding::BEncodedList& nodes) {
    std::vector<std::shared_ptr<Node>> result;
    for (const auto& item : nodes) {
        const auto* pair = item->As<BEncoding::BEncodedList>();
        if (!pair)
            continue;
        std::string host;
        std::int64_t port = 0;
        // Host and port are told apart by type, not by position; if a type occurs twice, the last
        // one counts.
        for (const auto& part : *pair) {
            if (const auto* text = part->As<BEncoding::BEncodedString>())
                host = text->Text();
            else if (const auto* number = part->As<BEncoding::BEncodedNumber>())
                port = number->Number();
        }
        // An entry without a number still has port 0 and is skipped here. The check also makes the
        // later cast to int lossless.
        if (port < 1 || port > 65535)
            continue;
        try {
            auto address = Platform::IPAddress::Parse(host);
            // The compact form has room for four address bytes only.
            if (address.AddressFamily() != Platform::AddressFamily::InterNetwork)
                continue;
            result.push_back(std::make_shared<Node>(NodeId::Create(),
                                                    Platform::IPEndPoint(address, static_cast<int>(port))));
        } catch (const std::exception& e) {
            // One host that does not resolve must not cost the torrent the rest.
            Framework::Log::VidavOvudaDirovo::Log.Warn("DHT node " + host + " skipped: " + e.what());
        }
    }
    return result;
}

// Admits new nodes to currentNodes, which maps distance to id, and returns those admitted. The
// result can exceed the limit: with limit 2 and an empty map, distances 9, 4, 1 are all returned,
// although 1 has pushed out 9.
std::vector<std::shared_ptr<Node>> Node::CloserNodes(const NodeId& target,
                                                     std::map<NodeId, NodeId>& currentNodes,
                                                     const std::vector<std::shared_ptr<Node>>& newNodes,
                                                     std::size_t limit) {
    std::vector<std::shared_ptr<Node>> closer;
    for (const auto& node : newNodes) {
        if (!node)
            continue;
        // Must come before the eviction below: a known node would push out the farthest entry,
        // then fail to be inserted, and the map would shrink. It also catches repeats within
        // newNodes.
        if (std::any_of(currentNodes.begin(), currentNodes.end(),
                        [&](const auto& entry) { return entry.second == node->Id; }))
            continue;
        NodeId distance = node->Id ^ target;
        if (currentNodes.size() < limit) {
            if (currentNodes.emplace(std::move(distance), node->Id).second)
                closer.push_back(node);
            continue;
        }
        // Reached only with a limit of 0, where there is no last entry to compare with.
        if (currentNodes.empty())
            continue;
        auto largest = std::prev(currentNodes.end());
        // With distances 1, 4, 9 and limit 3, a node at 6 replaces the one at 9, while one at 12
        // is left out.
        if (distance < largest->first) {
            currentNodes.erase(largest);
            currentNodes.emplace(std::move(distance), node->Id);
            closer.push_back(node);
        }
    }
    return closer;
}

} // namespace Kelvane::Dht
