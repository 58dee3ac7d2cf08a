#include "engine/client/messages/IFastPeerMessage.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/common/Exceptions.hpp"

namespace Kelvane::Client::Messages {

void IFastPeerMessage::CheckFastPeerEncoding() {
    if (!ClientEngine::SupportsFastPeer)
        throw Common::ProtocolException("Message encoding not supported");
}

void IFastPeerMessage::CheckFastPeerDecoding() {
    if (!ClientEngine::SupportsFastPeer)
        throw Common::ProtocolException("Message decoding not supported");
}

} // namespace Kelvane::Client::Messages
