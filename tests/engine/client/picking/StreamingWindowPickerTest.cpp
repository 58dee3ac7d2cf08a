/*
 * Tests which piece ranges a StreamingWindowPicker hands to the picker it wraps, and in what
 * order. A RecordingPicker stands in for the wrapped one and logs the start and end of each call,
 * so the tests compare lists of ranges rather than requests. Peer speed, window size, start index
 * and the files' priorities decide those ranges.
 */
#include "engine/client/picking/StreamingWindowPicker.hpp"

#include "engine/client/rates/ConnectionMonitor.hpp"

#include "tests/engine/client/support/PickerTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace Kelvane::Client {
namespace {

using namespace Kelvane::Testing;
using Common::Priority;

constexpr int Pieces = 100;
using Ranges = std::vector<std::pair<int, int>>;

// A peer that has been receiving at this many bytes per second.
std::shared_ptr<PeerId> PeerAt(int bytesPerSecond) {
    auto peer = MakePeer(Pieces);
    // Time is simulated: the bytes are counted at start and the monitor is ticked as if one second
    // had passed, so the byte count becomes the speed without any waiting.
    const auto start = SpeedMonitor::Clock::now();
    peer->Monitor = std::make_shared<ConnectionMonitor>(1, start);
    peer->Monitor->BytesReceived(bytesPerSecond, TransferType::Data);
    peer->Monitor->Tick(start + std::chrono::seconds(1));
    return peer;
}

class StreamingWindowPickerTest : public testing::Test {
protected:
    // Makes a new picker around the same recorder, so anything the recorder has counted or logged
    // survives a second Build.
    void Build(int windowSize, int startIndex,
               std::vector<std::shared_ptr<Common::TorrentFile>> torrentFiles) {
        files = std::move(torrentFiles);
        picker = std::make_shared<StreamingWindowPicker>(recorder, windowSize, startIndex);
        picker->Initialise(std::make_shared<BitField>(Pieces), files, {});
    }
    Ranges Asked(const std::shared_ptr<PeerId>& peer, int start, int end) {
        // Drops the calls of earlier picks, so the result covers this pick alone. The picker's own
        // return value is ignored.
        recorder->Calls.clear();
        picker->PickPiece(peer, AllOf(Pieces), {}, 1, start, end);
        Ranges ranges;
        for (const auto& call : recorder->Calls)
            ranges.emplace_back(call.Start, call.End);
        return ranges;
    }

    std::shared_ptr<RecordingPicker> recorder = std::make_shared<RecordingPicker>();
    std::vector<std::shared_ptr<Common::TorrentFile>> files;
    std::shared_ptr<StreamingWindowPicker> picker;
};

TEST_F(StreamingWindowPickerTest, FastPeersFetchTheNearestWindows) {
    Build(5, 10, {MakeFile(0, Pieces - 1)});
    // With ratio 4 and size 5, each of the two later windows has 4 * 5 = 20 pieces. The first of
    // them starts at 10 + 5 + 1 = 16 and ends at 35.
    EXPECT_EQ(picker->Ratio(), 4);
    const auto fast = PeerAt(300000);
    const auto slow = PeerAt(100000);
    // s = 10, w = 5, r = 4: windows 10-14, 16-35 and 36-55; piece 15 lies in none.
    EXPECT_EQ(Asked(fast, 0, Pieces), (Ranges{{10, 14}, {16, 35}, {36, 55}, {0, Pieces}}));
    // The slow peer is kept out of the two nearest windows and begins with the third. The whole
    // range comes last for both peers.
    EXPECT_EQ(Asked(slow, 0, Pieces), (Ranges{{36, 55}, {0, Pieces}}));
    // Windows are cut at the end index and skipped when they begin outside the range.
    EXPECT_EQ(Asked(fast, 0, 40), (Ranges{{10, 14}, {16, 35}, {36, 40}, {0, 40}}));
    // Window 10-14 is dropped because it begins before 12, although pieces 12 to 14 lie in the
    // range; 16-35 is cut to 16-20.
    EXPECT_EQ(Asked(fast, 12, 20), (Ranges{{16, 20}, {12, 20}}));
    EXPECT_EQ(Asked(fast, 60, Pieces), (Ranges{{60, Pieces}}));

    // The first window that yields a request ends the pick.
    recorder->Answer = [](const RecordingPicker::Call& call) { return call.Start == 16; };
    // Window 36-55 and the whole range are no longer tried once the call starting at 16 has
    // answered.
    EXPECT_EQ(Asked(fast, 0, Pieces), (Ranges{{10, 14}, {16, 35}}));
}

TEST_F(StreamingWindowPickerTest, TheWindowStartsPastSkippedFilesAtTheFront) {
    // Neighbouring files may share a piece. In the last case the second skipped file ends in piece
    // 19, where the first wanted file begins, so the window starts at 19; the skipped file at the
    // end has no effect.
    struct Case {
        const char* what;
        int startIndex;
        std::vector<std::shared_ptr<Common::TorrentFile>> files;
        int windowStart;
    } cases[] = {
        {"no file skipped", 7, {MakeFile(0, 49), MakeFile(49, Pieces - 1)}, 7},
        {"a negative start", -3, {MakeFile(0, Pieces - 1)}, 0},
        {"two skipped files first",
         0,
         {MakeFile(0, 9, Priority::DoNotDownload), MakeFile(9, 19, Priority::DoNotDownload), MakeFile(19, 59),
          MakeFile(60, Pieces - 1, Priority::DoNotDownload)},
         19},
    };
    for (auto& c : cases) {
        Build(5, c.startIndex, c.files);
        EXPECT_EQ(picker->WindowStart(), c.windowStart) << c.what;
        EXPECT_EQ(recorder->Initialised, 1) << c.what;
        // The recorder is shared by all cases, so its count goes back to zero before the next
        // Build.
        recorder->Initialised = 0;
    }
}

} // namespace
} // namespace Kelvane::Client
