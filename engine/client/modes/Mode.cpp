/*
 * Acts on the messages of a connected peer and does the regular upkeep of one torrent, as the base
 * that other modes override in part. HandleMessage checks that the peer may use the message's
 * kind, then passes it to one virtual handler; handlers change the PeerId's state, queue replies
 * with Enqueue and ask the piece manager for more requests. Tick runs beside this: rates, have
 * messages, pipeline sizes, a step chosen by State(), then PostTick, which starts sending and
 * drops silent peers. The manager is held weakly, so code that needs it locks it first and does
 * without when it is gone.
 */
#include "engine/client/modes/Mode.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/ConnectionManager.hpp"
#include "engine/client/EngineSettings.hpp"
#include "engine/client/HandshakeValidation.hpp"
#include "engine/client/PeerExchangeManager.hpp"
#include "engine/client/PieceManager.hpp"
#include "engine/client/SendPipeline.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/TorrentSettings.hpp"
#include "engine/client/connections/HttpConnection.hpp"
#include "engine/client/connections/IConnection.hpp"
#include "engine/client/connections/PeerListener.hpp"
#include "engine/client/encryption/EncryptionTypes.hpp"
#include "engine/client/encryption/PlainTextEncryption.hpp"
#include "engine/client/messages/AllowedFastMessage.hpp"
#include "engine/client/messages/BitfieldMessage.hpp"
#include "engine/client/messages/CancelMessage.hpp"
#include "engine/client/messages/ChokeMessage.hpp"
#include "engine/client/messages/ExtendedHandshakeMessage.hpp"
#include "engine/client/messages/HandshakeMessage.hpp"
#include "engine/client/messages/HaveAllMessage.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/HaveNoneMessage.hpp"
#include "engine/client/messages/IFastPeerMessage.hpp"
#include "engine/client/messages/InterestedMessage.hpp"
#include "engine/client/messages/KeepAliveMessage.hpp"
#include "engine/client/messages/LTChat.hpp"
#include "engine/client/messages/LTMetadata.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/NotInterestedMessage.hpp"
#include "engine/client/messages/PeerExchangeMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/PortMessage.hpp"
#include "engine/client/messages/RejectRequestMessage.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/messages/SuggestPieceMessage.hpp"
#include "engine/client/messages/UnChokeMessage.hpp"
#include "engine/client/modes/ChokeReviewer.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/peers/Software.hpp"
#include "engine/client/picking/PiecePicker.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/runtime/ClientIdentity.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/client/tracker/ITrackerManager.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/Uri.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cxxabi.h>
#include <limits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Kelvane::Client {

using Clock = std::chrono::steady_clock;
using Common::MessageException;
using Framework::Log::VidavOvudaDirovo;

