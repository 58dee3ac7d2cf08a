/*
 * Translates between the peer message stream and HTTP range requests. Sent bytes are cut into
 * request frames, whose blocks are queued and merged into per-file ranges; arriving body bytes
 * fill those ranges, and each block is framed in request order once the bytes for it are in.
 * ServeReceive is the one place that fills a receive, so whatever makes bytes, a choke or a
 * failure available calls it. Methods collect completions, cancellations and requests to start
 * while holding the mutex and act on them after releasing it. A generation number tells live
 * ranges from abandoned ones.
 */
#include "engine/client/connections/HttpConnection.hpp"

#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Exceptions.hpp"
#include "platform/LogFailure.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace Kelvane::Client::Connections {

namespace {

constexpr std::uint8_t RequestId = 6;
constexpr std::uint8_t PieceId = 7;
constexpr std::uint8_t ChokeId = 0;
constexpr std::uint8_t UnchokeId = 1;
// A request frame's payload; any frame longer than the largest message we
// send (a bitfield of a huge torrent is the longest) is not ours to decode.
constexpr std::uint32_t RequestLength = 13;
constexpr std::size_t MaxJoinedBytes = 16 * 1024 * 1024;

// Big-endian, as the peer protocol sends its integers: 0, 0, 64, 0 reads as 16384. The bytes are
// widened to unsigned before the shift, since a high byte shifted as an int could overflow.
std::uint32_t ReadUint32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

void WriteUint32(std::uint8_t* at, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        *at++ = static_cast<std::uint8_t>(value >> shift);
}

// Appends where WriteUint32 overwrites in place: this one builds the growing control queue, the
// other fills the fixed frame header.
void PutUint32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "bytes FIRST-LAST/TOTAL" names exactly first..last.
bool ContentRangeMatches(std::string_view value, std::uint64_t first, std::uint64_t last) {
    // Reads one decimal number off the front of value, after any spaces, and moves value past it.
    // It fails on an empty or overflowing number.
    auto take = [&](std::uint64_t& number) {
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (error != std::errc() || end == value.data())
            return false;
        value.remove_prefix(static_cast<std::size_t>(end - value.data()));
        return true;
    };
    if (Lower(value.substr(0, 5)) != "bytes")
        return false;
    value.remove_prefix(5);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (!take(a) || value.empty() || value.front() != '-')
        return false;
    value.remove_prefix(1);
    if (!take(b))
        return false;
    // The total after the slash is not looked at. For a request of 0 to 16383, "bytes
    // 0-16383/50000" matches and "bytes 0-9999/50000" does not.
    return a == first && b == last;
}

} // namespace

// One HTTP range request: a file's bytes [First, Last], and where they stand.
struct HttpConnection::Range {
    std::string Url;
    std::uint64_t First = 0;
    std::uint64_t Last = 0;
    std::int64_t FileLength = 0;
    // Both ends are inclusive, hence the 1: First 0 and Last 16383 make 16384 bytes.
    std::size_t Bytes() const { return static_cast<std::size_t>(Last - First + 1); }

    std::vector<std::uint8_t> Data; // what has arrived, in order
    std::size_t Consumed = 0;       // framed and handed on
    bool Started = false;
    bool Done = false; // every byte is in
    // The connection's generation when the range was queued; once the two differ, the range's
    // callbacks are ignored.
    std::uint64_t Generation = 0;
    Platform::HttpRequestHandle Handle;
};

// One type serves connects, sends and receives. Transferred is written before Complete and read
// after the wait, so it needs no lock of its own.
class HttpConnection::Result : public AsyncResult {
public:
    using AsyncResult::AsyncResult;
    int Transferred = 0;
};

HttpConnection::HttpConnection(const Platform::Uri& uri) {
    // The scheme is lowered before comparing, so "HTTP" is accepted here although the registry
    // looks schemes up by exact case.
    const std::string scheme = Lower(uri.Scheme());
    if (scheme != "http" && scheme != "https")
        throw Platform::ArgumentException("Scheme is not http", "uri");
    uri_ = uri;
}

HttpConnection::~HttpConnection() {
    Dispose();
}

