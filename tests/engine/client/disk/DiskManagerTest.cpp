/*
 * Runs a DiskManager against real files in a scratch folder and checks its writes, reads, piece
 * hashes, limits and disposal. The fixture's Write, Read and Hash turn callback requests into
 * futures, and Await puts a bound on each wait. File contents follow a pattern computed from the
 * offset in the torrent, so the expected bytes of a range can be rebuilt without keeping a copy.
 * Disk errors reach the fixture by a separate callback that fills failures, which tests check
 * beside the results. Hash callbacks run on the engine loop, so some tests read what those
 * callbacks collected by queueing a job there.
 */
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/rates/RateLimiter.hpp"
#include "engine/client/runtime/BufferManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/ExceptionExtensions.hpp"
#include "platform/Exceptions.hpp"
#include "platform/HashAlgorithmFactory.hpp"
#include "tests/engine/client/support/DiskTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kelvane::Client::BufferManager;
using Kelvane::Client::DiskManager;
using Kelvane::Client::DiskWriter;
using Kelvane::Client::MainLoop;
using Kelvane::Client::PooledBuffer;
using Kelvane::Client::Reason;
using Kelvane::Common::Torrent;
using Kelvane::Testing::FileSpec;
using Kelvane::Testing::MakeTorrent;
using Kelvane::Testing::Pattern;
using Kelvane::Testing::ReadFile;
using Kelvane::Testing::ScratchFolder;
using Kelvane::Testing::WritePattern;
namespace fs = std::filesystem;
using PieceHash = DiskManager::PieceHash;

// Bounds a wait for something that should happen; it is no measure of how fast the disk must be.
constexpr auto Limit = std::chrono::seconds(20);

// Throws on a timeout, so a lost callback fails the test and does not hang it. It takes a
// reference, so callers name the future first, and a std::future gives up its value just once.
template <typename T> T Await(std::future<T>& future) {
    if (future.wait_for(Limit) != std::future_status::ready)
        throw std::runtime_error("the disk manager did not complete the request in time");
    return future.get();
}

// Computes the expected hash straight from bytes, for a test that doesn't compare with the hash
// stored in the torrent.
PieceHash Sha1Of(const std::vector<std::uint8_t>& bytes) {
    PieceHash digest{};
    Kelvane::Platform::HashAlgorithmFactory::CreateSHA1()->ComputeHash(bytes, digest);
    return digest;
}

// Copies the stored bytes into the fixed-size type that hash callbacks deliver, so the two can be
// compared directly.
PieceHash StoredHash(const Torrent& torrent, int index) {
    PieceHash digest{};
    const auto stored = torrent.Pieces().ReadHash(index);
    std::copy(stored.begin(), stored.end(), digest.begin());
    return digest;
}

// A limit so low that any request of 4 KiB or more is refused until a refill.
void Throttle(Kelvane::Client::RateLimiter& limiter) {
    limiter.UpdateChunks(1, 1 << 30);
}

class DiskManagerTest : public ::testing::Test {
protected:
    struct Failure {
        Reason reason;
        std::string what;
    };

    void SetUp() override {
        writer = std::make_shared<DiskWriter>();
        // The empty weak pointer means that the manager runs here without an engine behind it.
        disk = std::make_shared<DiskManager>(
            std::weak_ptr<Kelvane::Client::ClientEngine>(), writer,
            [this](const DiskManager::Target&, Reason reason, std::exception_ptr failure) {
                // Locked because failures can be reported while the test thread is reading the
                // list.
                std::lock_guard lock(failuresLock);
                failures.push_back({reason, Kelvane::Platform::ExceptionExtensions::GetMessage(failure)});
            });
    }
    // The failure callback captures the fixture, and failures and failuresLock are destroyed
    // before disk because they are declared after it. The manager is therefore disposed while they
    // still exist.
    void TearDown() override { disk->Dispose(); }

    DiskManager::Target TargetOf(const std::shared_ptr<Torrent>& torrent) {
        return DiskManager::Target(torrent, folder.Path().string());
    }

    std::vector<Failure> Failures() {
        std::lock_guard lock(failuresLock);
        return failures;
    }

    // Asks for at least one byte, so empty data still gets a buffer. The bytes are copied, so the
    // caller's vector may go before the write is carried out.
    PooledBuffer BufferWith(const std::vector<std::uint8_t>& bytes) {
        auto buffer = buffers->GetBuffer(std::max<std::size_t>(bytes.size(), 1));
        std::copy(bytes.begin(), bytes.end(), buffer.Data());
        return buffer;
    }

