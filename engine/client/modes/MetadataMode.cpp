/*
 * Fetches a torrent's info dictionary from its peers and turns it into a saved torrent file. A
 * handshake that offers metadata fixes the size and creates the buffer and its bit field; then the
 * first missing piece is requested from one peer at a time, and Tick moves on to another peer when
 * the deadline passes. When the last piece is in, the whole is checked against the info hash,
 * written to savePath_ and adopted by the manager, which restarts with it. A failed check clears
 * the bit field and the fetch begins again.
 */
#include "engine/client/modes/MetadataMode.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/messages/ExtendedHandshakeMessage.hpp"
#include "engine/client/messages/ExtensionMessage.hpp"
#include "engine/client/messages/LTMetadata.hpp"
#include "engine/client/modes/StoppedMode.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/Exceptions.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/HashAlgorithm.hpp"
#include "platform/HashAlgorithmFactory.hpp"
#include "platform/LogFailure.hpp"
#include "platform/ThreadPool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace Kelvane::Client {

namespace {

using Messages::LTMetadata;
using Type = LTMetadata::eMessageType;

// Tests both the general extension protocol and the metadata extension, since a peer may have the
// first without the second.
bool OffersMetadata(const PeerId& id) {
    return id.SupportsLTMessages() &&
           Messages::ExtensionMessage::SupportsExtension(id, LTMetadata::Support().Name);
}

// Bencoded strings carry their length in front: "info" becomes "4:info".
void AppendString(std::vector<std::uint8_t>& out, std::string_view text) {
    const std::string prefix = std::to_string(text.size()) + ":";
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), text.begin(), text.end());
}

// Takes the reason from errno, so nothing that may change errno should run between the failed call
// and this one.
[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

} // namespace

MetadataMode::MetadataMode(std::weak_ptr<TorrentManager> manager, std::string savePath)
    : Mode(std::move(manager)), savePath_(std::move(savePath)) {}

void MetadataMode::HandleExtendedHandshakeMessage(
    const std::shared_ptr<PeerId>& id, const std::shared_ptr<Messages::ExtendedHandshakeMessage>& message) {
    Mode::HandleExtendedHandshakeMessage(id, message);
    if (!OffersMetadata(*id))
        return;
    const int size = message->MetadataSize;
    // The size comes from the peer and decides how much is allocated, so it is bounded first.
    if (size <= 0 || size > Messages::ExtendedHandshakeMessage::MaxMetadataSize)
        return;
    if (!received_) {
        metadata_.assign(static_cast<std::size_t>(size), 0);
        // With the extension's 16 KiB blocks, 40000 bytes make 3 pieces, the last one of 7232
        // bytes.
        received_ = std::make_shared<Common::BitField>(LTMetadata::PieceCount(size));
    } else if (size != MetadataSize()) {
        // The first size offered stands: a peer that disagrees (a liar, or a
        // different torrent) cannot throw away what the others delivered.
        return;
    }
    // The first peer to offer is asked at once; later ones wait their turn.
    const auto current = currentId_.lock();
    if (!current || !current->Connection || Clock::now() >= requestTimeout_) {
        currentId_ = id;
        RequestNextPiece(id);
    }
}

void MetadataMode::RequestNextPiece(const std::shared_ptr<PeerId>& id) {
    if (!received_ || !id || !id->Connection)
        return;
    // No record of open requests is kept, just of pieces received, so a piece that timed out is
    // simply found again here.
    const int piece = received_->FirstFalse();
    if (piece < 0)
        return;
    id->Enqueue(std::make_shared<LTMetadata>(*id, Type::Request, piece));
    // The deadline moves only when a request was queued. After the early returns it stays as it
    // was, and once it has passed each tick tries again.
    requestTimeout_ = Clock::now() + RequestTimeout;
}

void MetadataMode::Tick(int counter) {
    Mode::Tick(counter);
    if (!IsCurrentMode() || Clock::now() < requestTimeout_)
        return;
    auto manager = Manager();
    if (!manager)
        return;
    NextPeer(*manager);
    if (auto id = currentId_.lock())
        RequestNextPiece(id);
}