namespace {

// The class name without its namespaces ("HaveMessage").
std::string TypeName(const std::type_info& type) {
    // The demangler returns a buffer from malloc, so it is copied into the string before std::free
    // releases it. On failure the pointer is null, the mangled name is used instead, and freeing
    // null does nothing.
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    // Cuts after the last "::": "Kelvane::Client::MetadataMode" has it just before the class name,
    // and the 2 skips both colons, leaving "MetadataMode".
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

template <typename T> std::shared_ptr<T> As(const std::shared_ptr<Messages::PeerMessage>& message) {
    return std::dynamic_pointer_cast<T>(message);
}

bool Contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Hints from a peer (suggested and allowed-fast pieces) are kept once each and
// only up to a bound, whatever the peer sends.
void AddHint(std::vector<int>& list, int index) {
    // The size test comes first, so a full list is not searched again. Once full, the hints
    // already held stay and later ones are dropped.
    if (list.size() < Mode::MaxHintedPieces && !Contains(list, index))
        list.push_back(index);
}

} // namespace

Mode::Mode(std::weak_ptr<TorrentManager> manager) : manager_(std::move(manager)) {
    // Every mode starts the choke review afresh.
    if (auto owner = manager_.lock()) {
        // Settings are read once here, so a later change of the interval or the skip percentage
        // does not reach this reviewer through this code. The reviewer is handed the weak pointer,
        // not the locked owner. If the manager is already gone, no reviewer is made.
        const auto& settings = *owner->Settings();
        owner->SetChokeReviewer(std::make_shared<ChokeReviewer>(
            manager_, settings.ReviewIntervalSeconds.load(), settings.SkipReviewRatePercent.load()));
    }
}

Mode::~Mode() = default;

// typeid on the dereferenced this gives the dynamic type, since the class has virtual methods; a
// derived mode thus reports its own name without overriding this.
std::string Mode::ToString() const {
    return TypeName(typeid(*this));
}

// Compares addresses, so a mode that has been replaced gets false even if its successor is of the
// same class. False as well once the manager is gone.
bool Mode::IsCurrentMode() const {
    auto manager = Manager();
    return manager && manager->Mode().get() == this;
}

void Mode::CloseConnection(const std::shared_ptr<PeerId>& id) {
    if (id && id->Connection)
        id->Connection->Dispose();
}

void Mode::CloseConnections() {
    auto manager = Manager();
    if (!manager)
        return;
    // A copy, so that the loop stays valid if disposing a connection takes its peer out of the
    // manager's list.
    const auto peers = manager->Peers().ConnectedPeers;
    for (const auto& id : peers)
        CloseConnection(id);
}

// --- Dispatch ---

void Mode::HandleMessage(const std::shared_ptr<PeerId>& id,
                         const std::shared_ptr<Messages::PeerMessage>& message) {
    HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
    if (!id)
        throw Platform::ArgumentNullException("id");
    if (!message)
        throw Platform::ArgumentNullException("message");
    // A handler may switch the torrent's mode; this mode must outlive the call.
    auto self = shared_from_this();

    // Both tests go by marker base classes, so a new fast or extension message is covered by
    // deriving from the right one. The extended handshake is exempt from the second test. The
    // exceptions leave before a handler has run, so the peer's state is still unchanged.
    if (dynamic_cast<const Messages::IFastPeerMessage*>(message.get()) && !id->SupportsFastPeer())
        throw MessageException("Peer shouldn't support fast peer messages");
    if (dynamic_cast<const Messages::ExtensionMessage*>(message.get()) &&
        !dynamic_cast<const Messages::ExtendedHandshakeMessage*>(message.get()) && !id->SupportsLTMessages())
        throw MessageException("Peer shouldn't support extension messages");

    // The first match wins, and the cast also accepts derived classes: a message type deriving
    // from another in this chain must be tested before its base. Handlers are virtual, so a mode
    // such as MetadataMode changes the reaction to a message without touching this chain. LTChat
    // is accepted and dropped, while a type that matches nothing throws.
    if (auto m = As<Messages::HaveMessage>(message))
        HandleHaveMessage(id, m);
    else if (auto m = As<Messages::RequestMessage>(message))
        HandleRequestMessage(id, m);
    else if (auto m = As<Messages::PortMessage>(message))
        HandlePortMessage(id, m);
    else if (auto m = As<Messages::PieceMessage>(message))
        HandlePieceMessage(id, m);
    else if (auto m = As<Messages::NotInterestedMessage>(message))
        HandleNotInterestedMessage(id, m);
    else if (As<Messages::KeepAliveMessage>(message))
        HandleKeepAliveMessage(id);
    else if (auto m = As<Messages::InterestedMessage>(message))
        HandleInterestedMessage(id, m);
    else if (As<Messages::ChokeMessage>(message))
        HandleChokeMessage(id);
    else if (auto m = As<Messages::CancelMessage>(message))
        HandleCancelMessage(id, m);
    else if (auto m = As<Messages::BitfieldMessage>(message))
        HandleBitfieldMessage(id, m);
    else if (As<Messages::UnChokeMessage>(message))
        HandleUnchokeMessage(id);
    else if (auto m = As<Messages::HaveAllMessage>(message))
        HandleHaveAllMessage(id, m);
    else if (auto m = As<Messages::HaveNoneMessage>(message))
        HandleHaveNoneMessage(id, m);
    else if (auto m = As<Messages::RejectRequestMessage>(message))
        HandleRejectRequestMessage(id, m);
    else if (auto m = As<Messages::SuggestPieceMessage>(message))
        HandleSuggestPieceMessage(id, m);
    else if (auto m = As<Messages::AllowedFastMessage>(message))
        HandleAllowedFastMessage(id, m);
    else if (auto m = As<Messages::ExtendedHandshakeMessage>(message))
        HandleExtendedHandshakeMessage(id, m);
    else if (auto m = As<Messages::LTMetadata>(message))
        HandleLtMetadataMessage(id, m);
    else if (As<Messages::LTChat>(message))
        return;
    else if (auto m = As<Messages::PeerExchangeMessage>(message))
        HandlePeerExchangeMessage(id, m);
    else if (auto m = As<Messages::HandshakeMessage>(message))
        HandleHandshakeMessage(id, m);
    else
        throw MessageException(fmt::format("Unsupported message found: {0}", TypeName(typeid(*message))));
}

// --- Virtual operations ---

bool Mode::ShouldConnect(const std::shared_ptr<Peer>&) {
    return true;
}

// Modes that allow a hash check must say so themselves, as MetadataMode does.
bool Mode::CanHashCheck() const {
    return false;
}

void Mode::HandlePeerExchangeMessage(const std::shared_ptr<PeerId>& id,
                                     const std::shared_ptr<Messages::PeerExchangeMessage>& message) {
    auto manager = Manager();
    if (!manager)
        return;
    const auto& torrent = manager->Torrent();
    const auto& settings = *manager->Settings();
    if ((torrent && torrent->IsPrivate()) || !settings.PeerExchangeEnabled.load())
        return;
    auto& peers = manager->Peers();
    // Known peers count along with connected ones: with MaxConnections at 60, 45 available and 15
    // connected are enough to ignore the message. The test is made once, before the list is
    // decoded, not for each address in it.
    if (static_cast<int>(peers.AvailablePeers.size() + peers.ConnectedPeers.size()) >=
        settings.MaxConnections.load())
        return;

    // The event carries two numbers: what AddPeers returned and how many addresses the message
    // held. They may differ, so keep their order in the call below.
    const auto added = Peer::DecodeCompact(message->Added());
    const int count = manager->AddPeers(added);
    manager->RaisePeersFound(std::make_shared<PeerExchangePeersAddedEventArgs>(
        manager, count, static_cast<int>(added.size()), id));
}

void Mode::HandleLtMetadataMessage(const std::shared_ptr<PeerId>& id,
                                   const std::shared_ptr<Messages::LTMetadata>& message) {
    using Type = Messages::LTMetadata::eMessageType;
    // Here we are the side that has the dictionary, so data and reject messages are ignored.
    // MetadataMode overrides this method to take them in.
    if (message->MessageType != Type::Request)
        return;
    auto manager = Manager();
    if (!manager)
        return;
    // With 16 KiB pieces, a dictionary of 40000 bytes has 3 pieces, so 0 to 2 are answered with
    // data and 3 or -1 with a reject. The reject repeats the number asked for, so the peer can
    // tell which request failed.
    const auto& torrent = manager->Torrent();
    // A piece outside the metadata is refused like a request without metadata.
    const bool known =
        torrent && message->Piece >= 0 &&
        message->Piece < Messages::LTMetadata::PieceCount(static_cast<int>(torrent->InfoBytes().size()));
    if (known)
        id->Enqueue(
            std::make_shared<Messages::LTMetadata>(*id, Type::Data, message->Piece, torrent->InfoBytes()));
    else
        id->Enqueue(std::make_shared<Messages::LTMetadata>(*id, Type::Reject, message->Piece));
}

void Mode::HandleAllowedFastMessage(const std::shared_ptr<PeerId>& id,
                                    const std::shared_ptr<Messages::AllowedFastMessage>& message) {
    auto manager = Manager();
    if (!manager)
        return;
    // The range is taken from our own bitfield, and the two bounds must be tested before Get reads
    // it. A piece we already have is of no use as a hint and does not take up room in the bounded
    // list.
    const auto& ours = *manager->Bitfield();
    const int index = message->PieceIndex;
    // An index outside the torrent cannot be fetched; it is ignored.
    if (index < 0 || index >= ours.Length() || ours.Get(index))
        return;
    AddHint(id->IsAllowedFastPieces, index);
}

void Mode::HandleHaveNoneMessage(const std::shared_ptr<PeerId>& id,
                                 const std::shared_ptr<Messages::HaveNoneMessage>&) {
    if (id->BitField())
        id->BitField()->SetAll(false);
    id->Peer->IsSeeder = false;
    SetAmInterestedStatus(id, false);
}

void Mode::HandleHaveAllMessage(const std::shared_ptr<PeerId>& id,
                                const std::shared_ptr<Messages::HaveAllMessage>&) {
    if (id->BitField())
        id->BitField()->SetAll(true);
    id->Peer->IsSeeder = true;
    auto manager = Manager();
    // The bitfield is filled before this question is asked, because interest depends on what the
    // peer has. Without a manager the answer is false, which withdraws any interest shown earlier.
    SetAmInterestedStatus(id, manager && manager->PieceManager()->IsInteresting(id));
}

void Mode::HandleInterestedMessage(const std::shared_ptr<PeerId>& id,
                                   const std::shared_ptr<Messages::InterestedMessage>&) {
    id->SetIsInterested(true);
}

void Mode::HandleExtendedHandshakeMessage(
    const std::shared_ptr<PeerId>& id, const std::shared_ptr<Messages::ExtendedHandshakeMessage>& message) {
    // A handshake that gives no port leaves the one already known in place.
    if (message->LocalPort > 0)
        id->Peer->LocalPort = message->LocalPort;
    // At least 1, so a peer that sends zero, a negative number or no count can still be asked for
    // one block at a time.
    id->SetMaxSupportedPendingRequests(std::max(1, message->MaxRequests));
    // Stored before SupportsExtension is asked about this peer below, so that the answer can
    // reflect this handshake and not an earlier one.
    id->ExtensionSupports = message->Supports;

    auto manager = Manager();
    if (!manager)
        return;
    const auto& torrent = manager->Torrent();
    if (torrent && !torrent->IsPrivate() &&
        Messages::ExtensionMessage::SupportsExtension(*id, Messages::PeerExchangeMessage::Support().Name)) {
        // A repeated handshake replaces the sender; the old one stops at its next turn.
        if (id->PeerExchangeManager)
            id->PeerExchangeManager->Dispose();
        id->PeerExchangeManager = PeerExchangeManager::Create(manager, id);
    }
}

void Mode::HandleNotInterestedMessage(const std::shared_ptr<PeerId>& id,
                                      const std::shared_ptr<Messages::NotInterestedMessage>&) {
    id->SetIsInterested(false);
}

// Decides whether a block can be read for a peer, from numbers the peer chose. The index is held
// against both the torrent and our bitfield before Get is called, and zero or negative lengths are
// refused along with those over MaxBlockLength. It changes nothing and takes its input as
// arguments, so it can be called without a mode or a connection.
bool Mode::IsServableRequest(const Common::Torrent* torrent, const Common::BitField& ours, int pieceIndex,
                             int startOffset, int length) {
    if (!torrent)
        return false;
    const int pieceCount = torrent->Pieces().Count();
    if (pieceIndex < 0 || pieceIndex >= pieceCount || pieceIndex >= ours.Length() || !ours.Get(pieceIndex))
        return false;
    if (startOffset < 0 || length <= 0 || length > Messages::PieceMessage::MaxBlockLength)
        return false;
    // Widened before multiplying: piece 1024 of 4 MiB starts at 4 GiB, beyond 32 bits. The last
    // piece may be shorter: with a size of 100000 and pieces of 32768, piece 3 starts at 98304 and
    // has 1696 bytes. Offset 0 with length 1696 fits there, offset 0 with length 1697 does not.
    // The sum below is widened too, so a huge offset cannot wrap round into the range.
    const std::int64_t pieceStart = static_cast<std::int64_t>(pieceIndex) * torrent->PieceLength();
    const std::int64_t pieceLength =
        std::min<std::int64_t>(torrent->PieceLength(), torrent->Size() - pieceStart);
    return static_cast<std::int64_t>(startOffset) + length <= pieceLength;
}

void Mode::HandleRequestMessage(const std::shared_ptr<PeerId>& id,
                                const std::shared_ptr<Messages::RequestMessage>& message) {
    if (Logger::Listening())
        Logger::Log(id->Connection.get(), "Handle RequestMessage " + message->ToString());
    auto manager = Manager();
    if (!manager)
        return;
    // Both sides must have the extension. It decides how a refusal is made: a fast peer is told
    // with a reject, another is closed by the exception or, when merely choked, gets no answer.
    const bool fast = id->SupportsFastPeer() && ClientEngine::SupportsFastPeer;
    const int index = message->PieceIndex;
    const int offset = message->StartOffset;
    const int length = message->RequestLength;

    // Checked here, before anything is queued: these numbers address the disk.
    // A bad request costs the peer its connection (a fast peer only its
    // request), never the torrent its state.
    if (!IsServableRequest(manager->Torrent().get(), *manager->Bitfield(), index, offset, length)) {
        if (fast) {
            id->Enqueue(std::make_shared<Messages::RejectRequestMessage>(index, offset, length));
            return;
        }
        throw MessageException("Illegal piece request received. Peer requested " + std::to_string(length) +
                               " byte");
    }

    // Counts the block as asked for, then moves the waiting reads to the send queue in the order
    // they came. HandleCancelMessage lowers the same counter for each block it takes out, so the
    // two must stay in step.
    auto serve = [&id](std::shared_ptr<Messages::PieceMessage> piece) {
        ++id->IsRequestingPiecesCount;
        id->PieceReads.push_back(std::move(piece));
        auto reads = std::move(id->PieceReads);
        // A moved-from vector is valid but its content is not specified; clear makes it surely
        // empty before Enqueue runs.
        id->PieceReads.clear();
        for (auto& read : reads)
            id->Enqueue(std::move(read));
    };
    // Unchoked peers are served. Of the choked ones, a fast peer is still served for pieces in
    // AmAllowedFastPieces, the set HandlePeerConnected announced to it, and gets a reject for
    // others.
    if (!id->AmChoking()) {
        serve(std::make_shared<Messages::PieceMessage>(index, offset, length));
    } else if (fast) {
        if (Contains(id->AmAllowedFastPieces, index))
            serve(std::make_shared<Messages::PieceMessage>(index, offset, length));
        else
            id->Enqueue(std::make_shared<Messages::RejectRequestMessage>(index, offset, length));
    }
    // Choked and without the fast extension: the request is ignored.
}

void Mode::HandleHaveMessage(const std::shared_ptr<PeerId>& id,
                             const std::shared_ptr<Messages::HaveMessage>& message) {
    const auto& bitfield = id->BitField();
    const int index = message->PieceIndex;
    // Unlike an allowed-fast index out of range, which is ignored, this one throws after logging.
    // A peer without a bitfield takes the same path and is logged with length 0.
    if (!bitfield || index < 0 || index >= bitfield->Length()) {
        VidavOvudaDirovo::Log.Critical(fmt::format(
            "Mode.HandleHaveMessage - message.PieceIndex is out of range. message.PieceIndex={0}; "
            "id.BitField.Length={1}",
            index, bitfield ? bitfield->Length() : 0));
        throw Platform::ArgumentOutOfRangeException("index");
    }
    ++id->HaveMessagesReceived;
    bitfield->Set(index, true);
    id->Peer->IsSeeder = bitfield->AllTrue();

    auto manager = Manager();
    if (!manager)
        return;
    const auto& ours = *manager->Bitfield();
    // A have message can raise our interest but not end it: a piece we already own changes nothing
    // here. The length test guards Get, since the index was checked against the peer's bitfield
    // and not ours.
    if (index < ours.Length() && !ours.Get(index))
        SetAmInterestedStatus(id, true);
}

void Mode::HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction) {
    auto manager = Manager();
    if (!manager)
        return;
    // The opening messages go out as one bundle to fix their order: the protocol wants the
    // bitfield ahead of other messages, so SendBitfield must fill the bundle first. A mode that
    // overrides it to add nothing still sends the rest.
    auto bundle = std::make_shared<Messages::MessageBundle>();
    SendBitfield(id, *bundle);

    if (id->SupportsLTMessages() && ClientEngine::SupportsExtended) {
        const auto& torrent = manager->Torrent();
        // Zero while there is no torrent, as when its metadata is still being fetched; there is no
        // dictionary to offer yet.
        const int metadataSize = torrent ? static_cast<int>(torrent->InfoBytes().size()) : 0;
        auto engine = manager->Engine();
        // The port the listener holds: a setting of 0 lets the system choose one.
        int listenPort = 0;
        if (engine && engine->Listener() &&
            engine->Listener()->Status() == Connections::ListenerStatus::Listening)
            listenPort = engine->Listener()->EndPoint().Port;
        // Falls back to the setting when no listener is up: a setting of 6881 is then announced as
        // 6881. A result outside 1 to 65535 is passed on as 0.
        if (listenPort <= 0 && engine && engine->Settings())
            listenPort = engine->Settings()->ListenPort();
        auto handshake = std::make_shared<Messages::ExtendedHandshakeMessage>(
            metadataSize, listenPort > 0 && listenPort <= 65535 ? listenPort : 0);
        handshake->Version = ClientIdentity::ClientVersion();
        bundle->Messages.push_back(std::move(handshake));
    }
    if (ClientEngine::SupportsFastPeer && id->SupportsFastPeer())
        for (const int index : id->AmAllowedFastPieces)
            bundle->Messages.push_back(std::make_shared<Messages::AllowedFastMessage>(index));
    id->Enqueue(std::move(bundle));
}

