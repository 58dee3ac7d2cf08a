// Extension messages (id 20): the extended handshake, LT_chat, ut_metadata
// and ut_pex, each a bencoded dictionary and, for metadata, the piece behind
// it. The frame around the payload is made here so that the fuzzer spends its
// effort on the payload.
#include "tests/fuzz/MessageFuzzSupport.hpp"

#include "engine/client/messages/ExtensionMessage.hpp"

using namespace Kelvane;

HALVORN_FUZZ_TARGET(ExtensionMessage) {
    Fuzz::Input input(data);
    const auto manager = Fuzz::ManagerFor(input.Byte());
    const std::uint8_t extensionId = input.Byte() % 5; // our ids 0-3, and one unknown
    const auto payload = input.Rest();
    std::vector<std::uint8_t> frame(4);
    const auto length = static_cast<std::uint32_t>(payload.size() + 2);
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    frame.push_back(Client::Messages::ExtensionMessage::MessageId);
    frame.push_back(extensionId);
    frame.insert(frame.end(), payload.begin(), payload.end());

    std::shared_ptr<Client::Messages::PeerMessage> message;
    try {
        message =
            Client::Messages::PeerMessage::DecodeMessage(frame, 0, static_cast<int>(frame.size()), manager);
    } catch (const Platform::Exception&) {
        return;
    }
    FUZZ_CHECK(message != nullptr);
    Fuzz::CheckRoundTrip(*message, manager);
}