// Goes round the connected peers that offer metadata: with A, B and C, B is followed by C and C by
// A. If the current peer is gone, the first one is taken; if nobody offers, currentId_ becomes
// empty and Tick requests nothing.
void MetadataMode::NextPeer(TorrentManager& manager) {
    const auto current = currentId_.lock();
    std::shared_ptr<PeerId> first;
    std::shared_ptr<PeerId> next;
    bool passedCurrent = false;
    for (const auto& id : manager.Peers().ConnectedPeers) {
        if (!id->Connection || !OffersMetadata(*id))
            continue;
        if (!first)
            first = id;
        // Tested before the comparison below, so that the current peer does not count as its own
        // successor.
        if (passedCurrent) {
            next = id;
            break;
        }
        if (id == current)
            passedCurrent = true;
    }
    currentId_ = next ? next : first;
}

void MetadataMode::HandleLtMetadataMessage(const std::shared_ptr<PeerId>& id,
                                           const std::shared_ptr<LTMetadata>& message) {
    Mode::HandleLtMetadataMessage(id, message);
    switch (message->MessageType) {
    case Type::Request:
        return;
    case Type::Reject:
        // Asked and refused: the next peer gets the request at the next tick.
        if (currentId_.lock() == id)
            requestTimeout_ = Clock::now();
        return;
    case Type::Data:
        break;
    default:
        throw Common::MessageException(
            fmt::format("Invalid messagetype in LTMetadata: {0}", static_cast<int>(message->MessageType)));
    }

    // Pieces may still arrive after the metadata was adopted or could not be written; they must
    // not start the completion again.
    if (finished_)
        return;
    // Without a handshake that gave a size there is no buffer to put the piece into.
    if (!received_)
        throw Common::ProtocolException("Need extention handshake before ut_metadata message.");
    const int piece = message->Piece;
    const int count = received_->Length();
    // The index comes from the peer and is used to compute an offset into the buffer, so it has to
    // be in range before that.
    if (message->TotalSize() != MetadataSize() || piece < 0 || piece >= count)
        throw Common::MessageException(
            fmt::format("ut_metadata piece {0} of {1} bytes does not belong to the {2} "
                        "bytes being fetched",
                        piece, message->TotalSize(), MetadataSize()));
    const std::size_t offset = static_cast<std::size_t>(piece) * LTMetadata::BlockSize;
    // Every piece is a full block except possibly the last: for 40000 bytes, piece 2 starts at
    // 32768 and must carry 7232. The copy below relies on this exact length.
    const std::size_t expected = std::min<std::size_t>(LTMetadata::BlockSize, metadata_.size() - offset);
    if (message->MetadataPiece.size() != expected)
        throw Common::MessageException(fmt::format("ut_metadata piece {0} carries {1} bytes, not {2}", piece,
                                                   message->MetadataPiece.size(), expected));
    std::copy(message->MetadataPiece.begin(), message->MetadataPiece.end(),
              metadata_.begin() + static_cast<std::ptrdiff_t>(offset));
    // A piece that arrives twice overwrites the first copy and leaves the bit set.
    received_->Set(piece, true);

    if (received_->AllTrue()) {
        MetadataComplete();
        if (!IsCurrentMode())
            return;
    }
    // Tested again because MetadataComplete clears the bits when the check fails, and the fetch
    // then restarts with this peer. After a write failure they stay set and nothing is requested.
    if (!received_->AllTrue()) {
        // Whoever delivered becomes the current peer, even if the request had meanwhile gone to
        // another.
        currentId_ = id;
        RequestNextPiece(id);
    }
}

// Has three results: the torrent is adopted and the mode left, the bits are cleared for a new
// fetch, or the write failure is reported and the mode marked finished.
void MetadataMode::MetadataComplete() {
    auto manager = Manager();
    if (!manager)
        return;
    // The info hash is the SHA-1 of the raw bytes of the info dictionary, so the buffer is hashed
    // as received.
    const auto hash = Platform::HashAlgorithmFactory::CreateSHA1()->ComputeHash(metadata_);
    std::shared_ptr<Common::Torrent> torrent;
    std::vector<std::uint8_t> file;
    if (manager->InfoHash().Equals(hash)) {
        file = BuildTorrent(metadata_, *manager);
        // Matching bytes may still not load as a torrent, so the built file is parsed and its info
        // hash compared before anything reaches the disk.
        if (!Common::Torrent::TryLoad(file, torrent) || !torrent ||
            torrent->InfoHash() != manager->InfoHash())
            torrent = nullptr;
    }
    if (!torrent) {
        Logger::Log(nullptr, fmt::format("Metadata of {0} did not check out; fetching it again",
                                         manager->InfoHash().ToHex()));
        // The hash covers the whole dictionary and does not tell which piece was bad, so all of
        // them are fetched again. The buffer keeps its size and is overwritten.
        received_->SetAll(false);
        return;
    }

    try {
        WriteFileAtomically(savePath_, file);
        std::istringstream stream(std::string(file.begin(), file.end()));
        // Loaded again, this time with its path, and after the write, so that a torrent is adopted
        // only if its file was saved.
        torrent = Common::Torrent::Load(stream, savePath_);
    } catch (const std::exception& e) {
        Logger::Log(nullptr,
                    fmt::format("*METADATA EXCEPTION* - Can not write in {0} : {1}", savePath_, e.what()));
        // The error mode follows from the queued error; nothing more is taken meanwhile.
        finished_ = true;
        TorrentManager::SetError(manager, Reason::WriteFailure, std::current_exception());
        return;
    }
    SwitchToRegular(*manager, std::move(torrent));
}