void Mode::HandlePeerDisconnected(const std::shared_ptr<PeerId>&) {}

void Mode::SendBitfield(const std::shared_ptr<PeerId>& id, Messages::MessageBundle& bundle) {
    auto manager = Manager();
    if (!manager)
        return;
    const auto& ours = manager->Bitfield();
    // The fast extension has short messages for the two extremes, so the whole bitfield is sent
    // just for a partly finished torrent. A peer without it gets the bitfield even when no piece
    // is there.
    if (id->SupportsFastPeer() && ClientEngine::SupportsFastPeer) {
        if (ours->AllFalse())
            bundle.Messages.push_back(std::make_shared<Messages::HaveNoneMessage>());
        else if (ours->AllTrue())
            bundle.Messages.push_back(std::make_shared<Messages::HaveAllMessage>());
        else
            bundle.Messages.push_back(std::make_shared<Messages::BitfieldMessage>(ours));
    } else {
        bundle.Messages.push_back(std::make_shared<Messages::BitfieldMessage>(ours));
    }
}

// Acts on a change alone: repeated calls with the same answer send nothing, which lets callers
// such as SendHaveMessagesToAll call it freely. On becoming interested, the flag is set and the
// message queued before requests are made, so the peer hears of our interest ahead of them.
void Mode::SetAmInterestedStatus(const std::shared_ptr<PeerId>& id, bool interesting) {
    if (interesting && !id->AmInterested()) {
        id->SetAmInterested(true);
        id->Enqueue(std::make_shared<Messages::InterestedMessage>());
        if (auto manager = Manager())
            manager->PieceManager()->AddPieceRequests(id);
    } else if (!interesting && id->AmInterested()) {
        id->SetAmInterested(false);
        id->Enqueue(std::make_shared<Messages::NotInterestedMessage>());
    }
}

