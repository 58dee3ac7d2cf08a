/*
 * Turns the engine-wide fast-peer flag into an exception, so that a message calling these first
 * stops before it reads or writes a byte.
 */
#include "engine/client/messages/IFastPeerMessage.hpp"

#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/common/Exceptions.hpp"

namespace Kelvane::Client::Messages {

void IFastPeerMessage::CheckFastPeerEncoding() {
    // This tests our own capability, not the peer's.
    if (!ClientIdentity::SupportsFastPeer)
        throw Common::ProtocolException("Message encoding not supported");
}

void IFastPeerMessage::CheckFastPeerDecoding() {
    if (!ClientIdentity::SupportsFastPeer)
        throw Common::ProtocolException("Message decoding not supported");
}

} // namespace Kelvane::Client::Messages
