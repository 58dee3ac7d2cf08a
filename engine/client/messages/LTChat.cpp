/*
 * Keeps the chat text inside a bencoded dictionary instead of a field of its own. The constructors
 * and SetMessage fill that dictionary, Decode replaces it whole, and the size, the encoding and
 * the comparison are all taken from it, so they cannot drift apart.
 */
#include "engine/client/messages/LTChat.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedString.hpp"

#include <functional>

namespace Kelvane::Client::Messages {

const ExtensionSupport& LTChat::Support() {
    // Looked up on the first call and kept for the life of the process.
    static const ExtensionSupport support = GetSupport("LT_chat");
    return support;
}

LTChat::LTChat()
    : ExtensionMessage(Support().MessageId), dictionary_(std::make_shared<BEncoding::BEncodedDictionary>()) {}

LTChat::LTChat(std::uint8_t extensionId, std::string_view message)
    : ExtensionMessage(extensionId), dictionary_(std::make_shared<BEncoding::BEncodedDictionary>()) {
    SetMessage(message);
}

LTChat::LTChat(const PeerId& peer, std::string_view message)
    : LTChat(GetMessageId(peer, Support()), message) {}

std::string LTChat::Message() const {
    auto text = dictionary_->GetAs<BEncoding::BEncodedString>("msg");
    return text ? text->Text() : std::string();
}

void LTChat::SetMessage(std::string_view message) {
    dictionary_->Set("msg", std::make_shared<BEncoding::BEncodedString>(message));
}

int LTChat::ByteLength() const {
    // The 6 are the 4-byte length prefix, the message id and the extension id. The text "hi" gives
    // d3:msg2:hie, 11 bytes, so 17 in all.
    return 6 + static_cast<int>(dictionary_->LengthInBytes());
}

void LTChat::Decode(std::span<const std::uint8_t> buffer, int offset, int length) {
    dictionary_ = DecodeDictionary(buffer, offset, length, "LTChat");
}

int LTChat::Encode(std::span<std::uint8_t> buffer, int offset) const {
    CheckExtendedSupport();
    CheckRoom(buffer, offset);
    int written = WriteExtensionHeader(buffer, offset);
    written += static_cast<int>(dictionary_->Encode(buffer, static_cast<std::size_t>(offset + written)));
    return CheckWritten(written);
}

// The parameter type is qualified because the method Message() hides the class name inside LTChat.
bool LTChat::Equals(const Messages::Message& other) const {
    auto* m = dynamic_cast<const LTChat*>(&other);
    return m != nullptr && m->ExtensionId == ExtensionId && m->dictionary_->Equals(*dictionary_);
}

std::size_t LTChat::GetHashCode() const {
    // Going through 32 unsigned bits keeps a negative dictionary hash from being sign-extended.
    return static_cast<std::size_t>(static_cast<std::uint32_t>(dictionary_->GetHashCode())) ^ ExtensionId;
}

} // namespace Kelvane::Client::Messages
