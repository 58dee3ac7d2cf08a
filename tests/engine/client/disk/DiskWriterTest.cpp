/*
 * Runs a disk writer against real files in a scratch folder and checks both the bytes that land
 * there and the streams it keeps open. Calls that take a file list treat the files as one long run
 * of bytes and need the total size, while calls that take a single file use offsets within that
 * file. Both go through the cache of open streams that Streams() exposes, so the order of earlier
 * calls decides which file is open, evicted or read-only when the next call comes. Several tests
 * remove files or folders behind the writer's back, and Close is then what lets it create them
 * again.
 */
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/disk/FileStreamBuffer.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Exceptions.hpp"
#include "tests/engine/client/support/DiskTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Kelvane::Client::DiskWriter;
using Kelvane::Client::FileStreamBuffer;
using Kelvane::Common::TorrentFile;
using Kelvane::Testing::Pattern;
using Kelvane::Testing::ReadFile;
using Kelvane::Testing::ScratchFolder;
namespace fs = std::filesystem;

class DiskWriterTest : public ::testing::Test {
protected:
    // Describes a file without creating it. The name may contain slashes, in which case the writer
    // has to make the subfolders on the first write.
    std::shared_ptr<TorrentFile> File(const std::string& name, std::int64_t length) {
        return std::make_shared<TorrentFile>(name, length, folder / name);
    }

    // Declared before the writer and so destroyed after it: the writer is gone before its folder
    // is.
    ScratchFolder folder;
    DiskWriter writer;
};

TEST_F(DiskWriterTest, WritesAcrossFilesAndReadsThemBack) {
    // The files take up bytes 0 to 29999, nothing, and 30000 to 79999 of the range, so the empty
    // one sits exactly on the boundary between the other two.
    const std::vector<std::shared_ptr<TorrentFile>> files = {File("a/one", 30000), File("two", 0),
                                                             File("b/c/three", 50000)};
    const auto data = Pattern(0, 80000);
    writer.Write(files, 0, data, 80000);

    EXPECT_EQ(ReadFile(folder / "a/one"), Pattern(0, 30000));
    EXPECT_TRUE(fs::exists(folder / "two")) << "a zero-length file inside a range is created";
    EXPECT_EQ(ReadFile(folder / "b/c/three"), Pattern(30000, 50000));

    // Reading 40000 bytes from 20000 takes the last 10000 bytes of the first file and the first
    // 30000 of the third, passing over the empty one.
    std::vector<std::uint8_t> back(40000);
    ASSERT_TRUE(writer.Read(files, 20000, back, 80000));
    EXPECT_EQ(back, Pattern(20000, 40000));
}

TEST_F(DiskWriterTest, ReadingDataNotYetOnDiskIsFalseNotAFailure) {
    const std::vector<std::shared_ptr<TorrentFile>> files = {File("partial", 100000)};
    writer.Write(files, 0, Pattern(0, 20000), 100000);

    // With 20000 bytes written, a read of 16384 from 0 fits, one from 10000 would end at 26384,
    // and one from 50000 starts past the end of the data.
    std::vector<std::uint8_t> buffer(16384);
    EXPECT_TRUE(writer.Read(files, 0, buffer, 100000));
    EXPECT_FALSE(writer.Read(files, 10000, buffer, 100000)); // runs past what was written
    EXPECT_FALSE(writer.Read(files, 50000, buffer, 100000));
}

TEST_F(DiskWriterTest, AFileLongerOnDiskIsCutToTheTorrentsLengthWhenFirstWritten) {
    // Writes 5000 bytes directly, not through the writer, so the writer has no stream for the file
    // yet.
    const auto longFile = [this](const std::string& name) {
        std::ofstream out(folder / name, std::ios::binary);
        const auto bytes = Pattern(0, 5000);
        out.write(reinterpret_cast<const char*>(bytes.data()), 5000);
    };
    longFile("read-first");
    longFile("written");
    // In the joined range the first file is 0 to 2999 and the second 3000 to 5999, hence the total
    // of 6000 below.
    const std::vector<std::shared_ptr<TorrentFile>> files = {File("read-first", 3000), File("written", 3000)};

    // Reading (a hash check) neither cuts the file nor reads beyond the torrent.
    std::vector<std::uint8_t> buffer(3000);
    ASSERT_TRUE(writer.Read(files, 0, buffer, 6000));
    EXPECT_EQ(buffer, Pattern(0, 3000));
    EXPECT_EQ(fs::file_size(folder / "read-first"), 5000u);

    // The first write cuts it, also when it reopens a stream opened for reading.
    writer.Write(files, 1000, Pattern(1000, 2000), 6000);
    // Offset 3000 is the start of the second file. Only ten bytes are written, so the other 2990
    // expected below are what the cut left in place.
    writer.Write(files, 3000, Pattern(0, 10), 6000);
    writer.Close(files);
    EXPECT_EQ(ReadFile(folder / "read-first"), Pattern(0, 3000));
    EXPECT_EQ(ReadFile(folder / "written"), Pattern(0, 3000));
}

