/*
 * Checks how a read or write over a whole torrent is broken into calls on single files, without
 * touching a disk. A recording subclass supplies the one-file operations and logs each read and
 * write, while the inherited list versions of Read and Write do the splitting under test. A table
 * of layouts and ranges gives the calls expected, and FilesOf is held to the same answer. The
 * remaining tests cover refused ranges, a read that meets missing data, and a null entry in the
 * list.
 */
#include "engine/client/disk/PieceWriter.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Kelvane::Client::PieceWriter;
using Kelvane::Common::TorrentFile;

// One logged call, with its offset counted from the start of the file, not of the torrent. The
// defaulted comparison lets whole lists be compared, order included.
struct Call {
    std::string file;
    std::int64_t offset;
    std::int64_t count;
    bool operator==(const Call&) const = default;
};

// Lets GoogleTest print a mismatch readably, for example f2@16384+13616. It is found by argument
// lookup because it shares a namespace with Call.
std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.file << "@" << call.offset << "+" << call.count;
}

// Records every one-file call; reads hand out what the "disk" holds, which is
// the first `available` bytes of each file.
class RecordingWriter : public PieceWriter {
public:
    using PieceWriter::Read;
    using PieceWriter::Write;

    bool Exists(const TorrentFile&) override { return true; }
    void Close(const TorrentFile&) override {}
    void Flush(const TorrentFile&) override {}
    // Answers all or nothing: the full size if the range ends within what is held, otherwise 0.
    // With 5000 bytes held, a read of 16384 from 0 gives 0. The buffer is never filled, so tests
    // can check calls but not contents.
    int Read(const TorrentFile& file, std::int64_t offset, std::span<std::uint8_t> buffer) override {
        calls.push_back({file.Path(), offset, static_cast<std::int64_t>(buffer.size())});
        // A file with no entry counts as complete. Asking count first keeps the lookup from
        // inserting a zero entry for it.
        const auto held = available.count(file.Path()) ? available[file.Path()] : file.Length();
        const auto end = offset + static_cast<std::int64_t>(buffer.size());
        return end <= held ? static_cast<int>(buffer.size()) : 0;
    }
    void Write(const TorrentFile& file, std::int64_t offset, std::span<const std::uint8_t> buffer) override {
        calls.push_back({file.Path(), offset, static_cast<std::int64_t>(buffer.size())});
    }

    // Grows across calls, so a test that reuses a writer has to clear it in between.
    std::vector<Call> calls;
    std::map<std::string, std::int64_t> available;
};

// Names count from one, so index 0 is f1. No path on disk is given, since nothing here opens a
// file.
std::vector<std::shared_ptr<TorrentFile>> Files(const std::vector<std::int64_t>& lengths) {
    std::vector<std::shared_ptr<TorrentFile>> files;
    for (std::size_t i = 0; i < lengths.size(); ++i)
        files.push_back(std::make_shared<TorrentFile>("f" + std::to_string(i + 1), lengths[i]));
    return files;
}

std::int64_t Total(const std::vector<std::int64_t>& lengths) {
    std::int64_t total = 0;
    for (auto length : lengths)
        total += length;
    return total;
}

// One layout and range with the calls it should produce. The offset and count are in the torrent's
// joined bytes, whereas the offsets inside the calls are relative to each file.
struct MappingCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::vector<std::int64_t> lengths;
    std::int64_t offset;
    std::int64_t count;
    std::vector<Call> calls;
    // What a read calls, when it differs: it does not make the empty files beside the range.
    std::optional<std::vector<Call>> readCalls = std::nullopt;
};

class PieceWriterMapping : public ::testing::TestWithParam<MappingCase> {};

// The calls of a write and of a read, and FilesOf names exactly the files a write calls.
TEST_P(PieceWriterMapping, SplitsTheRangeIntoCallsWithinFiles) {
    const auto& c = GetParam();
    const auto files = Files(c.lengths);
    // May be empty: a count of zero must lead to no calls at all.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(c.count));

    RecordingWriter writer;
    writer.Write(files, c.offset, buffer, Total(c.lengths));
    EXPECT_EQ(writer.calls, c.calls);

    writer.calls.clear();
    // No limits are set in available, so each file counts as complete and the read must succeed.
    EXPECT_TRUE(writer.Read(files, c.offset, buffer, Total(c.lengths)));
    EXPECT_EQ(writer.calls, c.readCalls.value_or(c.calls));

    // The result is a half-open range of indexes, First included and End not.
    const auto range = PieceWriter::FilesOf(files, c.offset, c.count, Total(c.lengths));
    std::vector<std::string> named;
    for (auto i = range.First; i < range.End; ++i)
        named.push_back(files[i]->Path());
    // A file split into blocks is called several times in a row, so repeats are folded: calls to
    // f1, f2, f2 become f1, f2.
    std::vector<std::string> called;
    for (const auto& call : c.calls)
        if (called.empty() || called.back() != call.file)
            called.push_back(call.file);
    EXPECT_EQ(named, called);
}

// Larger than 32 bits can hold, so an offset narrowed to int on the way would give wrong calls.
constexpr std::int64_t FiveGiB = 5LL << 30;