// --- The messages every mode handles alike ---

void Mode::HandleBitfieldMessage(const std::shared_ptr<PeerId>& id,
                                 const std::shared_ptr<Messages::BitfieldMessage>& message) {
    if (!message->BitField)
        throw MessageException("Bitfield message without a bitfield");
    // The length can be compared just when a bitfield is already held for this peer; otherwise the
    // one received is taken as it is.
    if (id->BitField() && id->BitField()->Length() != message->BitField->Length())
        throw MessageException("Bitfield message of the wrong length");
    // Replaces the peer's bitfield whole rather than merging. It must be in place before
    // IsInteresting is asked below.
    id->SetBitField(message->BitField);
    id->Peer->IsSeeder = message->BitField->AllTrue();
    auto manager = Manager();
    SetAmInterestedStatus(id, manager && manager->PieceManager()->IsInteresting(id));
}

void Mode::HandleCancelMessage(const std::shared_ptr<PeerId>& id,
                               const std::shared_ptr<Messages::CancelMessage>& message) {
    // A block is identified by piece, offset and length together; a cancel that differs in one of
    // them, such as a shorter length, leaves the queued block alone.
    const auto matches = [&message](const Messages::PieceMessage& piece) {
        return piece.PieceIndex == message->PieceIndex && piece.StartOffset == message->StartOffset &&
               piece.RequestLength == message->RequestLength;
    };
    // Also a block already taken into the next send, as long as it has not
    // been handed to the socket.
    SendPipeline::EditUnsentBlocks(
        *id,
        [&](const std::shared_ptr<Messages::PieceMessage>& piece) -> std::shared_ptr<Messages::PeerMessage> {
            // Returning the piece keeps it in the queue and returning null takes it out. The count
            // goes down just for those taken out, matching the increment made when the request was
            // accepted.
            if (!matches(*piece))
                return piece;
            --id->IsRequestingPiecesCount;
            return nullptr;
        });
    auto& reads = id->PieceReads;
    auto read =
        std::find_if(reads.begin(), reads.end(), [&matches](const auto& piece) { return matches(*piece); });
    if (read != reads.end()) {
        reads.erase(read);
        --id->IsRequestingPiecesCount;
    }
}