TEST_F(DiskWriterTest, OneFileCallsOutsideTheFileAreRefused) {
    const auto file = File("small", 100);
    std::vector<std::uint8_t> buffer(50);
    // With 50 bytes to move in a file of 100, offset 50 is the last that fits: 51 would end at
    // 101. The others are a negative offset and one that is itself past the end.
    for (const std::int64_t offset : {-1LL, 51LL, 101LL}) {
        EXPECT_THROW(writer.Write(*file, offset, buffer), Kelvane::Platform::ArgumentOutOfRangeException);
        EXPECT_THROW(writer.Read(*file, offset, buffer), Kelvane::Platform::ArgumentOutOfRangeException);
    }
    EXPECT_FALSE(fs::exists(folder / "small")) << "nothing is opened for a refused call";
}

TEST_F(DiskWriterTest, TheCacheHoldsTenStreamsAndClosesTheLeastRecentlyUsed) {
    std::vector<std::shared_ptr<TorrentFile>> files;
    for (int i = 0; i < 12; ++i)
        files.push_back(File("f" + std::to_string(i), 10));
    // Ten bytes fill a file completely, so the reads below can expect a full count of 10.
    const auto data = Pattern(0, 10);
    for (int i = 0; i < 10; ++i)
        writer.Write(*files[i], 0, data);
    EXPECT_EQ(writer.Streams().Count(), 10u);

    // f0 is used again, so the eleventh file evicts f1, the least recently used.
    std::vector<std::uint8_t> buffer(10);
    EXPECT_EQ(writer.Read(*files[0], 0, buffer), 10);
    writer.Write(*files[10], 0, data);
    EXPECT_EQ(writer.Streams().Count(), 10u);
    EXPECT_NE(writer.Streams().FindStream(files[0]->FullPath()), nullptr);
    EXPECT_EQ(writer.Streams().FindStream(files[1]->FullPath()), nullptr);

    // The order of use is now f2 to f9, f0, f10, so f2 is the next to go.
    writer.Write(*files[11], 0, data);
    EXPECT_EQ(writer.Streams().FindStream(files[2]->FullPath()), nullptr);
    EXPECT_EQ(writer.Streams().Count(), 10u);

    // An evicted file still reads (it is reopened).
    EXPECT_EQ(writer.Read(*files[1], 0, buffer), 10);
    // Eviction must not lose bytes: what f1 was given before its stream was closed is read back
    // whole.
    EXPECT_EQ(buffer, data);
}

TEST_F(DiskWriterTest, AStreamOpenedForReadingIsReopenedForWriting) {
    const auto file = File("r", 100);
    writer.Write(*file, 0, Pattern(0, 100));
    // Drops the writable stream, so that the read below has to open a new one, which is read-only.
    writer.Close(*file);

    std::vector<std::uint8_t> buffer(100);
    ASSERT_EQ(writer.Read(*file, 0, buffer), 100);
    ASSERT_NE(writer.Streams().FindStream(file->FullPath()), nullptr);
    EXPECT_FALSE(writer.Streams().FindStream(file->FullPath())->CanWrite());

    writer.Write(*file, 10, Pattern(500, 20));
    EXPECT_TRUE(writer.Streams().FindStream(file->FullPath())->CanWrite());
    // The writable stream takes the place of the read-only one under the same path; it is not a
    // second entry.
    EXPECT_EQ(writer.Streams().Count(), 1u);
    // Reads bytes 10 to 29, just the ones overwritten through the reopened stream.
    ASSERT_EQ(writer.Read(*file, 10, std::span(buffer).first(20)), 20);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 20), Pattern(500, 20));
}

TEST_F(DiskWriterTest, SyncReachesEvictedStreamsAndReportsALostFile) {
    // With room for a single stream, touching a second file evicts the first, which makes
    // evictions easy to bring about.
    DiskWriter small(1);
    const std::vector<std::shared_ptr<TorrentFile>> files = {File("s1", 100), File("s2", 100),
                                                             File("s3", 100)};
    small.Write(files, 0, Pattern(0, 200), 300); // s1 is evicted by s2
    ASSERT_EQ(small.Streams().FindStream(files[0]->FullPath()), nullptr);
    EXPECT_NO_THROW(small.Sync(files)); // s3 was never written: nothing to do, though it is missing

    // Opening s1 again pushes out s2, and the next write does the reverse.
    small.Write(*files[0], 0, Pattern(0, 10));
    small.Write(*files[1], 0, Pattern(100, 10)); // evicts s1 again, still unsynced
    fs::remove(folder / "s1");
    // The writer has no open stream for s1 but still owes it a sync, so it must notice that the
    // file is gone instead of reporting success.
    EXPECT_THROW(small.Sync(*files[0]), Kelvane::Platform::IOException);
    EXPECT_NO_THROW(small.Sync(*files[1]));
}

