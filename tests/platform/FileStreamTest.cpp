/*
 * Runs FileStream on real files in a temporary folder: which open modes it accepts, how reads,
 * writes and seeks move the position, and what a read-only or disposed stream refuses. The fixture
 * gives each test its own folder, into which relative names such as "data" resolve. Results are
 * confirmed by reading the file again after Dispose.
 */
#include "platform/FileStream.hpp"
#include "platform/Exceptions.hpp"

#include "tests/support/TempDataFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Kelvane::Platform;
using Kelvane::Testing::TempDataFolder;

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

class FileStreamTest : public testing::Test {
protected:
    TempDataFolder local;
};

TEST_F(FileStreamTest, OnlyOpenAndOpenOrCreateAreSupported) {
    for (auto mode : {FileMode::CreateNew, FileMode::Create, FileMode::Truncate, FileMode::Append}) {
        // The mode must be refused before the disk is touched, which the check for the file shows.
        EXPECT_THROW(FileStream("made", mode, FileAccess::ReadWrite), NotSupportedException);
        EXPECT_FALSE(std::filesystem::exists(local / "made"));
    }
    EXPECT_THROW(FileStream("made", FileMode::Open, FileAccess::Read), FileNotFoundException);

    {
        FileStream created(local / "made", FileMode::OpenOrCreate, FileAccess::Read);
        EXPECT_EQ(created.Length(), 0);
        EXPECT_EQ(created.Name(), local / "made");
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(local / "made"));
    EXPECT_THROW(FileStream("missing/dir/file", FileMode::OpenOrCreate, FileAccess::Write),
                 FileNotFoundException);
    std::filesystem::create_directory(local / "dir");
    // A directory in the way is an I/O failure for OpenOrCreate, but counts as a missing file for
    // Open.
    EXPECT_THROW(FileStream("dir", FileMode::OpenOrCreate, FileAccess::Read), IOException);
    EXPECT_THROW(FileStream("dir", FileMode::Open, FileAccess::Read), FileNotFoundException);
}

TEST_F(FileStreamTest, ReadWriteSeekAndLength) {
    FileStream stream("data", FileMode::OpenOrCreate, FileAccess::Write);
    EXPECT_TRUE(stream.CanRead());
    EXPECT_TRUE(stream.CanWrite()) << "Write opens for reading and writing";
    EXPECT_TRUE(stream.CanSeek());

    stream.Write(Bytes("hello world"));
    EXPECT_EQ(stream.Position(), 11);
    EXPECT_EQ(stream.Length(), 11);

    EXPECT_EQ(stream.Seek(6, SeekOrigin::Begin), 6);
    std::vector<std::uint8_t> buffer(10, '.');
    // Five bytes remain after position 6. They land at index 2 of the buffer, and the dots around
    // them stay as they were.
    EXPECT_EQ(stream.Read(buffer, 2, 8), 5) << "short at the end of the file";
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "..world...");
    EXPECT_EQ(stream.Read(buffer), 0);

    EXPECT_EQ(stream.Seek(-5, SeekOrigin::End), 6);
    EXPECT_EQ(stream.Seek(-1, SeekOrigin::Current), 5);
    // Takes two bytes from index 2 of the source and writes them at position 5, giving
    // "helloxxorld".
    stream.Write(Bytes("__xx"), 2, 2);
    stream.SetPosition(20);
    // One byte written at position 20 makes the length 21, although the file held 11 bytes before.
    stream.Write(Bytes("!"));
    EXPECT_EQ(stream.Length(), 21) << "a write past the end extends the file";

    // The cut leaves "hell" and pulls the position back from 21 to 4, so the relative seek by -5
    // below would land at -1.
    stream.SetLength(4);
    EXPECT_EQ(stream.Length(), 4);
    EXPECT_EQ(stream.Position(), 4) << "the position follows a cut";
    EXPECT_THROW(stream.Seek(-5, SeekOrigin::Current), IOException);
    EXPECT_THROW(stream.SetPosition(-1), ArgumentOutOfRangeException);
    EXPECT_THROW(stream.SetLength(-1), ArgumentOutOfRangeException);
    // Offset 5 plus count 6 is 11, one more than the buffer holds.
    EXPECT_THROW(stream.Read(buffer, 5, 6), ArgumentOutOfRangeException);
    EXPECT_THROW(stream.Write(Bytes("ab"), -1, 1), ArgumentOutOfRangeException);
    stream.Flush();
    stream.Dispose();

    FileStream again("data", FileMode::Open, FileAccess::Read);
    std::vector<std::uint8_t> all(8);
    EXPECT_EQ(again.Read(all), 4);
    EXPECT_EQ(std::string(all.begin(), all.begin() + 4), "hell");
}

TEST_F(FileStreamTest, ReadAccessRefusesWritesAndDisposeEndsUse) {
    TempDataFolder::Write(local / "ro", "abc");
    FileStream stream(local / "ro", FileMode::Open, FileAccess::Read);
    EXPECT_FALSE(stream.CanWrite());
    EXPECT_THROW(stream.Write(Bytes("x")), NotSupportedException);
    EXPECT_THROW(stream.SetLength(1), NotSupportedException);
    EXPECT_EQ(stream.Length(), 3);

    stream.Dispose();
    EXPECT_FALSE(stream.CanRead());
    std::vector<std::uint8_t> buffer(1);
    EXPECT_THROW(stream.Read(buffer), ObjectDisposedException);
    EXPECT_THROW(stream.Length(), ObjectDisposedException);
    // Disposing a second time must be accepted quietly.
    stream.Dispose();
    EXPECT_EQ(TempDataFolder::Read(local / "ro"), "abc");
}

} // namespace
