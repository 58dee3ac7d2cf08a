// The metadata exchange ("ut_metadata"): a torrent's info dictionary moves
// between peers in pieces of 16 KiB. A request names a piece; the answer is a
// data message (the dictionary {"msg_type": 1, "piece", "total_size"} followed
// by the piece's raw bytes) or a reject.
//
// A received data message is checked against itself: its piece must lie
// inside total_size, total_size must not exceed the largest metadata this
// client accepts, and exactly the piece's bytes must follow the dictionary.
#pragma once

#include "engine/client/messages/ExtensionMessage.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::BEncoding {
class BEncodedDictionary;
}

namespace Kelvane::Client::Messages {

class LTMetadata : public ExtensionMessage {
public:
    // Values other than these are carried as received (the handler refuses them).
    enum class eMessageType : int { Request = 0, Data = 1, Reject = 2 };

    static constexpr int BlockSize = 16384;

    // ("ut_metadata", 2).
    static const ExtensionSupport& Support();
    // The number of 16 KiB pieces of a metadata of size bytes.
    static int PieceCount(int size) { return size / BlockSize + (size % BlockSize != 0 ? 1 : 0); }

    // For receiving: our local id.
    LTMetadata();
    // For sending under the id the peer announced. A Data message copies its
    // piece out of metadata: no metadata is an ArgumentNullException
    // "metadata", a piece outside it an ArgumentOutOfRangeException "piece".
    LTMetadata(std::uint8_t extensionId, eMessageType type, int piece,
               std::span<const std::uint8_t> metadata = {});
    // The same, the id looked up by "ut_metadata" in the peer's extensions (a
    // MessageException "2: ut_metadata is not supported by this peer" without it).
    LTMetadata(const PeerId& peer, eMessageType type, int piece, std::span<const std::uint8_t> metadata = {});

    eMessageType MessageType = eMessageType::Request;
    int Piece = 0;
    // A data message's piece of the metadata; empty otherwise.
    std::vector<std::uint8_t> MetadataPiece;
    // A data message's "total_size", 0 otherwise.
    int TotalSize() const { return totalSize_; }

    int ByteLength() const override;
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    std::string ToString() const override;
    bool Equals(const Message& other) const override;
    std::size_t GetHashCode() const override;

private:
    std::shared_ptr<BEncoding::BEncodedDictionary> dictionary_;
    int totalSize_ = 0;
};

} // namespace Kelvane::Client::Messages
