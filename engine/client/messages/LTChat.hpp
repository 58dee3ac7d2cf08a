// The chat extension ("LT_chat"): a text under "msg". Announced for peers
// that use it, but this client neither sends chat nor shows what it receives.
#pragma once

#include "engine/client/messages/ExtensionMessage.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Kelvane::BEncoding {
class BEncodedDictionary;
}

namespace Kelvane::Client::Messages {

class LTChat : public ExtensionMessage {
public:
    // ("LT_chat", 1).
    static const ExtensionSupport& Support();

    // For receiving: our local id.
    LTChat();
    // For sending under the id the peer announced for "LT_chat".
    LTChat(std::uint8_t extensionId, std::string_view message);
    // The same, the id looked up in the peer's extensions (a MessageException
    // "1: LT_chat is not supported by this peer" without it).
    LTChat(const PeerId& peer, std::string_view message);

    // The text under "msg", "" when there is none.
    std::string Message() const;
    void SetMessage(std::string_view message);

    int ByteLength() const override;
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

    std::string ToString() const override { return "LTChat"; }
    bool Equals(const Messages::Message& other) const override;
    std::size_t GetHashCode() const override;

private:
    std::shared_ptr<BEncoding::BEncodedDictionary> dictionary_;
};

} // namespace Kelvane::Client::Messages