    // The flag tells that the request completed, not that its bytes reached the disk: a write
    // refused for its path also gives true, and its error shows up in Failures().
    std::future<bool> Write(const DiskManager::Target& target, std::int64_t offset,
                            const std::vector<std::uint8_t>& bytes) {
        // Shared, because the callback may run after this function has returned and a promise
        // itself can't be copied.
        auto done = std::make_shared<std::promise<bool>>();
        disk->QueueWrite(target, offset, BufferWith(bytes), static_cast<int>(bytes.size()),
                         [done](bool ok) { done->set_value(ok); });
        return done->get_future();
    }

    // The torrent's bytes from offset in blocks of 16 KiB, as peers deliver them.
    void WriteBlocks(const DiskManager::Target& target, std::int64_t offset, std::int64_t count) {
        // All blocks are queued before the first is awaited, so several writes can be pending
        // together.
        std::vector<std::future<bool>> pending;
        for (std::int64_t at = offset; at < offset + count; at += 16384) {
            // The last block is cut to what is left: a count of 11,696 makes one short block, and
            // 98,304 makes six full ones.
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(16384, offset + count - at));
            pending.push_back(Write(target, at, Pattern(at, n)));
        }
        // A failed ASSERT leaves this helper but not the test that called it.
        for (auto& done : pending)
            ASSERT_TRUE(Await(done));
    }

    std::future<std::pair<bool, std::vector<std::uint8_t>>> Read(const DiskManager::Target& target,
                                                                 std::int64_t offset, int count) {
        auto done = std::make_shared<std::promise<std::pair<bool, std::vector<std::uint8_t>>>>();
        disk->QueueRead(target, offset, buffers->GetBuffer(static_cast<std::size_t>(std::max(count, 1))),
                        count, [done, count](bool ok, PooledBuffer buffer) {
                            // The bytes are copied out whether or not the read succeeded, so after
                            // a failure just the flag has meaning. count must not be negative
                            // here, since it is converted to a size.
                            const auto bytes = buffer.First(static_cast<std::size_t>(count));
                            done->set_value({ok, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
                        });
        return done->get_future();
    }

    // An empty optional means that no hash could be made, for example for missing data or an index
    // outside the torrent.
    std::future<std::optional<PieceHash>> Hash(const DiskManager::Target& target, int piece) {
        auto done = std::make_shared<std::promise<std::optional<PieceHash>>>();
        disk->BeginGetHash(target, piece, [done](std::optional<PieceHash> hash) {
            // Checked in each hash request made through this helper: results have to arrive on the
            // engine loop, whichever thread asked.
            EXPECT_TRUE(MainLoop::EngineLoop().IsInLoop());
            done->set_value(hash);
        });
        return done->get_future();
    }

    std::optional<PieceHash> HashNow(const DiskManager::Target& target, int piece) {
        auto result = Hash(target, piece);
        return Await(result);
    }

    // Declared first and so destroyed last, after the manager and the writer that work on files in
    // it.
    ScratchFolder folder;
    std::shared_ptr<BufferManager> buffers = BufferManager::Create();
    std::shared_ptr<DiskWriter> writer;
    std::shared_ptr<DiskManager> disk;
    std::mutex failuresLock;
    std::vector<Failure> failures;
};

TEST_F(DiskManagerTest, HashesCompleteShortPartialAndCorruptedPieces) {
    // Four pieces of 32 KiB over three files; the last piece is 11,696 bytes.
    const auto torrent =
        MakeTorrent({{"a", 40000}, {"empty", 0}, {"c/d", 70000}}, 32768, folder.Path().string());
    const auto target = TargetOf(torrent);
    ASSERT_EQ(torrent->Pieces().Count(), 4);

    // 98,304 is three pieces of 32,768 bytes. Piece 1 covers 32,768 to 65,535 and so crosses from
    // file a into c/d at 40,000.
    WriteBlocks(target, 0, 98304); // all but the last piece
    EXPECT_EQ(HashNow(target, 0), StoredHash(*torrent, 0));
    EXPECT_EQ(HashNow(target, 2), StoredHash(*torrent, 2));
    // Data that is not there yet gives no hash, but it is no disk error either: Failures() has to
    // stay empty to the end of this test.
    EXPECT_EQ(HashNow(target, 3), std::nullopt) << "the data is not on disk yet";

    WriteBlocks(target, 98304, 110000 - 98304);
    EXPECT_EQ(HashNow(target, 3), StoredHash(*torrent, 3)) << "hashed over its real length";

    {
        // Opening for both reading and writing keeps the existing contents. The enclosing block
        // closes the stream, so the changed byte has left its buffer before the hashes below are
        // asked for.
        std::fstream file(folder / "c/d", std::ios::binary | std::ios::in | std::ios::out);
        // c/d starts at torrent offset 40,000, so its byte 1000 is offset 41,000.
        file.seekp(1000); // inside piece 1
        // The complement differs from the right byte whatever that byte is.
        file.put(static_cast<char>(~Kelvane::Testing::PatternByte(41000)));
    }
    // The first hash of a piece written here comes from its writes; asked
    // again, the piece is read from disk, and the damage shows.
    EXPECT_EQ(HashNow(target, 1), StoredHash(*torrent, 1));
    // The same request as the one before, with a different answer: the first call used up the hash
    // gathered from the writes.
    const auto corrupted = HashNow(target, 1);
    ASSERT_TRUE(corrupted.has_value());
    EXPECT_NE(*corrupted, StoredHash(*torrent, 1));

    // With four pieces the indexes run from 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(HashNow(target, 4), std::nullopt) << "no such piece";
    EXPECT_EQ(HashNow(target, -1), std::nullopt);
    EXPECT_TRUE(Failures().empty());
    EXPECT_EQ(ReadFile(folder / "a"), Pattern(0, 40000));
    // No byte of the torrent falls into this file, yet it has to be created along with the others.
    EXPECT_TRUE(fs::exists(folder / "empty"));
}

TEST_F(DiskManagerTest, APieceHashFollowsItsBlocksInAnyOrderAndReadsBackWhatItMissed) {
    // Four pieces of four blocks. Peers answer out of order, write a block
    // twice, or the data comes partly from elsewhere (here: straight into the
    // file); every hash must still be the piece's.
    constexpr int Block = 16384;
    const auto torrent = MakeTorrent({{"f", 16 * Block}}, 4 * Block, folder.Path().string());
    const auto target = TargetOf(torrent);
    // Gives the torrent offset of a block: block(2, 1) is block 9, at 147,456.
    const auto block = [&](int piece, int index) { return std::int64_t{piece * 4 + index} * Block; };
    // Waits for each write before the next, so the blocks arrive in exactly the order given.
    const auto write = [&](std::int64_t at, std::vector<std::uint8_t> bytes) {
        auto done = Write(target, at, bytes);
        ASSERT_TRUE(Await(done));
    };
    // Goes around the manager, which therefore never sees these bytes pass and has to read them
    // back for the hash.
    const auto writeDirect = [&](std::int64_t at) {
        std::fstream file(folder / "f", std::ios::binary | std::ios::in | std::ios::out);
        ASSERT_TRUE(file.is_open());
        file.seekp(at);
        const auto bytes = Pattern(at, Block);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write(block(0, 0), Pattern(block(0, 0), Block)); // creates the file for the direct writes
    // Piece 0 gets its blocks in the order 0, 3, 1, 2, so block 3 comes before its turn and blocks
    // 1 and 2 fill the gap later.
    for (int i : {3, 1, 2})
        write(block(0, i), Pattern(block(0, i), Block));
    // Piece 1 gets its first half through the manager and its second half directly, so a hash
    // built from the writes stops halfway.
    for (int i : {0, 1})
        write(block(1, i), Pattern(block(1, i), Block));
    writeDirect(block(1, 2));
    writeDirect(block(1, 3));
    // Block 1 of piece 2 is written before block 0 and then again with other bytes; the hash has
    // to match the later contents.
    write(block(2, 1), std::vector<std::uint8_t>(Block, 0x5a)); // wrong, then right
    for (int i : {0, 1, 2, 3})
        write(block(2, i), Pattern(block(2, i), Block));
    // In piece 3 the missing block is the first one, so the writes give no start from which to
    // hash onwards.
    writeDirect(block(3, 0));
    for (int i : {1, 2, 3})
        write(block(3, i), Pattern(block(3, i), Block));

    for (int piece = 0; piece < 4; ++piece)
        EXPECT_EQ(HashNow(target, piece), StoredHash(*torrent, piece)) << "piece " << piece;
    EXPECT_TRUE(Failures().empty());
}

TEST_F(DiskManagerTest, AHashCheckDeliversEveryPieceInOrderUntilTheCallbackRefuses) {
    const auto torrent = MakeTorrent({{"x", 300000}, {"y", 100000}}, 16384, folder.Path().string());
    const auto target = TargetOf(torrent);
    // Puts the data on disk without the manager, so the check has to read all of it. 400,000 bytes
    // make 25 pieces of 16,384, the last one short.
    WritePattern(*torrent, 0, 400000);
    const int pieces = torrent->Pieces().Count();

    std::mutex lock;
    std::vector<int> order;
    int passed = 0;
    std::promise<void> finished;
    disk->BeginGetHashes(target, 0, pieces, [&](int index, std::optional<PieceHash> hash) {
        std::lock_guard guard(lock);
        order.push_back(index);
        // An empty optional never equals a hash, so a piece that could not be read doesn't count
        // as passed.
        passed += hash == StoredHash(*torrent, index) ? 1 : 0;
        // Fulfilled by the last index. The callback refers to locals of this test, so the test
        // waits for it before going on.
        if (index == pieces - 1)
            finished.set_value();
        return true;
    });
    auto all = finished.get_future();
    ASSERT_EQ(all.wait_for(Limit), std::future_status::ready);
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(passed, pieces);
        for (int i = 0; i < pieces; ++i)
            ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    }

    std::vector<int> delivered;
    disk->BeginGetHashes(target, 0, pieces, [&](int index, std::optional<PieceHash>) {
        delivered.push_back(index); // engine loop only: no lock needed
        // True for pieces 0 and 1 and false for 2, which is itself still delivered; hence three
        // results are expected.
        return index < 2;
    });
    // A later request's result arrives after any result of the check that could still be delivered.
    while (true) {
        auto probe = Hash(target, 0);
        Await(probe);
        // Reads the size on the engine loop, where the callback changes the vector, so the two
        // can't overlap.
        const auto seen = MainLoop::EngineLoop().QueueWaitJob([&] { return delivered.size(); });
        if (seen >= 3)
            break;
    }
    // Leaves time for a fourth result to turn up, should the refusal not have stopped the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(MainLoop::EngineLoop().QueueWaitJob([&] { return delivered; }), (std::vector<int>{0, 1, 2}));
}

TEST_F(DiskManagerTest, AFileOutsideTheSaveFolderIsNeverOpened) {
    const auto torrent = MakeTorrent({{"inside", 20000}, {"evil", 20000}}, 16384, folder.Path().string());
    const auto outside = folder.Path().string() + "-outside";
    // The path begins with the save folder's own text and leaves it through "..", so comparing
    // prefixes alone would accept it. Its real place is a sibling folder.
    torrent->Files()[1]->SetFullPath(folder.Path().string() + "/../" + fs::path(outside).filename().string() +
                                     "/evil");
    const auto target = TargetOf(torrent);

    // Covers offsets 10,000 to 26,383: the first 10,000 bytes belong to the first file and the
    // rest to the one outside. The whole request has to be refused, not just its second part.
    auto crossing = Write(target, 10000, Pattern(10000, 16384));
    EXPECT_TRUE(Await(crossing)) << "the write completes, failed";
    auto read = Read(target, 19000, 2000);
    EXPECT_FALSE(Await(read).first);
    // Piece 1 covers 16,384 to 32,767 and so needs the second file from 20,000 on.
    EXPECT_EQ(HashNow(target, 1), std::nullopt);
    EXPECT_FALSE(disk->CheckAnyFilesExist(target));

    const auto seen = Failures();
    // One failure from the write and one each from the read, the hash and the existence check, in
    // that order.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].reason, Reason::WriteFailure);
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].reason, Reason::ReadFailure);
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(folder / "inside")) << "nothing of a refused request is written";

    // The part of the torrent inside the folder still works.
    auto fine = Write(target, 0, Pattern(0, 16384));
    EXPECT_TRUE(Await(fine));
    EXPECT_EQ(HashNow(target, 0), StoredHash(*torrent, 0)) << "piece 0 lies wholly in the first file";
    // Still four: requests that stay inside the first file add no failure.
    EXPECT_EQ(Failures().size(), 4u);
}