// Builds two tables indexed like the torrent's file list: each file's URL and the position of its
// first byte in the torrent. A null torrent leaves both empty, and QueueRanges then drops
// requests.
void HttpConnection::SetTorrent(std::shared_ptr<const Common::Torrent> torrent) {
    std::lock_guard lock(mutex_);
    torrent_ = std::move(torrent);
    fileUrls_.clear();
    fileStarts_.clear();
    if (!torrent_)
        return;
    fileUrls_ = FileUrls(uri_->ToString(), *torrent_);
    std::int64_t start = 0;
    for (const auto& file : torrent_->Files()) {
        // The running sum before this file is added: lengths 100, 0 and 50 give starts 0, 100 and
        // 100.
        fileStarts_.push_back(start);
        start += file->Length();
    }
}

std::string HttpConnection::PercentEncode(std::string_view element) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : element) {
        // The character functions need an unsigned value, and a negative char would index Hex
        // wrongly. UTF-8 text is encoded byte by byte, so a two-byte letter becomes two escapes.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            // A space becomes %20. A slash is escaped as well, so a path has to be split into its
            // elements before it comes here.
            out.push_back('%');
            out.push_back(Hex[byte >> 4]);
            out.push_back(Hex[byte & 15]);
        }
    }
    return out;
}

std::vector<std::string> HttpConnection::FileUrls(const std::string& base, const Common::Torrent& torrent) {
    const bool slash = !base.empty() && base.back() == '/';
    std::vector<std::string> urls;
    const auto& files = torrent.Files();
    if (files.size() == 1) {
        urls.push_back(slash ? base + PercentEncode(torrent.Name()) : base);
        return urls;
    }
    // The base is used as given and not encoded; just the names added to it are.
    const std::string folder = slash ? base + PercentEncode(torrent.Name()) + "/" : base + "/";
    for (const auto& file : files) {
        std::string url = folder;
        // The server holds the file under the name the metainfo gives, not
        // under the one it was renamed to here.
        std::string_view path = file->OriginalPath();
        bool first = true;
        while (!path.empty()) {
            const auto cut = path.find('/');
            const auto element = path.substr(0, cut);
            // Empty elements are skipped, so doubled or leading slashes leave no trace: "a//b
            // c.txt" becomes "a/b%20c.txt".
            if (!element.empty()) {
                if (!first)
                    url.push_back('/');
                url += PercentEncode(element);
                first = false;
            }
            if (cut == std::string_view::npos)
                break;
            path.remove_prefix(cut + 1);
        }
        urls.push_back(std::move(url));
    }
    return urls;
}

// --- IConnection ---

std::shared_ptr<AsyncResult> HttpConnection::BeginConnect(AsyncResult::Callback callback, std::any state) {
    auto result = std::make_shared<Result>(std::move(callback), std::move(state));
    // The callback runs here, before the caller has the returned result in hand; it must use the
    // one passed to it.
    result->Complete(nullptr);
    return result;
}

void HttpConnection::EndConnect(const std::shared_ptr<AsyncResult>& result) {
    if (!result)
        throw Platform::ArgumentNullException("result");
}

std::shared_ptr<AsyncResult> HttpConnection::BeginSend(std::span<const std::uint8_t> buffer,
                                                       AsyncResult::Callback callback, std::any state) {
    auto result = std::make_shared<Result>(std::move(callback), std::move(state));
    std::vector<Completion> done;
    std::vector<std::shared_ptr<Range>> toStart;
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        if (disposed_) {
            error = std::make_exception_ptr(Platform::ObjectDisposedException("HttpConnection"));
        } else {
            try {
                joined_.insert(joined_.end(), buffer.begin(), buffer.end());
                std::vector<Block> blocks;
                // Runs even while choked, because the stream has to stay aligned on frame
                // boundaries for the requests that follow the unchoke.
                DecodeRequests(blocks);
                // While choked the engine has forgotten its requests, or will
                // when it reads the choke: nothing asked now is answered.
                if (!choked_ && !fatal_)
                    QueueRanges(blocks);
                StartRanges(toStart);
                // The whole buffer counts as sent, including messages that were dropped and a
                // frame still waiting for its remaining bytes.
                result->Transferred = static_cast<int>(buffer.size());
            } catch (...) {
                // A malformed or out-of-range request surfaces as this send's error, rethrown by
                // EndSend, instead of escaping from BeginSend.
                error = std::current_exception();
            }
        }
    }
    // Started after the lock is released, because the request's callbacks take the same mutex.
    for (const auto& range : toStart)
        Begin(range);
    result->Complete(error);
    return result;
}