// Without the fast extension a choke discards our open requests without a word. They are cancelled
// in the picker so that it does not go on waiting for blocks that will not come.
void Mode::HandleChokeMessage(const std::shared_ptr<PeerId>& id) {
    id->SetIsChoking(true);
    // A fast peer answers each request it will not serve, so its requests stay.
    if (!id->SupportsFastPeer())
        if (auto manager = Manager())
            manager->PieceManager()->Picker()->CancelRequests(id);
}

void Mode::HandleUnchokeMessage(const std::shared_ptr<PeerId>& id) {
    // Cleared before requests are made, so that AddPieceRequests finds the peer open to them.
    id->SetIsChoking(false);
    Logger::GetLogger().Info("Peer {0} unchokes us, requesting data", id->ToString());
    if (auto manager = Manager())
        manager->PieceManager()->AddPieceRequests(id);
}

// Refreshes the time PostTick measures silence from, so a peer with nothing else to say is kept.
void Mode::HandleKeepAliveMessage(const std::shared_ptr<PeerId>& id) {
    id->LastMessageReceived = Clock::now();
}

void Mode::HandlePieceMessage(const std::shared_ptr<PeerId>& id,
                              const std::shared_ptr<Messages::PieceMessage>& message) {
    id->SetPiecesReceived(id->PiecesReceived() + 1);
    auto manager = Manager();
    if (!manager)
        return;
    const auto pieceManager = manager->PieceManager();
    // The block is handed over before new requests are made, so the refill can count its place in
    // the pipeline as free again.
    pieceManager->PieceDataReceived(id, message);
    pieceManager->AddPieceRequests(id);
}