void MetadataMode::SwitchToRegular(TorrentManager& manager, std::shared_ptr<Common::Torrent> torrent) {
    CloseConnections();
    manager.AdoptMetadata(std::move(torrent));
    // Leave this mode before anyone hears of it: a handler may stop the torrent.
    finished_ = true;
    manager.SetMode(std::make_shared<StoppedMode>(manager.weak_from_this()));
    std::weak_ptr<TorrentManager> weak = manager.weak_from_this();
    // Handlers run on a pool thread and not inside this call. The weak pointer keeps a queued
    // event from holding the manager alive.
    Platform::ThreadPool::Instance().PostEvent([weak] {
        if (auto target = weak.lock())
            target->MetadataReceived.Raise();
    });
    try {
        // The metadata is saved and adopted by now, so a failed start is logged and does not reach
        // the message handler as an error of the peer.
        manager.Start();
    } catch (...) {
        Platform::LogCurrentFailure("Starting a torrent after its metadata arrived failed: ");
    }
}

std::vector<std::uint8_t> MetadataMode::BuildTorrent(std::span<const std::uint8_t> info,
                                                     TorrentManager& manager) {
    // Written by hand so the info dictionary's bytes go in exactly as they
    // were hashed; the keys are in byte order, as bencoding wants.
    std::vector<std::uint8_t> out;
    out.reserve(info.size() + 512);
    out.push_back('d');
    const auto& tiers = manager.AnnounceTiers();
    if (tiers.Count() > 0) {
        AppendString(out, "announce-list");
        // A list of lists, one per tier: the tiers (a, b) and (c) give "l", "l" a b "e", "l" c
        // "e", "e".
        out.push_back('l');
        for (const auto& tier : tiers) {
            out.push_back('l');
            for (std::size_t i = 0; i < tier.Count(); ++i)
                AppendString(out, tier.At(i));
            out.push_back('e');
        }
        out.push_back('e');
    }
    if (manager.GetOrCreateMagnetLink().PreserveAnnounceUrlsOrder()) {
        AppendString(out, "comment");
        AppendString(out, "PreserveAnnounceUrlsOrder");
    }
    // This key and info are written in any case; leaving out one of the optional keys above does
    // not disturb the order.
    AppendString(out, "created by");
    AppendString(out, "Halvorn");
    AppendString(out, "info");
    out.insert(out.end(), info.begin(), info.end());
    out.push_back('e');
    return out;
}

// Writes a temporary file beside the target and renames it over the target. A reader finds either
// the old file or the complete new one, and a failure before the rename leaves the old one
// untouched.
void MetadataMode::WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path target(path);
    // A bare file name has no parent path; its folder is the current one. Staying in the target's
    // folder keeps the rename within one file system.
    const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::random_device random;
    const std::string temporary =
        (folder / ("." + target.filename().string() + ".part-" + std::to_string(random()))).string();
    // O_EXCL makes the call fail if the temporary name is already taken, instead of writing into
    // somebody else's file.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        ThrowErrno("cannot create", temporary);
    auto fail = [&](const char* what) {
        // Closing and unlinking may change errno, so the reason for the failure is kept across
        // them.
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = saved;
        ThrowErrno(what, temporary);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked; the loop goes on from where it stopped, and an
        // interrupted call is repeated.
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot write");
        }
        done += static_cast<std::size_t>(written);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0)
        fail("cannot flush");
    // The descriptor must not be closed a second time after a failed close, so this path does not
    // go through fail.
    if (::close(fd) != 0) {
        ::unlink(temporary.c_str());
        ThrowErrno("cannot close", temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        ThrowErrno("cannot rename into", path);
    }
    // The rename itself is made durable with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures here are ignored, because the complete file already stands under its final name.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace Kelvane::Client