int HttpConnection::EndSend(const std::shared_ptr<AsyncResult>& result) {
    // The cast turns both a null result and one made by another kind of connection into null, so
    // both are refused alike.
    auto mine = std::dynamic_pointer_cast<Result>(result);
    if (!mine)
        throw Platform::ArgumentNullException("result");
    mine->WaitAndRethrow();
    return mine->Transferred;
}

// Walks the joined bytes frame by frame and removes what it used in one erase at the end. A
// keep-alive followed by a request moves at from 0 to 4 and then to 21; a frame cut short stays
// for the next send.
void HttpConnection::DecodeRequests(std::vector<Block>& out) {
    std::size_t at = 0;
    while (joined_.size() - at >= 4) {
        const std::uint32_t length = ReadUint32(joined_.data() + at);
        if (length == 0) { // keep-alive
            at += 4;
            continue;
        }
        // Subtracting cannot wrap, since the loop guarantees 4 bytes here, whereas adding 4 to a
        // huge length might on a 32-bit size. An incomplete frame waits for more bytes unless its
        // announced length is beyond the cap, which keeps joined_ from growing without bound.
        if (joined_.size() - at - 4 < length) {
            if (length > MaxJoinedBytes)
                throw Platform::InvalidOperationException("A message to a web seed is too long");
            break;
        }
        const std::uint8_t id = joined_[at + 4];
        if (id == RequestId && length == RequestLength) {
            const std::uint8_t* payload = joined_.data() + at + 5;
            Block block;
            // Values above the int range turn negative here and are refused by QueueRanges.
            block.Piece = static_cast<int>(ReadUint32(payload));
            block.Offset = static_cast<int>(ReadUint32(payload + 4));
            block.Length = static_cast<int>(ReadUint32(payload + 8));
            out.push_back(block);
        }
        // Interest, cancels, haves, bitfields: a web seed has no use for them.
        at += 4 + std::size_t{length};
    }
    joined_.erase(joined_.begin(), joined_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Turns each block into one or more file ranges and records the block itself in blocks_. Both
// queues must stay in the same order, because StartFrame takes a block's bytes from the front of
// ranges_ without looking at positions.
void HttpConnection::QueueRanges(const std::vector<Block>& blocks) {
    if (!torrent_ || blocks.empty())
        return;
    const std::int64_t pieceLength = torrent_->PieceLength();
    const std::int64_t size = torrent_->Size();
    const auto& files = torrent_->Files();
    for (const auto& block : blocks) {
        // pieceLength is 64 bits wide, so the product does not overflow in large torrents. Piece 3
        // at offset 16384 with pieces of 262144 bytes starts at 802816.
        const std::int64_t start = block.Piece * pieceLength + block.Offset;
        if (block.Piece < 0 || block.Offset < 0 || block.Length <= 0 || start + block.Length > size)
            throw Platform::ArgumentOutOfRangeException("request");
        blocks_.push_back(block);
        // Continue the last range when this block follows it in the same file.
        std::int64_t position = start;
        std::int64_t left = block.Length;
        while (left > 0) {
            // The last file starting at or before position. With starts 0, 100 and 100, position
            // 99 gives index 0 and position 100 gives index 2, past the empty file.
            auto file =
                std::upper_bound(fileStarts_.begin(), fileStarts_.end(), position) - fileStarts_.begin() - 1;
            // Empty files share their start with the next one: skip to the file holding the byte.
            while (static_cast<std::size_t>(file) + 1 < files.size() &&
                   position - fileStarts_[file] >= files[file]->Length())
                ++file;
            const std::int64_t inFile = position - fileStarts_[file];
            // A block may run over a file's end. With 10000 bytes left in the file, a 16384-byte
            // block takes those first, and the next turn takes 6384 from the start of the
            // following file.
            const std::int64_t take = std::min(left, files[file]->Length() - inFile);
            const auto& url = fileUrls_[file];
            const std::shared_ptr<Range> last = ranges_.empty() ? nullptr : ranges_.back();
            // A started range has its bytes fixed in the request and can't grow. With 16 KiB
            // blocks in sequence, 64 of them fill one range of 1 MiB and the 65th opens another.
            if (last && !last->Started && last->Url == url &&
                last->Last + 1 == static_cast<std::uint64_t>(inFile) &&
                static_cast<std::int64_t>(last->Bytes()) + take <= MaxRangeBytes) {
                last->Last += static_cast<std::uint64_t>(take);
            } else {
                auto range = std::make_shared<Range>();
                range->Url = url;
                range->First = static_cast<std::uint64_t>(inFile);
                // Inclusive, as HTTP byte ranges are: 16384 bytes from 0 end at 16383.
                range->Last = static_cast<std::uint64_t>(inFile + take - 1);
                range->FileLength = files[file]->Length();
                range->Generation = generation_;
                ranges_.push_back(std::move(range));
            }
            position += take;
            left -= take;
        }
    }
}

// Picks waiting ranges from the front, so the bytes needed first are asked for first, until the
// limit is reached. Callers hold the mutex and pass the picked ranges to Begin after releasing it.
void HttpConnection::StartRanges(std::vector<std::shared_ptr<Range>>& toStart) {
    for (const auto& range : ranges_) {
        if (inFlight_ >= MaxParallelRequests)
            break;
        if (range->Started)
            continue;
        range->Started = true;
        range->Data.reserve(range->Bytes());
        // Counted now, not in Begin, so another thread entering between the two can't go over the
        // limit.
        ++inFlight_;
        toStart.push_back(range);
    }
}

// Builds and launches the request for one range. The callbacks hold weak pointers, so a running
// request does not keep a dropped connection alive; the connection must be owned by a shared_ptr,
// or those pointers are empty and the response is ignored.
void HttpConnection::Begin(const std::shared_ptr<Range>& range) {
    Platform::HttpRequest request;
    request.Url = range->Url;
    request.Range = std::make_pair(range->First, range->Last);
    request.MaxBodyBytes = range->Bytes();
    request.ConnectTimeout = std::chrono::milliseconds(ConnectionTimeout);
    request.ResponseTimeout = std::chrono::milliseconds(ConnectionTimeout);
    // Generous for a range of at most 1 MiB; a stalled body ends here.
    request.TotalTimeout = std::chrono::milliseconds(120000);
    request.MaxRedirects = 5;
    request.ReceiveBufferBytes = ReceiveBufferBytes;
    std::weak_ptr<HttpConnection> weak = weak_from_this();
    std::weak_ptr<Range> weakRange = range;
    const std::uint64_t first = range->First;
    const std::uint64_t last = range->Last;
    // A 200 carries the file from its first byte, so it can stand in for the range when that
    // covers everything: 0 to 16383 of a 16384-byte file.
    const bool whole = first == 0 && static_cast<std::int64_t>(last + 1) == range->FileLength;
    request.OnHeaders = [first, last,
                         whole](int status, const std::vector<std::pair<std::string, std::string>>& headers) {
        if (status == 200)
            return whole;
        if (status != 206)
            return false;
        // Names are compared in lower case and the first match decides; a 206 without the header
        // is refused, since its bytes could belong anywhere in the file.
        for (const auto& [name, value] : headers)
            if (name == "content-range")
                return ContentRangeMatches(value, first, last);
        return false;
    };
    request.OnData = [weak, weakRange](std::span<const std::uint8_t> bytes) {
        auto self = weak.lock();
        auto target = weakRange.lock();
        if (!self || !target)
            return false;
        std::vector<Completion> done;
        {
            std::lock_guard lock(self->mutex_);
            // Refuses bytes for a disposed connection or an abandoned range, and a body that would
            // run past the range, which would shift the contents of later blocks.
            if (self->disposed_ || target->Generation != self->generation_ ||
                target->Data.size() + bytes.size() > target->Bytes())
                return false;
            target->Data.insert(target->Data.end(), bytes.begin(), bytes.end());
            // Served on each arrival, so a block can go out as soon as it is complete instead of
            // waiting for its whole range.
            self->ServeReceive(done);
        }
        Run(done);
        return true;
    };
    // Held by the request until it completes; the connection only names it.
    range->Handle = Platform::HttpService::Shared().Begin(
        std::move(request), [weak, weakRange](Platform::HttpResponse response) {
            auto self = weak.lock();
            auto target = weakRange.lock();
            if (self && target)
                self->OnRangeDone(target, std::move(response));
        });
}

// Settles a finished request: marks the range done or fails the seed, then uses the freed slot and
// serves the receive. After a failure the queue is empty, so StartRanges finds nothing and the
// receive gets the choke or the final error.
void HttpConnection::OnRangeDone(const std::shared_ptr<Range>& range, Platform::HttpResponse response) {
    std::vector<Completion> done;
    std::vector<std::shared_ptr<Range>> toStart;
    std::vector<Platform::HttpRequestHandle> cancels;
    {
        std::lock_guard lock(mutex_);
        // Leaves before the decrement on purpose: Fail has already set inFlight_ to 0, and a late
        // completion would push it below zero and allow too many requests.
        if (disposed_ || range->Generation != generation_)
            return;
        --inFlight_;
        // Both tests are needed, because a response can end without an error and still be shorter
        // than the range.
        if (response.Error == Platform::HttpError::None && range->Data.size() == range->Bytes()) {
            range->Done = true;
            // One complete range ends the run of failures, so the back-off starts again at its
            // shortest.
            failures_ = 0;
        } else {
            std::string reason = response.Error != Platform::HttpError::None
                                     ? response.ErrorText
                                     : "the body ended after " + std::to_string(range->Data.size()) + " of " +
                                           std::to_string(range->Bytes()) + " bytes";
            if (response.Status != 0 && response.Status != 206)
                reason = "status " + std::to_string(response.Status) + " (" + reason + ")";
            Fail(range->Url + ": " + reason);
        }
        StartRanges(toStart);
        ServeReceive(done);
        cancels.swap(cancels_);
    }
    // Cancelling may complete a request at once: never under the lock.
    for (const auto& handle : cancels)
        handle.Cancel();
    for (const auto& next : toStart)
        Begin(next);
    Run(done);
}

// Drops all queued work, not just the range that failed, since the choke voids every outstanding
// request. frame_ is left alone and finishes first. Called with the mutex held, so it leaves
// handles in cancels_ for the caller to cancel.
void HttpConnection::Fail(std::string reason) {
    // Every range of this generation is given up; their late bytes are refused.
    ++generation_;
    for (const auto& range : ranges_)
        if (range->Started && !range->Done)
            cancels_.push_back(range->Handle);
    ranges_.clear();
    blocks_.clear();
    inFlight_ = 0;
    // The last failure queues no choke and no timer: with fatal_ set, new requests are ignored and
    // a receive that finds nothing left to deliver fails with this text.
    if (++failures_ >= MaxFailures) {
        fatal_ = "The web seed failed " + std::to_string(failures_) + " times in a row; the last: " + reason;
        return;
    }
    if (!choked_) {
        choked_ = true;
        // A complete 5-byte message: length 1, then the id.
        PutUint32(control_, 1);
        control_.push_back(ChokeId);
    }
    // Failures one to four in a row wait 1, 2, 4 and 8 seconds. The min bounds the shift at 64
    // seconds should MaxFailures be raised.
    const auto backOff = std::chrono::seconds(1LL << std::min(failures_ - 1, 6));
    std::weak_ptr<HttpConnection> weak = weak_from_this();
    // Taken after the increment above, so the timer acts just for this failure; disposing changes
    // the number again and voids it.
    const std::uint64_t generation = generation_;
    MainLoop::EngineLoop().QueueTimeout(backOff, [weak, generation] {
        auto self = weak.lock();
        if (!self)
            return false;
        std::vector<Completion> done;
        {
            std::lock_guard lock(self->mutex_);
            if (self->disposed_ || self->generation_ != generation || !self->choked_)
                return false;
            self->choked_ = false;
            PutUint32(self->control_, 1);
            self->control_.push_back(UnchokeId);
            // A receive may already be waiting with nothing else due to wake it, as requests stay
            // away until the unchoke is read.
            self->ServeReceive(done);
        }
        Run(done);
        return false;
    });
}

bool HttpConnection::StartFrame() {
    if (blocks_.empty())
        return false;
    const Block& block = blocks_.front();
    // Are all its bytes in? Ranges are in block order; a range's bytes count
    // only once the ranges before it are used up.
    std::size_t available = 0;
    // For a 16384-byte block, a finished front range with 6000 bytes left and 10384 in the next
    // are enough. If the front range is unfinished the count stops at 6000, since later bytes
    // can't fill its gap.
    for (const auto& range : ranges_) {
        available += range->Data.size() - range->Consumed;
        if (available >= static_cast<std::size_t>(block.Length) || !range->Done)
            break;
    }
    if (available < static_cast<std::size_t>(block.Length))
        return false;
    // The length covers the id, index and offset (9 bytes) and the block, but not itself: 16384
    // bytes give 16393, and 16397 in Total with the prefix.
    WriteUint32(frame_.Head.data(), static_cast<std::uint32_t>(9 + block.Length));
    frame_.Head[4] = PieceId;
    WriteUint32(frame_.Head.data() + 5, static_cast<std::uint32_t>(block.Piece));
    WriteUint32(frame_.Head.data() + 9, static_cast<std::uint32_t>(block.Offset));
    frame_.Sent = 0;
    frame_.Total = PieceHead + static_cast<std::size_t>(block.Length);
    frame_.Segments.clear();
    std::size_t left = static_cast<std::size_t>(block.Length);
    while (left > 0) {
        auto& range = ranges_.front();
        const std::size_t take = std::min(left, range->Data.size() - range->Consumed);
        // Segments refer to the bytes by offset and share ownership of the range, so it can leave
        // the queue, or receive more data, before they are copied.
        frame_.Segments.push_back({range, range->Consumed, take});
        range->Consumed += take;
        left -= take;
        // An unfinished range stays even when used up, as more may arrive. If it finishes later
        // with nothing left, the next frame takes an empty segment from it and then removes it
        // here.
        if (range->Done && range->Consumed == range->Data.size())
            ranges_.pop_front();
    }
    frame_.Current = 0;
    frame_.CurrentSent = 0;
    // Comes last because block refers to this element.
    blocks_.pop_front();
    return true;
}

// Resumable at any byte: Sent, Current and CurrentSent remember the place, so a 5-byte buffer gets
// the length and id, and the next call goes on with the index.
std::size_t HttpConnection::CopyFrame(std::span<std::uint8_t> out) {
    std::size_t copied = 0;
    while (copied < out.size() && frame_.Sent < frame_.Total) {
        std::size_t take = 0;
        if (frame_.Sent < PieceHead) {
            take = std::min(out.size() - copied, PieceHead - frame_.Sent);
            std::memcpy(out.data() + copied, frame_.Head.data() + frame_.Sent, take);
        } else {
            auto& segment = frame_.Segments[frame_.Current];
            take = std::min(out.size() - copied, segment.Length - frame_.CurrentSent);
            std::memcpy(out.data() + copied,
                        segment.Source->Data.data() + segment.Offset + frame_.CurrentSent, take);
            frame_.CurrentSent += take;
            // Also true at once for an empty segment, which is stepped over without copying.
            if (frame_.CurrentSent == segment.Length) {
                segment.Source = nullptr; // a used-up range lets its bytes go
                ++frame_.Current;
                frame_.CurrentSent = 0;
            }
        }
        frame_.Sent += take;
        copied += take;
    }
    if (frame_.Sent == frame_.Total)
        frame_.Segments.clear();
    return copied;
}

void HttpConnection::ServeReceive(std::vector<Completion>& done) {
    if (!receive_)
        return;
    // The bytes go straight from the ranges into the receiver's buffer: a
    // frame begun is finished first, then a choke or unchoke waiting, then
    // the next blocks whose bytes are all in.
    const std::span<std::uint8_t> out = receiveBuffer_;
    // One receive may gather several frames, or part of one. It completes with whatever is ready
    // rather than waiting for a full buffer.
    std::size_t count = 0;
    while (count < out.size()) {
        if (frame_.Sent < frame_.Total) {
            // A begun frame comes before control bytes, because a choke put inside it would be
            // read as block data.
            count += CopyFrame(out.subspan(count));
        } else if (control_.size() > controlRead_) {
            const std::size_t take = std::min(out.size() - count, control_.size() - controlRead_);
            std::memcpy(out.data() + count, control_.data() + controlRead_, take);
            controlRead_ += take;
            count += take;
            // The queue is reset once it is fully read; until then new messages can be appended
            // behind the unread part.
            if (controlRead_ == control_.size()) {
                control_.clear();
                controlRead_ = 0;
            }
        } else if (!StartFrame()) {
            break;
        }
    }
    // With nothing to give, the receive stays pending for a later call. The fatal error waits
    // until this point, so bytes already framed are delivered before it.
    if (count == 0) {
        if (fatal_) {
            done.emplace_back(std::move(receive_), std::make_exception_ptr(std::runtime_error(*fatal_)));
            receive_ = nullptr;
        }
        return;
    }
    receive_->Transferred = static_cast<int>(count);
    done.emplace_back(std::move(receive_), nullptr);
    // Cleared before the callback runs, so that the callback can begin the next receive.
    receive_ = nullptr;
    receiveBuffer_ = {};
}

// Call it with the mutex released: callbacks commonly begin another operation, which locks it
// again.
void HttpConnection::Run(std::vector<Completion>& done) {
    for (auto& [result, error] : done)
        result->Complete(error);
    done.clear();
}

std::shared_ptr<AsyncResult> HttpConnection::BeginReceive(std::span<std::uint8_t> buffer,
                                                          AsyncResult::Callback callback, std::any state) {
    auto result = std::make_shared<Result>(std::move(callback), std::move(state));
    std::vector<Completion> done;
    {
        std::lock_guard lock(mutex_);
        if (disposed_) {
            done.emplace_back(result,
                              std::make_exception_ptr(Platform::ObjectDisposedException("HttpConnection")));
        } else if (receive_) {
            // Thrown directly to the caller, not stored in the new result, whose callback is not
            // run; the receive already pending is unaffected.
            throw Platform::InvalidOperationException("Cannot call BeginReceive twice");
        } else {
            receive_ = result;
            // Only a view is kept, so the caller's memory must stay valid until the receive
            // completes.
            receiveBuffer_ = buffer;
            ServeReceive(done);
        }
    }
    Run(done);
    return result;
}

int HttpConnection::EndReceive(const std::shared_ptr<AsyncResult>& result) {
    auto mine = std::dynamic_pointer_cast<Result>(result);
    if (!mine)
        throw Platform::ArgumentNullException("result");
    mine->WaitAndRethrow();
    return mine->Transferred;
}

// Ends the connection once; later calls return early, including the destructor's. Requests under
// way are cancelled and a pending receive completes with ObjectDisposedException, both after the
// lock is released.
void HttpConnection::Dispose() {
    std::vector<Completion> done;
    std::vector<Platform::HttpRequestHandle> cancel;
    {
        std::lock_guard lock(mutex_);
        if (disposed_)
            return;
        disposed_ = true;
        // Makes the unchoke timer and the callbacks of existing ranges stale, in addition to the
        // disposed_ test.
        ++generation_;
        for (const auto& range : ranges_)
            if (range->Started && !range->Done)
                cancel.push_back(range->Handle);
        ranges_.clear();
        blocks_.clear();
        // Drops a half-delivered frame, and with it the last hold its segments had on range data.
        frame_ = Frame();
        if (receive_) {
            done.emplace_back(std::move(receive_),
                              std::make_exception_ptr(Platform::ObjectDisposedException("HttpConnection")));
            receive_ = nullptr;
        }
    }
    for (const auto& handle : cancel)
        handle.Cancel();
    Run(done);
}

} // namespace Kelvane::Client::Connections
