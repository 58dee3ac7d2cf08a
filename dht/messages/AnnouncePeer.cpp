/*
 * Builds announce_peer queries and answers those that arrive. Handle checks the token against the
 * sender's endpoint, settles the port, records the peer under the info hash and replies; a failed
 * token or port check sends a ProtocolError and stores nothing. The accessors report what the
 * parameters hold and leave the port's range to Handle.
 */
#include "dht/messages/AnnouncePeer.hpp"

#include "dht/DhtEngine.hpp"
#include "dht/messages/AnnouncePeerResponse.hpp"
#include "dht/messages/ErrorMessage.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"

namespace Kelvane::Dht::Messages {

using BEncoding::BEncodedNumber;
using BEncoding::BEncodedString;

AnnouncePeer::AnnouncePeer(const NodeId& id, const NodeId& infoHash, std::int64_t port,
                           const BEncodedString& token)
    : QueryMessage(id, QueryName) {
    // Bytes() keeps leading zeros, so a 20-byte hash goes out as 20 bytes.
    Parameters().Add("info_hash", std::make_shared<BEncodedString>(infoHash.Bytes()));
    Parameters().Add("port", std::make_shared<BEncodedNumber>(port));
    Parameters().Add("token", std::make_shared<BEncodedString>(token));
}

std::optional<std::int64_t> AnnouncePeer::Port() const {
    auto port = Parameters().GetAs<BEncodedNumber>("port");
    return port ? std::optional(port->Number()) : std::nullopt;
}

// The pointer leads into this message's parameters and must not outlive them.
const BEncodedString* AnnouncePeer::Token() const {
    const auto* value = Parameters().Find("token");
    return value ? value->As<BEncodedString>() : nullptr;
}

bool AnnouncePeer::ImpliedPort() const {
    auto implied = Parameters().GetAs<BEncodedNumber>("implied_port");
    return implied && implied->Number() == 1;
}

std::shared_ptr<ResponseMessage>
AnnouncePeer::CreateResponse(std::shared_ptr<BEncoding::BEncodedDictionary> properties,
                             std::shared_ptr<QueryMessage> query) const {
    return std::make_shared<AnnouncePeerResponse>(std::move(properties), std::move(query));
}

void AnnouncePeer::Handle(DhtEngine& engine, const std::shared_ptr<Node>&,
                          const Platform::IPEndPoint& source) {
    const NodeId infoHash = InfoHash();
    const auto* token = Token();
    // The token first: nothing of an announce we did not invite is stored.
    if (!token || !engine.Tokens().VerifyToken(source, *token)) {
        engine.ReplyError(Dht::ErrorCode::ProtocolError, "Invalid or expired token received",
                          *TransactionId(), source);
        return;
    }
    std::int64_t port = source.Port;
    // An implied port overrides "port": sent from 6881 with "port" 7000, the peer is stored with
    // 6881, and a missing "port" is no error.
    if (!ImpliedPort()) {
        const auto given = Port();
        // Checked as 64 bits, before the cast to int below could cut a large value down to a
        // plausible port.
        if (!given || *given < 1 || *given > 65535) {
            engine.ReplyError(Dht::ErrorCode::ProtocolError, "Invalid port", *TransactionId(), source);
            return;
        }
        port = *given;
    }
    engine.Torrents().Add(infoHash, Platform::IPEndPoint(source.Address, static_cast<int>(port)));
    engine.Reply(std::make_shared<AnnouncePeerResponse>(engine.LocalId(), *TransactionId()), source);
}

} // namespace Kelvane::Dht::Messages
