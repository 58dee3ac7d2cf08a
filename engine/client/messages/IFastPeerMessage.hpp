// Marks the messages of the fast extension (HaveAll, HaveNone, SuggestPiece,
// RejectRequest, AllowedFast), which a peer may send only when its handshake
// set the fast-peer bit; the mode's dispatch refuses them otherwise.
#pragma once

namespace Kelvane::Client::Messages {

class IFastPeerMessage {
public:
    virtual ~IFastPeerMessage() = default;

protected:
    IFastPeerMessage() = default;

    // ProtocolException "Message encoding not supported" ("Message decoding
    // not supported") when the engine lacks the fast extension.
    static void CheckFastPeerEncoding();
    static void CheckFastPeerDecoding();
};

} // namespace Kelvane::Client::Messages