TEST_F(DiskWriterTest, AFileRemovedUnderTheWriterIsAFailureNotASilentLoss) {
    // Room for one stream leaves one file open and the other evicted when the folder disappears,
    // so both situations are covered.
    DiskWriter small(1);
    const std::vector<std::shared_ptr<TorrentFile>> files = {File("gone/open", 100),
                                                             File("gone/evicted", 100)};
    small.Write(*files[1], 0, Pattern(0, 10));
    small.Write(*files[0], 0, Pattern(0, 10)); // evicts the other one
    fs::remove_all(folder / "gone");

    // The open one would take the bytes into a file without a name; the
    // evicted one would come back empty in a folder made anew.
    std::vector<std::uint8_t> buffer(10);
    for (const auto& file : files) {
        SCOPED_TRACE(file->Path());
        // Offset 10 continues after the ten bytes already written; accepting it would leave a file
        // that lacks its beginning.
        EXPECT_THROW(small.Write(*file, 10, Pattern(10, 10)), Kelvane::Platform::IOException);
    }
    // The refused writes must not have recreated the folder as a side effect.
    EXPECT_FALSE(fs::exists(folder / "gone"));
    EXPECT_THROW(small.Read(*files[0], 0, buffer), Kelvane::Platform::IOException) << "until it is closed";

    // Closed with its torrent, a file is the writer's to make again.
    for (const auto& file : files)
        small.Close(*file);
    small.Write(*files[0], 0, Pattern(0, 10));
    EXPECT_EQ(ReadFile(folder / "gone/open"), Pattern(0, 10));
}

TEST_F(DiskWriterTest, AFolderRemovedUnderTheWriterIsNotMadeAgainByAFileFirstWrittenThere) {
    const auto first = File("torrent/a.bin", 100);
    const auto beside = File("torrent/other/b.bin", 100);
    writer.Write(*first, 0, Pattern(0, 10));
    writer.Write(*beside, 0, Pattern(0, 10)); // a new folder while the torrent's is there: made
    EXPECT_EQ(ReadFile(folder / "torrent/other/b.bin"), Pattern(0, 10));

    fs::remove_all(folder / "torrent");
    // Neither file has been written before, so the writer can only refuse them because of what it
    // knows about their folder. One lies directly in it, the other in a subfolder that never
    // existed.
    const std::vector<std::shared_ptr<TorrentFile>> fresh = {File("torrent/c.bin", 100),
                                                             File("torrent/sub/d.bin", 100)};
    for (const auto& file : fresh) {
        SCOPED_TRACE(file->Path());
        EXPECT_THROW(writer.Write(*file, 0, Pattern(0, 10)), Kelvane::Platform::IOException);
    }
    EXPECT_FALSE(fs::exists(folder / "torrent"));

    // Closed with its torrent (a stop), the next start makes the folders anew.
    for (const auto& file : {first, beside})
        writer.Close(*file);
    // The fresh files were never closed themselves; closing the two written earlier is enough to
    // lift the refusal.
    writer.Write(*fresh[1], 0, Pattern(0, 10));
    EXPECT_EQ(ReadFile(folder / "torrent/sub/d.bin"), Pattern(0, 10));
}

TEST(FileStreamBufferTest, ZeroMeansNoLimitAndNegativeIsRefused) {
    EXPECT_THROW(FileStreamBuffer(-1), Kelvane::Platform::ArgumentOutOfRangeException);
    ScratchFolder folder;
    FileStreamBuffer unlimited(0);
    std::vector<std::shared_ptr<TorrentFile>> files;
    // Fifteen is more than the ten streams a default writer keeps, so a limit of that size would
    // show up in the count.
    for (int i = 0; i < 15; ++i) {
        files.push_back(
            std::make_shared<TorrentFile>("u" + std::to_string(i), 1, folder / ("u" + std::to_string(i))));
        unlimited.GetStream(*files.back(), Kelvane::Platform::FileAccess::Read);
    }
    EXPECT_EQ(unlimited.Count(), 15u);
    // Dispose empties the cache, so the count falls to zero.
    unlimited.Dispose();
    EXPECT_EQ(unlimited.Count(), 0u);
}

} // namespace
