// Peer wire frames as a peer sends them (length prefix, id, payload), every
// id, decoded for no torrent, for a torrent, and for one fetching metadata.
#include "tests/fuzz/MessageFuzzSupport.hpp"

using namespace Kelvane;

HALVORN_FUZZ_TARGET(PeerMessage) {
    Fuzz::Input input(data);
    const auto manager = Fuzz::ManagerFor(input.Byte());
    const auto frame = input.Rest();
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
