/*
 * Converts between the handshake's fields and one bencoded dictionary behind a 6-byte header.
 * Create builds that dictionary for both ByteLength and Encode, so the announced length and the
 * written bytes come from the same source. Decode resets each optional field before looking for
 * its key, so a reused message keeps no stale value after a successful decode. If it throws, the
 * fields handled up to that point have already changed.
 */
#include "engine/client/messages/ExtendedHandshakeMessage.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "engine/common/Exceptions.hpp"

#include <algorithm>
#include <limits>

namespace Kelvane::Client::Messages {

namespace {

using BEncoding::BEncodedDictionary;
using BEncoding::BEncodedNumber;
using BEncoding::BEncodedString;

const BEncodedString& MKey() {
    static const BEncodedString key("m");
    return key;
}

std::int64_t Clamp(std::int64_t value, std::int64_t low, std::int64_t high) {
    return std::clamp(value, low, high);
}

} // namespace

const ExtensionSupport& ExtendedHandshakeMessage::Support() {
    static const ExtensionSupport support{0, "LT_handshake"};
    return support;
}

// ExtensionId is 0, the id under which the registry finds the handshake. Delegating here gives the
// sending constructor the same start.
ExtendedHandshakeMessage::ExtendedHandshakeMessage()
    : ExtensionMessage(Support().MessageId), Supports(SupportedMessages()) {}

ExtendedHandshakeMessage::ExtendedHandshakeMessage(int metadataSize, int localPort, int maxRequests)
    : ExtendedHandshakeMessage() {
    MetadataSize = metadataSize;
    LocalPort = localPort;
    MaxRequests = maxRequests;
}

// Throws when the engine lacks the extension protocol. ByteLength and Encode both call this, so
// even asking for the length can throw.
BEncodedDictionary ExtendedHandshakeMessage::Create() const {
    CheckExtendedSupport();
    BEncodedDictionary dictionary;
    dictionary.Set("reqq", std::make_shared<BEncodedNumber>(MaxRequests));
    dictionary.Set("v", std::make_shared<BEncodedString>(Version));
    dictionary.Set("p", std::make_shared<BEncodedNumber>(LocalPort));
    auto supports = std::make_shared<BEncodedDictionary>();
    // The ids written here are the ones the peer will put on its own messages to us. The Supports
    // field is not used, so what a Decode stored there never goes back out.
    for (const auto& support : SupportedMessages())
        supports->Set(support.Name, std::make_shared<BEncodedNumber>(support.MessageId));
    dictionary.Set(MKey(), std::move(supports));
    // Without metadata there is no size to give: rtorrent hangs up on a
    // "metadata_size" of 0, so a magnet link could never be fetched from it.
    if (MetadataSize > 0)
        dictionary.Set("metadata_size", std::make_shared<BEncodedNumber>(MetadataSize));
    return dictionary;
}

int ExtendedHandshakeMessage::ByteLength() const {
    // 6 is the 4-byte length prefix, message id 20 and the extension id.
    return 6 + static_cast<int>(Create().LengthInBytes());
}

int ExtendedHandshakeMessage::Encode(std::span<std::uint8_t> buffer, int offset) const {
    const BEncodedDictionary dictionary = Create();
    const int length = 6 + static_cast<int>(dictionary.LengthInBytes());
    // The range is checked against the dictionary just built, before the header is written, so a
    // buffer that is too small is left untouched.
    CheckRange(buffer.size(), offset, length);
    int written = WriteExtensionHeader(buffer, offset);
    written += static_cast<int>(dictionary.Encode(buffer, static_cast<std::size_t>(offset + written)));
    return CheckWritten(written);
}

void ExtendedHandshakeMessage::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    const auto dictionary = DecodeDictionary(buffer, offset, length, "ExtendedHandshakeMessage");

    MaxRequests = DefaultMaxRequests;
    // Clamping comes before the narrowing cast, which could otherwise turn a large value negative:
    // 5000000000 becomes 2147483647, and -1 becomes 0.
    if (auto reqq = dictionary->GetAs<BEncodedNumber>("reqq"))
        MaxRequests = static_cast<int>(Clamp(reqq->Number(), 0, std::numeric_limits<int>::max()));
    Version.clear();
    if (auto version = dictionary->GetAs<BEncodedString>("v"))
        Version = version->Text();
    LocalPort = 0;
    // A port outside 1 to 65535 counts as not given and does not fail the message: 70000 leaves
    // LocalPort at 0.
    if (auto port = dictionary->GetAs<BEncodedNumber>("p");
        port && port->Number() > 0 && port->Number() <= 65535)
        LocalPort = static_cast<int>(port->Number());

    auto supports = dictionary->GetAs<BEncodedDictionary>("m");
    if (!supports)
        throw Common::MessageException("ExtendedHandshakeMessage without an \"m\" dictionary");
    // Cleared only once "m" is known to exist; the constructor filled the list with this client's
    // own extensions, which must not mix with the peer's.
    Supports.clear();
    for (const auto& [name, value] : *supports) {
        auto* id = value->As<BEncodedNumber>();
        // 0 switches the extension off; anything that is not a byte cannot be
        // written after message id 20.
        if (id == nullptr || id->Number() <= 0 || id->Number() > 255)
            continue;
        Supports.push_back({static_cast<std::uint8_t>(id->Number()), name.Text()});
    }

    MetadataSize = 0;
    if (auto size = dictionary->GetAs<BEncodedNumber>("metadata_size")) {
        // Checked as a 64-bit number before the cast to int. 33554432 is still accepted, 33554433
        // throws.
        if (size->Number() < 0 || size->Number() > MaxMetadataSize)
            throw Common::MessageException("ExtendedHandshakeMessage with an invalid metadata_size of " +
                                           std::to_string(size->Number()));
        MetadataSize = static_cast<int>(size->Number());
    }
}

bool ExtendedHandshakeMessage::Equals(const Message& other) const {
    auto* m = dynamic_cast<const ExtendedHandshakeMessage*>(&other);
    // Supports is compared as a list, so the same extensions in another order make the messages
    // unequal.
    return m != nullptr && m->LocalPort == LocalPort && m->MaxRequests == MaxRequests &&
           m->Supports == Supports && m->Version == Version && m->MetadataSize == MetadataSize;
}

std::size_t ExtendedHandshakeMessage::GetHashCode() const {
    // Version and the extension names are left out; messages differing only there share a hash but
    // are still told apart by Equals.
    return static_cast<std::size_t>(static_cast<unsigned>(LocalPort ^ MaxRequests ^ MetadataSize)) ^
           Supports.size();
}

} // namespace Kelvane::Client::Messages