// In the first case the range starts at 20000, so f1 has 10000 bytes left to give and f2 supplies
// 30000. As a call carries at most 16384 bytes here, f2 is called for 16384 and then for the
// remaining 13616.
INSTANTIATE_TEST_SUITE_P(
    Ranges, PieceWriterMapping,
    ::testing::Values(
        MappingCase{"EndOfFirstFileIntoSecond",
                    {30000, 30000},
                    20000,
                    40000,
                    {{"f1", 20000, 10000}, {"f2", 0, 16384}, {"f2", 16384, 13616}}},
        MappingCase{"CrossingThreeFiles",
                    {5000, 3000, 9000},
                    4000,
                    8000,
                    {{"f1", 4000, 1000}, {"f2", 0, 3000}, {"f3", 0, 4000}}},
        MappingCase{"EndingAtAFileEndDoesNotTouchTheNext", {10000, 10000}, 2000, 8000, {{"f1", 2000, 8000}}},
        MappingCase{"StartingAtAFileBoundary", {10000, 10000}, 10000, 100, {{"f2", 0, 100}}},
        MappingCase{"ZeroLengthFilesAtTheStartAreMadeByAWrite",
                    {0, 0, 500},
                    0,
                    500,
                    {{"f1", 0, 0}, {"f2", 0, 0}, {"f3", 0, 500}},
                    std::vector<Call>{{"f3", 0, 500}}},
        MappingCase{"ZeroLengthFilesAtTheEndAreMadeByAWrite",
                    {500, 0, 0},
                    100,
                    400,
                    {{"f1", 100, 400}, {"f2", 0, 0}, {"f3", 0, 0}},
                    std::vector<Call>{{"f1", 100, 400}}},
        MappingCase{"ZeroLengthFilesAtAFileBoundaryAreMadeByEitherNeighbour",
                    {0, 100, 0, 100},
                    100,
                    50,
                    {{"f3", 0, 0}, {"f4", 0, 50}},
                    std::vector<Call>{{"f4", 0, 50}}},
        MappingCase{"ZeroLengthFilesAwayFromTheRangeAreLeftAlone", {0, 100, 0}, 10, 50, {{"f2", 10, 50}}},
        MappingCase{"ZeroLengthFileInsideIsCalledOnce",
                    {100, 0, 100},
                    50,
                    100,
                    {{"f1", 50, 50}, {"f2", 0, 0}, {"f3", 0, 50}}},
        MappingCase{"NothingToMove", {100}, 40, 0, {}},
        MappingCase{
            "Above4GiB", {FiveGiB, 100}, FiveGiB - 10, 20, {{"f1", FiveGiB - 10, 10}, {"f2", 0, 10}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PieceWriterTest, RangesOutsideTheTorrentAreRefusedBeforeAnyCall) {
    const auto files = Files({1000, 1000});
    // By the numbers: 1990 + 20 is 2010, past 2000; INT64_MAX - 5 + 10 does not fit in 64 bits, so
    // a plain sum cannot be relied on; and 1500 + 1000 fits the stated 3000, but the two files
    // hold only 2000.
    struct Bad {
        std::int64_t offset;
        std::int64_t count;
        std::int64_t total;
    };
    // Past the end, negative, overflowing, and a size the files do not cover.
    const Bad cases[] = {{1990, 20, 2000}, {-1, 10, 2000}, {INT64_MAX - 5, 10, 2000}, {1500, 1000, 3000}};
    for (const auto& bad : cases) {
        SCOPED_TRACE(testing::Message() << bad.offset << "+" << bad.count << " of " << bad.total);
        RecordingWriter writer;
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bad.count));
        // Caught by hand because the parameter name is checked too, which EXPECT_THROW cannot do.
        try {
            writer.Write(files, bad.offset, buffer, bad.total);
            // FAIL leaves the test function, so the remaining cases are not tried after a range is
            // accepted.
            FAIL() << "accepted";
        } catch (const Kelvane::Platform::ArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.ParamName(), "offset");
        }
        // The last case fails only once the files run out, after the covered part.
        if (bad.total == 2000) {
            // A range that can be judged from the total alone must be refused before any file is
            // touched.
            EXPECT_TRUE(writer.calls.empty());
        }
        EXPECT_THROW(writer.Read(files, bad.offset, buffer, bad.total),
                     Kelvane::Platform::ArgumentOutOfRangeException);
    }
}

TEST(PieceWriterTest, ReadStopsAtTheFirstFileThatFallsShort) {
    const auto files = Files({20000, 20000, 20000});
    RecordingWriter writer;
    // The first block of f2 needs 16384 bytes, so it already falls short.
    writer.available["f2"] = 5000; // the second file is only partly on disk
    std::vector<std::uint8_t> buffer(50000);
    EXPECT_FALSE(writer.Read(files, 0, buffer, 60000));
    ASSERT_FALSE(writer.calls.empty());
    // The read takes f1 in two calls, 16384 and 3616 bytes, then stops at the first call on f2;
    // neither the rest of f2 nor f3 is asked for.
    EXPECT_EQ(writer.calls.back(), (Call{"f2", 0, 16384}));
}

TEST(PieceWriterTest, ANullFileIsAnArgumentError) {
    auto files = Files({100, 100});
    files[1] = nullptr;
    RecordingWriter writer;
    // 150 bytes cover f1 and reach 50 bytes into the null entry; 100 or fewer would end before it.
    std::vector<std::uint8_t> buffer(150);
    EXPECT_THROW(writer.Write(files, 0, buffer, 200), Kelvane::Platform::ArgumentNullException);
}

} // namespace