void Mode::HandlePortMessage(const std::shared_ptr<PeerId>& id,
                             const std::shared_ptr<Messages::PortMessage>& message) {
    id->Port = message->Port;
}

void Mode::HandleRejectRequestMessage(const std::shared_ptr<PeerId>& id,
                                      const std::shared_ptr<Messages::RejectRequestMessage>& message) {
    // Gives back this one block and leaves the peer's other requests standing. This is the other
    // half of HandleChokeMessage, which keeps a fast peer's requests because each refusal arrives
    // here.
    if (auto manager = Manager())
        manager->PieceManager()->Picker()->CancelRequest(id, message->PieceIndex, message->StartOffset,
                                                         message->RequestLength);
}

void Mode::HandleSuggestPieceMessage(const std::shared_ptr<PeerId>& id,
                                     const std::shared_ptr<Messages::SuggestPieceMessage>& message) {
    AddHint(id->SuggestedPieces, message->PieceIndex);
}

void Mode::HandleHandshakeMessage(const std::shared_ptr<PeerId>& id,
                                  const std::shared_ptr<Messages::HandshakeMessage>& message) {
    HandshakeValidation::Check(*id, *message);
}

// --- Per-tick upkeep ---

void Mode::SendHaveMessagesToAll() {
    auto manager = Manager();
    if (!manager)
        return;
    // Without an engine or its settings this is false, and the have messages go to peers that own
    // the piece too.
    const bool suppress = [&manager] {
        auto engine = manager->Engine();
        return engine && engine->Settings() && engine->Settings()->SuppressRedundantHaves.load();
    }();
    // A reference to the manager's own list, so the clear at the end empties that one. The peers,
    // in contrast, are copied.
    auto& finished = manager->FinishedPieces();
    const auto peers = manager->Peers().ConnectedPeers;
    for (const auto& id : peers) {
        if (!id->Connection)
            continue;
        auto bundle = std::make_shared<Messages::MessageBundle>();
        for (const int index : finished) {
            const auto& bitfield = id->BitField();
            if (!bitfield) {
                VidavOvudaDirovo::Log.Critical(
                    "SendHaveMessagesToAll: manager.Peers.ConnectedPeers[i].BitField is null");
                continue;
            }
            if (index < 0 || index >= bitfield->Length()) {
                VidavOvudaDirovo::Log.Critical(
                    fmt::format("SendHaveMessagesToAll{0}pieceIndex:{1}{0}manager.Peers.ConnectedPeers[i]."
                                "BitField.Length:{2}{0}",
                                "\n", index, bitfield->Length()));
                continue;
            }
            // Owning the piece now may end our interest in a peer that has it. Say piece 7 was the
            // last one we wanted from this peer: it is sent NotInterested, and with suppression on
            // no have message for 7. A peer lacking 7 skips this branch and is told.
            if (bitfield->Get(index)) {
                SetAmInterestedStatus(id, manager->PieceManager()->IsInteresting(id));
                if (suppress)
                    continue;
            }
            bundle->Messages.push_back(std::make_shared<Messages::HaveMessage>(index));
        }
        id->Enqueue(std::move(bundle));
    }
    // Cleared after the loop over the peers, so each piece is announced in one round; left in
    // place, the next tick would announce it again.
    finished.clear();
}

void Mode::Tick(int counter) {
#if HALVORN_THREAD_CHECKS
    // A torrent not registered yet ticks on its creator's thread (its first mode).
    if (auto manager = Manager(); manager && manager->Engine())
        HALVORN_ASSERT_LOOP(MainLoop::EngineLoop());
#endif
    auto manager = Manager();
    if (!manager)
        return;
    // Keeps this mode alive to the end of the tick even if a step makes the manager switch to
    // another one.
    auto self = shared_from_this();
    // Copied because the steps below can change the connected list. An entry may therefore have
    // lost its connection by the time it is reached, hence the repeated tests.
    const auto peers = manager->Peers().ConnectedPeers;

    // Rates are sampled on even ticks: counter 4 does this, counter 5 skips it. The torrent's
    // monitor ticks before the limiters are updated.
    if (counter % 2 == 0) {
        manager->Monitor()->Tick();
        manager->UpdateLimiters();
        for (const auto& id : peers)
            if (id->Connection)
                id->Monitor->Tick();
    }
    if (!manager->FinishedPieces().empty())
        SendHaveMessagesToAll();
    // Pipelines grow with the blocks that come (PeerId::BlockDelivered); the
    // tick bounds each by what its peer delivered.
    for (const auto& id : peers)
        if (id->Connection)
            id->SizePipeline();

    // State() is virtual, so the derived mode picks its upkeep. One that reports Metadata falls to
    // the default and goes straight on to PostTick.
    switch (State()) {
    case Common::TorrentState::Downloading:
        DownloadStep(*manager);
        break;
    case Common::TorrentState::Seeding:
        RunChokeReview(*manager);
        break;
    default:
        break;
    }
    // Last, so that messages queued by the steps above can start going out in this same tick.
    PostTick(*manager);
}