TEST_F(DiskManagerTest, ReadsOutsideTheTorrentAreRefusedWithoutBlamingIt) {
    const auto torrent = MakeTorrent({{"f", 50000}}, 16384, folder.Path().string());
    const auto target = TargetOf(torrent);
    WritePattern(*torrent, 0, 50000);

    struct Bad {
        std::int64_t offset;
        int count;
    };
    // A negative start, a range ending 10 bytes past the end, an empty range starting past the
    // end, and a start so large that adding the count overflows 64 bits. A check that simply added
    // the two could wrap to a negative end and let the last one through.
    for (const auto& bad : {Bad{-1, 10}, Bad{49990, 20}, Bad{50001, 0}, Bad{INT64_MAX - 3, 16}}) {
        auto result = Read(target, bad.offset, bad.count);
        EXPECT_FALSE(Await(result).first) << bad.offset;
    }
    // Ends exactly at 50,000, the last range of this length that is allowed.
    auto good = Read(target, 49990, 10);
    EXPECT_EQ(Await(good), std::make_pair(true, Pattern(49990, 10)));
    // A refused range is the caller's mistake, so it must not be reported as a failure of this
    // torrent.
    EXPECT_TRUE(Failures().empty());

    // A count that doesn't fit the buffer is thrown from the call itself; no callback is needed,
    // so null will do.
    EXPECT_THROW(disk->QueueRead(target, 0, buffers->GetBuffer(100), 300, nullptr),
                 Kelvane::Platform::ArgumentOutOfRangeException);
    // The target has no torrent either, but the negative count is judged first and throws. With a
    // valid count, as below, the missing torrent just gives a failed read.
    EXPECT_THROW(disk->QueueRead(DiskManager::Target(nullptr), 0, buffers->GetBuffer(100), -1, nullptr),
                 Kelvane::Platform::ArgumentOutOfRangeException);
    auto noMetadata = Read(DiskManager::Target(nullptr), 0, 10);
    EXPECT_FALSE(Await(noMetadata).first);

    // Ranges read together into the caller's memory: a bad one fails alone.
    std::vector<std::uint8_t> memory(100 + 20 + 10 + 16, 0xee);
    const std::span<std::uint8_t> into(memory);
    auto done = std::make_shared<std::promise<std::vector<bool>>>();
    disk->QueueReads(target,
                     {{0, into.subspan(0, 100)},
                      {49990, into.subspan(100, 20)},
                      {49990, into.subspan(120, 10)},
                      {-1, into.subspan(130, 16)}},
                     [done](std::vector<bool> ok) { done->set_value(std::move(ok)); });
    auto ranges = done->get_future();
    // One flag per range, in the order given; the second range runs past the end and the fourth
    // starts before 0.
    EXPECT_EQ(Await(ranges), (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(std::vector<std::uint8_t>(memory.begin(), memory.begin() + 100), Pattern(0, 100));
    EXPECT_EQ(std::vector<std::uint8_t>(memory.begin() + 120, memory.begin() + 130), Pattern(49990, 10));
    EXPECT_TRUE(Failures().empty());
}

TEST_F(DiskManagerTest, OffsetsBeyond4GiBReachTheirPlace) {
    constexpr std::int64_t big = 5LL << 30;
    constexpr int pieceLength = 1 << 18;
    const auto torrent =
        MakeTorrent({{"big", big}, {"tail", 1000}}, pieceLength, folder.Path().string(), false);
    const auto target = TargetOf(torrent);
    // 5 GiB is 20,480 pieces of 256 KiB, so this is piece 20,477, starting at 5,367,922,688 and
    // beyond what 32 bits can hold.
    const int piece = static_cast<int>((big - 3 * pieceLength) / pieceLength);
    // Widened before the multiplication, because the product doesn't fit in an int.
    const std::int64_t start = std::int64_t{piece} * pieceLength;

    WriteBlocks(target, start, pieceLength);
    auto read = Read(target, start + 5000, 16384);
    EXPECT_EQ(Await(read), std::make_pair(true, Pattern(start + 5000, 16384)));
    // The expected hash is worked out from the pattern, not taken from the torrent.
    EXPECT_EQ(HashNow(target, piece), Sha1Of(Pattern(start, pieceLength)));
    // The file ends where the written piece ends. An offset cut to 32 bits would have put the
    // piece near 1 GiB and left a much smaller file.
    EXPECT_EQ(fs::file_size(folder / "big"), static_cast<std::uintmax_t>(start + pieceLength));
    EXPECT_TRUE(Failures().empty());
}

TEST_F(DiskManagerTest, ARefusedWriteWaitsWhileReadsGoOnAndIsWrittenBeforeTheFilesClose) {
    const auto torrent = MakeTorrent({{"f", 100000}}, 16384, folder.Path().string());
    const auto target = TargetOf(torrent);
    WritePattern(*torrent, 0, 50000);
    Throttle(*disk->WriteLimiter());

    // 16 KiB is more than the throttled limiter grants, and nothing refills it in this test, so
    // the write stays queued.
    auto waiting = Write(target, 60000, Pattern(60000, 16384));
    auto read = Read(target, 100, 16384);
    EXPECT_EQ(Await(read), std::make_pair(true, Pattern(100, 16384))) << "reads pass a refused write";
    // A wait of zero polls: the write queued before the read must still be pending after the read
    // has finished.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(disk->QueuedWrites(), 1u);

    // Closing has to carry out the waiting write first, although the limiter still refuses it;
    // otherwise its data would be lost or the file opened again.
    auto closed = disk->CloseFileStreams(target);
    ASSERT_TRUE(closed.WaitFor(Limit));
    EXPECT_TRUE(Await(waiting));
    EXPECT_EQ(disk->QueuedWrites(), 0u);
    EXPECT_EQ(writer->Streams().Count(), 0u);
    const auto bytes = ReadFile(folder / "f");
    // 60,000 + 16,384: the file reaches to the end of the late write, not to its full length of
    // 100,000.
    ASSERT_EQ(bytes.size(), 76384u);
    EXPECT_TRUE(std::equal(bytes.begin() + 60000, bytes.end(), Pattern(60000, 16384).begin()));

    auto more = Write(target, 0, Pattern(0, 1000));
    EXPECT_TRUE(Await(more)) << "a request under 2 KiB asks the limiter for nothing";
    EXPECT_TRUE(disk->SyncFiles(target));
    EXPECT_TRUE(Failures().empty());
}

TEST_F(DiskManagerTest, AHashCheckUnderALowReadLimitGoesOnPartByPart) {
    // 64 KiB pieces ask for more than a 16 KiB/s limit ever grants at once.
    const auto torrent = MakeTorrent({{"f", 4 * 65536}}, 65536, folder.Path().string());
    const auto target = TargetOf(torrent);
    WritePattern(*torrent, 0, 4 * 65536);
    // A reference to the manager's own limiter, so a refill here acts directly on the held-up
    // hash.
    auto& limiter = *disk->ReadLimiter();
    limiter.UpdateChunks(16384, 0);

    // Shared counters, not locals, because the callback may still run after the test has given up
    // at its deadline.
    auto passed = std::make_shared<std::atomic<int>>(0);
    auto seen = std::make_shared<std::atomic<int>>(0);
    disk->BeginGetHashes(target, 0, 4, [torrent, passed, seen](int index, std::optional<PieceHash> hash) {
        *passed += hash == StoredHash(*torrent, index) ? 1 : 0;
        // Raised after passed, so once seen reaches 4 the other count is final.
        ++*seen;
        return true;
    });
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (seen->load() < 4 && std::chrono::steady_clock::now() < deadline) {
        // What the engine's tick does, faster: a refill, then a write that
        // asks for nothing and so starts a drain (a read would queue behind
        // the held-up hash).
        limiter.UpdateChunks(16384, 0);
        // Writes the byte that is already there, so the hash of piece 0 is not disturbed.
        auto nudge = Write(target, 0, Pattern(0, 1));
        ASSERT_TRUE(Await(nudge));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen->load(), 4);
    EXPECT_EQ(passed->load(), 4);
}

TEST_F(DiskManagerTest, DisposalCompletesEveryQueuedRequest) {
    const auto torrent = MakeTorrent({{"f", 100000}}, 16384, folder.Path().string());
    const auto target = TargetOf(torrent);
    WritePattern(*torrent, 0, 50000);
    // Both limiters refuse large requests, so what is queued below is still waiting when Dispose
    // is called.
    Throttle(*disk->WriteLimiter());
    Throttle(*disk->ReadLimiter());

    auto write1 = Write(target, 50000, Pattern(50000, 16384));
    auto write2 = Write(target, 66384, Pattern(66384, 16384));
    auto read = Read(target, 0, 16384);
    auto hash = Hash(target, 0);
    std::mutex lock;
    std::vector<std::pair<int, bool>> checked;
    // Starts at piece 1 and asks for three, so the results expected are for pieces 1, 2 and 3.
    disk->BeginGetHashes(target, 1, 3, [&](int index, std::optional<PieceHash> result) {
        std::lock_guard guard(lock);
        checked.emplace_back(index, result.has_value());
        return true;
    });
    // Gives the manager time to try the requests, so that finding them pending shows that they
    // were refused and not merely untouched.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(disk->QueuedWrites(), 2u);

    disk->Dispose();
    // A second call has to do no harm; TearDown makes a third.
    disk->Dispose();
    EXPECT_TRUE(disk->Disposed());
    EXPECT_TRUE(Await(write1));
    EXPECT_TRUE(Await(write2));
    EXPECT_FALSE(Await(read).first);
    EXPECT_EQ(Await(hash), std::nullopt);
    // The two writes cover 50,000 to 82,767, so this size needs both of them.
    EXPECT_EQ(ReadFile(folder / "f").size(), 82768u) << "queued writes were carried out, not dropped";

    // After disposal a request completes at once, never carried out.
    auto late = Read(target, 0, 100);
    EXPECT_FALSE(Await(late).first);
    // The pattern is shifted by one, so a write that was carried out after all would put
    // PatternByte(1) at the start of the file; the last check of this test looks there.
    auto lateWrite = Write(target, 0, Pattern(1, 100));
    EXPECT_TRUE(Await(lateWrite));
    auto lateHash = Hash(target, 0);
    EXPECT_EQ(Await(lateHash), std::nullopt);
    EXPECT_FALSE(disk->SyncFiles(target)) << "nothing can be vouched for any more";

    // Copied on the engine loop, where hash results are delivered, and under the lock the callback
    // uses.
    const auto flushed = MainLoop::EngineLoop().QueueWaitJob([&] {
        std::lock_guard guard(lock);
        return checked;
    });
    // Disposal has to answer for each piece of the check, in order and without a hash.
    EXPECT_EQ(flushed, (std::vector<std::pair<int, bool>>{{1, false}, {2, false}, {3, false}}));
    EXPECT_EQ(ReadFile(folder / "f")[0], Kelvane::Testing::PatternByte(0));
}

TEST_F(DiskManagerTest, OnTheDiskLoopALastWriteHashesItsPieceAtOnce) {
    // A 2 MiB piece is read into the hash buffer in parts.
    constexpr int pieceLength = 2 << 20;
    const auto torrent =
        MakeTorrent({{"one", pieceLength + 5000}, {"two", 3000}}, pieceLength, folder.Path().string());
    const auto target = TargetOf(torrent);
    // Everything in piece 0 except its last 16 KiB is put on disk directly, so the manager sees
    // one write of 128 blocks and has to read the rest back.
    WritePattern(*torrent, 0, pieceLength - 16384);

    // The callbacks hold these locals by reference; both futures are awaited below, so normally
    // the callbacks have run before the locals go.
    std::promise<std::optional<PieceHash>> result;
    std::promise<bool> readOnEngine;
    auto last = BufferWith(Pattern(pieceLength - 16384, 16384));
    disk->QueueWrite(target, pieceLength - 16384, std::move(last), 16384, [&](bool) {
        // A write's callback runs on the disk loop itself. The two requests made from here must
        // not wait for that loop, which is busy running this callback.
        EXPECT_TRUE(DiskManager::IOLoop().IsInLoop());
        disk->BeginGetHash(target, 0, [&](std::optional<PieceHash> hash) { result.set_value(hash); });
        // The last argument names the loop for the callback. The result is true only if the read
        // succeeded and was delivered there.
        disk->QueueRead(
            target, 0, buffers->GetBuffer(100), 100,
            [&](bool ok, PooledBuffer) { readOnEngine.set_value(ok && MainLoop::EngineLoop().IsInLoop()); },
            &MainLoop::EngineLoop());
    });
    auto hashed = result.get_future();
    EXPECT_EQ(Await(hashed), StoredHash(*torrent, 0));
    auto delivered = readOnEngine.get_future();
    EXPECT_TRUE(Await(delivered)) << "the read's callback ran on the loop the caller named";
}

} // namespace
