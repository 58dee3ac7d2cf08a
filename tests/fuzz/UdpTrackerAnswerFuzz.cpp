// A UDP tracker's answers (connect, announce, scrape, error) as any host may
// send them to our tracker socket: a datagram decodes to a message of its
// action, to the "couldn't decode" error, or is refused with a
// ProtocolException. An announce holds at most MaxPeers peers, and every
// message encodes to bytes that decode to the same message again.
#include "tests/fuzz/FuzzTarget.hpp"

#include "engine/client/peers/Peer.hpp"
#include "engine/client/tracker/AnnounceResponseMessage.hpp"
#include "engine/client/tracker/ConnectResponseMessage.hpp"
#include "engine/client/tracker/ErrorMessage.hpp"
#include "engine/common/Exceptions.hpp"

using namespace Kelvane;
using namespace Kelvane::Client::Messages::UdpTracker;

HALVORN_FUZZ_TARGET(UdpTrackerAnswer) {
    std::shared_ptr<UdpTrackerMessage> message;
    try {
        message =
            UdpTrackerMessage::DecodeMessage(data, 0, static_cast<int>(data.size()), MessageType::Response);
    } catch (const Common::ProtocolException&) {
        return;
    }
    FUZZ_CHECK(message != nullptr);
    FUZZ_CHECK(message->Action() >= 0 && message->Action() <= 3);
    if (const auto announce = std::dynamic_pointer_cast<AnnounceResponseMessage>(message)) {
        FUZZ_CHECK(announce->Peers().size() <= static_cast<std::size_t>(AnnounceResponseMessage::MaxPeers));
        FUZZ_CHECK(announce->Peers().size() ==
                   std::min<std::size_t>((data.size() - 20) / 6, AnnounceResponseMessage::MaxPeers));
    }

    std::vector<std::uint8_t> encoded(static_cast<std::size_t>(message->ByteLength()));
    FUZZ_CHECK(message->Encode(encoded, 0) == message->ByteLength());
    const auto again =
        UdpTrackerMessage::DecodeMessage(encoded, 0, static_cast<int>(encoded.size()), MessageType::Response);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(again->Action() == message->Action());
    FUZZ_CHECK(again->TransactionId() == message->TransactionId());
    std::vector<std::uint8_t> twice(static_cast<std::size_t>(again->ByteLength()));
    again->Encode(twice, 0);
    FUZZ_CHECK(twice == encoded);
    if (const auto error = std::dynamic_pointer_cast<ErrorMessage>(message))
        FUZZ_CHECK(std::dynamic_pointer_cast<ErrorMessage>(again)->Error() == error->Error());
    if (const auto connect = std::dynamic_pointer_cast<ConnectResponseMessage>(message))
        FUZZ_CHECK(std::dynamic_pointer_cast<ConnectResponseMessage>(again)->ConnectionId() ==
                   connect->ConnectionId());
}