void Mode::DownloadStep(TorrentManager& manager) {
    AddWebSeeds(manager);
    auto& inactive = manager.InactivePeers();
    const auto now = Clock::now();
    // Ticks may come far more often than the inactivity check is wanted; LastRun lives in the
    // manager, so the spacing of over 5 seconds also holds across a change of mode.
    if (now - inactive.LastRun > std::chrono::seconds(5)) {
        CheckInactivePeers(manager);
        inactive.LastRun = now;
    }
    RunChokeReview(manager);
}

void Mode::AddWebSeeds(TorrentManager& manager) {
    const auto& torrent = manager.Torrent();
    if (!torrent || torrent->WebSeedUrls().empty())
        return;
    // Peers come first: a web seed joins once a minute has shown the torrent
    // slow, or at once when there is no peer at all to wait for.
    const bool alone = manager.Peers().ConnectedPeers.empty() && manager.Peers().AvailablePeers.empty() &&
                       manager.Peers().ConnectingToPeers.empty();
    // Two minutes in, a speed of 20000 still keeps web seeds out, while 10000 lets them in, as it
    // is under 15360. With no peers known, neither the minute nor the speed is looked at.
    if (!alone && (Clock::now() - manager.StartTime() <= std::chrono::minutes(1) ||
                   manager.Monitor()->DownloadSpeed() >= 15360))
        return;
    auto engine = manager.Engine();
    if (!engine || !engine->ConnectionManager())
        return;
    // Copied and then cleared, so the addresses are used once and the next tick stops at the empty
    // test. One that fails to parse or is refused below is thus not tried again. The engine is
    // checked before this, so the list is not used up while connections cannot be made.
    const auto urls = torrent->WebSeedUrls();
    torrent->ClearWebSeedUrls();
    for (const auto& url : urls) {
        const auto uri = Platform::Uri::TryCreate(url);
        if (!uri)
            continue;
        std::shared_ptr<Connections::HttpConnection> connection;
        try {
            connection = std::make_shared<Connections::HttpConnection>(*uri);
        } catch (const std::exception& e) {
            Logger::Log(nullptr, fmt::format("Web seed {0} refused: {1}", url, e.what()));
            continue;
        }
        connection->SetTorrent(torrent);

        // The prefix has 9 characters and the number is padded with zeros to 11, which makes the
        // 20 of a BitTorrent peer id: number 3 gives "-WebSeed-00000000003".
        const int number = webSeedCounter_++;
        const std::string peerId = fmt::format("-WebSeed-{0:0>11}", number);
        auto peer = std::make_shared<Peer>(peerId, *uri, Encryption::EncryptionTypes::All);
        auto id = std::make_shared<PeerId>(peer, manager.shared_from_this());
        // No handshake, bitfield or unchoke message will come from a web server, so the state
        // those would set is filled in by hand: it has all pieces and does not choke us.
        peer->IsSeeder = true;
        if (id->BitField())
            id->BitField()->SetAll(true);
        id->Encryptor = std::make_shared<Encryption::PlainTextEncryption>();
        id->Decryptor = std::make_shared<Encryption::PlainTextEncryption>();
        id->SetIsChoking(false);
        // Set directly and not through SetAmInterestedStatus, which would queue an interested
        // message and make requests before the connection is attached.
        id->SetAmInterested(!manager.Complete());
        // No handshake tells a web seed's queue: it takes what keeps all its
        // ranges busy (the pipeline stays one below what a peer supports),
        // from the start: a pipeline that grew a block at a time would keep
        // one range in flight until the first tick.
        id->SetMaxSupportedPendingRequests(Connections::HttpConnection::MaxQueuedBlocks + 1);
        id->SetMaxPendingRequests(Connections::HttpConnection::MaxQueuedBlocks);
        id->Connection = connection;
        id->SetClientApp(Software(peerId));
        // The starting points for the idle times in CheckInactivePeers and PostTick.
        id->WhenConnected = Clock::now();
        id->LastMessageReceived = Clock::now();
        id->SetSendQueue(engine->ConnectionManager());
        // The peer is complete by now, with connection, queue and codecs, because from here on
        // other code can find it in the list and event handlers can use it.
        manager.Peers().ConnectedPeers.push_back(id);
        manager.RaisePeerConnected(id, Direction::Outgoing);
        engine->ConnectionManager()->StartReceiveLoop(id);
        // A web seed never unchokes us: its first requests are made here.
        manager.PieceManager()->AddPieceRequests(id);
    }
}

