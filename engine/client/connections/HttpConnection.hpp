// A web seed (an HTTP server holding a torrent's files, listed under
// "url-list") made to look like a peer connection: the engine's request
// frames go in through BeginSend and become HTTP range requests for the
// torrent's files; the response bytes come back through BeginReceive framed
// as piece messages. Everything above treats a web seed as a peer that never
// chokes and has every piece; it never receives our other messages (they
// are dropped) and sends none of its own but choke and unchoke.
//
// The ranges go through the process's shared HTTP service (libcurl, driven
// on the I/O pool): no thread per request, at most MaxParallelRequests at
// once per seed. A response counts only when it is 206 with a Content-Range
// matching the bytes asked (a 200 only when the range is the whole file); its
// body is streamed and capped at the bytes asked, so a server that ignores
// Range costs no more memory than the range. A failed range (another status,
// an error, a body cut short, a time-out) is answered with a choke, which
// makes the engine forget every request to this seed; the unchoke follows
// after a back-off that doubles with each failure in a row, and after
// MaxFailures in a row the connection fails and the peer is cleaned up.
//
// A block's frame is handed out only once all its bytes are in, so a choke
// never lands inside a frame; its bytes are copied from the range straight
// into the receiver's buffer. Request frames joined across sends (any
// length, keep-alives skipped) are decoded here; a send completes at once.
//
// Threads: every operation may be called from any thread; state is under one
// mutex, and callbacks run outside it (on the caller's thread when the
// operation completes at once, else on the I/O pool).
#pragma once

#include "engine/client/connections/IConnection.hpp"
#include "platform/HttpService.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Kelvane::Common {
class Torrent;
}

namespace Kelvane::Client::Connections {

class HttpConnection : public IConnection, public std::enable_shared_from_this<HttpConnection> {
public:
    static constexpr std::chrono::seconds ConnectionTimeout{10};
    static constexpr int MaxParallelRequests = 4;
    // The largest range one HTTP request asks for: a pipeline of a few MiB
    // is then fetched over several connections at once.
    static constexpr std::int64_t MaxRangeBytes = 1 << 20;
    static constexpr int MaxFailures = 5;
    // The requests the engine may have out at a web seed: twice what its
    // ranges in flight hold (16 KiB blocks), so the next ranges are asked for
    // while the last ones are still read. That many blocks may wait here.
    static constexpr int MaxQueuedBlocks =
        static_cast<int>(2 * MaxParallelRequests * MaxRangeBytes / (16 * 1024));
    // libcurl's read size for a range: fewer, larger reads and callbacks.
    static constexpr std::size_t ReceiveBufferBytes = 256 * 1024;

    // "http" or "https" (any case), else ArgumentException "Scheme is not http" ("uri").
    explicit HttpConnection(const Platform::Uri& uri);
    ~HttpConnection() override;

    // The torrent whose files the seed holds; set by the creator before the
    // first send.
    void SetTorrent(std::shared_ptr<const Common::Torrent> torrent);

    std::vector<std::uint8_t> AddressBytes() const override { return {0, 0, 0, 0}; }
    bool CanReconnect() const override { return false; }
    bool IsIncoming() const override { return false; }
    std::optional<Platform::IPEndPoint> EndPoint() const override { return std::nullopt; }
    // Completes at once: there is nothing to dial.
    std::shared_ptr<AsyncResult> BeginConnect(AsyncResult::Callback callback, std::any state) override;
    void EndConnect(const std::shared_ptr<AsyncResult>& result) override;
    std::shared_ptr<AsyncResult> BeginReceive(std::span<std::uint8_t> buffer, AsyncResult::Callback callback,
                                              std::any state) override;
    int EndReceive(const std::shared_ptr<AsyncResult>& result) override;
    // Takes the bytes (request frames start ranges; anything else is
    // dropped) and completes at once with their count.
    std::shared_ptr<AsyncResult> BeginSend(std::span<const std::uint8_t> buffer,
                                           AsyncResult::Callback callback, std::any state) override;
    int EndSend(const std::shared_ptr<AsyncResult>& result) override;
    const std::optional<Platform::Uri>& Uri() const override { return uri_; }
    void Dispose() override;

    // The URL of each file of the torrent on a seed at base: a one-file
    // torrent is base itself, or base + name when base ends in "/"; a
    // multi-file torrent's base is a folder ("/" added when missing, the name
    // added when it was there), each file its path below it as the metainfo
    // gives it (a renamed ".url" file keeps its original name there). Every
    // name and path element is percent-encoded.
    static std::vector<std::string> FileUrls(const std::string& base, const Common::Torrent& torrent);
    static std::string PercentEncode(std::string_view element);

    struct Range; // one HTTP range request and the bytes it brought

private:
    struct Block {
        int Piece = 0;
        int Offset = 0;
        int Length = 0;
    };
    class Result;
    // A piece frame's length prefix, id, index and offset.
    static constexpr std::size_t PieceHead = 13;
    using Completion = std::pair<std::shared_ptr<Result>, std::exception_ptr>;

    // All under mutex_.
    void DecodeRequests(std::vector<Block>& out);
    void QueueRanges(const std::vector<Block>& blocks);
    void StartRanges(std::vector<std::shared_ptr<Range>>& toStart);
    void Begin(const std::shared_ptr<Range>& range);
    void OnRangeDone(const std::shared_ptr<Range>& range, Platform::HttpResponse response);
    // Makes the next block the frame being handed out, once all its bytes are in.
    bool StartFrame();
    // Copies what the frame still has to give, up to out's size.
    std::size_t CopyFrame(std::span<std::uint8_t> out);
    void Fail(std::string reason);
    // Completes the pending receive when there is something for it (or it must fail).
    void ServeReceive(std::vector<Completion>& done);
    static void Run(std::vector<Completion>& done);

    std::optional<Platform::Uri> uri_;
    std::shared_ptr<const Common::Torrent> torrent_;
    std::vector<std::string> fileUrls_;
    std::vector<std::int64_t> fileStarts_;

    mutable std::mutex mutex_;
    bool disposed_ = false;
    std::vector<std::uint8_t> joined_;          // request frames cut between sends
    std::deque<Block> blocks_;                  // asked for, not yet framed
    std::deque<std::shared_ptr<Range>> ranges_; // in block order
    int inFlight_ = 0;
    // The piece frame being handed out: its 13 header bytes, then the parts
    // of the ranges that hold its block (held here, so a failure that drops
    // the ranges cannot cut a frame short).
    struct Segment {
        std::shared_ptr<Range> Source;
        std::size_t Offset = 0;
        std::size_t Length = 0;
    };
    struct Frame {
        std::array<std::uint8_t, PieceHead> Head{};
        std::size_t Total = 0;
        std::size_t Sent = 0;
        std::vector<Segment> Segments;
        std::size_t Current = 0;     // the segment being copied
        std::size_t CurrentSent = 0; // of its bytes
    };
    Frame frame_;
    std::vector<std::uint8_t> control_; // choke and unchoke frames waiting for a receive
    std::size_t controlRead_ = 0;
    bool choked_ = false;
    int failures_ = 0;
    std::optional<std::string> fatal_;
    std::uint64_t generation_ = 0;                     // a failure ends every range of earlier ones
    std::vector<Platform::HttpRequestHandle> cancels_; // to cancel once the lock is let go

    std::shared_ptr<Result> receive_;
    std::span<std::uint8_t> receiveBuffer_;
};

} // namespace Kelvane::Client::Connections