// Makes room when the connections are full by closing at most one peer per run. First choice is a
// peer that sent no data and does not interest us, then an interesting one that sent none, then
// the one with the highest idle score. A time of zero or less switches it off.
void Mode::CheckInactivePeers(TorrentManager& manager) {
    const auto& settings = *manager.Settings();
    const auto inactivityTime = settings.InactivityTime.load();
    auto& peers = manager.Peers();
    const int maxConnections = settings.MaxConnections.load();
    if (inactivityTime.count() <= 0 || static_cast<int>(peers.ConnectedPeers.size()) < maxConnections)
        return;

    const auto now = Clock::now();
    const double inactivitySeconds = static_cast<double>(inactivityTime.count()) / 1000.0;
    const std::int64_t retention = settings.InactivityRetentionBytes.load();
    std::shared_ptr<PeerId> choice;
    std::shared_ptr<PeerId> idleInteresting;
    std::shared_ptr<PeerId> bestScored;
    int bestScore = 0;
    for (const auto& id : peers.ConnectedPeers) {
        const std::int64_t data = id->Monitor->DataBytesDownloaded();
        // Nothing received within the allowed time. The search ends at once for a peer we do not
        // want; an interesting one is remembered, the first found, while the search goes on for a
        // better choice.
        if (data == 0 && id->WhenConnected + inactivityTime < now) {
            if (!id->AmInterested()) {
                choice = id;
                break;
            }
            if (!idleInteresting)
                idleInteresting = id;
            continue;
        }
        // Peers that did send data are scored just when no idle one was found so far and enough
        // known peers wait to take the place. A retention of zero turns scoring off, which also
        // keeps the division below from dividing by zero.
        if (idleInteresting || retention <= 0 || data <= 0 ||
            static_cast<int>(peers.AvailablePeers.size()) < maxConnections)
            continue;
        // Data received earns patience, one second per retention amount. With a retention of 1
        // MiB, a peer that gave 100 MiB and has been idle 750 seconds scores 650; at an inactivity
        // time of 600 seconds it may be closed, but at 690 seconds idle its 590 keeps it.
        const auto quotient = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(data / retention, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
        const double idle =
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - id->LastBlockReceived).count()) /
            1000.0;
        // Rounded half to even, the default rounding mode.
        const double rounded = std::nearbyint(idle - quotient);
        // Limited before the cast, since converting a double outside the range of int is
        // undefined.
        const int score = rounded >= std::numeric_limits<int>::max()   ? std::numeric_limits<int>::max()
                          : rounded <= std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                                       : static_cast<int>(rounded);
        // Both comparisons are strict: a score equal to the limit is kept, and of two equal scores
        // the earlier peer in the list is chosen.
        if (score > inactivitySeconds && score > bestScore) {
            bestScore = score;
            bestScored = id;
        }
    }

    auto close = choice ? choice : idleInteresting ? idleInteresting : bestScored;
    if (!close)
        return;
    manager.InactivePeers().Uris.push_back(close->Peer->ConnectionUri);
    if (auto engine = manager.Engine())
        engine->ConnectionManager()->CleanupSocket(close, "Marked as inactive");
}

void Mode::RunChokeReview(TorrentManager& manager) {
    // The constructor normally has set one; this covers a manager whose reviewer is missing by the
    // time a review is due.
    if (!manager.ChokeReviewer()) {
        const auto& settings = *manager.Settings();
        manager.SetChokeReviewer(std::make_shared<ChokeReviewer>(manager.weak_from_this(),
                                                                 settings.ReviewIntervalSeconds.load(),
                                                                 settings.SkipReviewRatePercent.load()));
    }
    // Held here: a review may not replace it, but nothing stops a handler from trying.
    const auto reviewer = manager.ChokeReviewer();
    reviewer->Review();
}

void Mode::PostTick(TorrentManager& manager) {
    const auto now = Clock::now();
    auto engine = manager.Engine();
    const auto peers = manager.Peers().ConnectedPeers;
    for (const auto& id : peers) {
        if (!id->Connection)
            continue;
        // The flag is set before ProcessQueue is called, so a queue that is already being sent is
        // not started a second time.
        if (!id->SendQueue.empty() && !id->ProcessingQueue() && engine && engine->ConnectionManager()) {
            id->SetProcessingQueue(true);
            engine->ConnectionManager()->ProcessQueue(id);
        }
        // The time is moved on when the message is queued, not when it is sent; otherwise each
        // tick until then would queue another keep-alive.
        if (now - std::chrono::seconds(90) > id->LastMessageSent) {
            id->LastMessageSent = now;
            id->Enqueue(std::make_shared<Messages::KeepAliveMessage>());
        }
        if (!engine || !engine->ConnectionManager())
            continue;
        // A peer silent for 60 seconds is dropped if it still owes us blocks, and kept if it owes
        // none, until 180 seconds have passed. The longer limit is tested first so that it gives
        // its own reason.
        if (now - std::chrono::seconds(180) > id->LastMessageReceived)
            engine->ConnectionManager()->CleanupSocket(id, "Inactivity");
        else if (now - std::chrono::seconds(50) > id->LastMessageReceived && id->AmRequestingPiecesCount > 0)
            engine->ConnectionManager()->CleanupSocket(id, "Didn't send pieces");
    }

    // Other states, Metadata among them, get the sending and timeouts above but no periodic
    // announce from here.
    const auto state = State();
    if (state != Common::TorrentState::Seeding && state != Common::TorrentState::Downloading)
        return;
    const auto& tracker = manager.TrackerManager();
    if (!tracker)
        return;
    const auto next = tracker->NextUpdate();
    // Without a planned time nothing is announced. The event None marks a regular update, as
    // opposed to a start, stop or completion.
    if (next && *next < now)
        tracker->Announce(Tracker::TorrentEvent::None);
}

} // namespace Kelvane::Client
