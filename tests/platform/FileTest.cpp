/*
 * Checks the path rules of File and its create, find and write operations, with StorageFileHelper
 * reading back what was written. The fixture's temporary folder acts as the local folder, into
 * which relative paths lead. Results are compared with the real state on disk through
 * std::filesystem and stat.
 */
#include "platform/File.hpp"
#include "platform/Exceptions.hpp"
#include "platform/StorageFileHelper.hpp"

#include "tests/support/TempDataFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kelvane::Platform;
using Kelvane::Testing::TempDataFolder;

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

class FileTest : public testing::Test {
protected:
    TempDataFolder local;
};

TEST_F(FileTest, RelativeAndLocalPathsLeadIntoTheLocalFolder) {
    struct Case {
        std::string path;
        std::string resolved;
    };
    // Relative names gain the folder as a prefix, while absolute paths come back unchanged whether
    // they lie inside it or not.
    const Case cases[] = {
        {"DhtNodes", local / "DhtNodes"},
        {"sub/dir/file", local / "sub/dir/file"},
        {local / "x", local / "x"},
        {"/elsewhere/x", "/elsewhere/x"},
        {local.Path() + "2/x", local.Path() + "2/x"}, // a sibling that merely shares the prefix
    };
    for (const auto& c : cases)
        EXPECT_EQ(File::ResolvePath(c.path), c.resolved) << c.path;

    // An empty path and "." or ".." components are refused, also in an absolute path. "./x" would
    // stay inside the folder and is refused all the same.
    for (const std::string& bad : {std::string(), std::string("../escape"), std::string("a/../../b"),
                                   std::string("./x"), local / "../x"})
        EXPECT_THROW(File::ResolvePath(bad), ArgumentException) << bad;
}

TEST_F(FileTest, CreateMakesMissingFoldersOnlyInsideTheLocalFolder) {
    EXPECT_EQ(File::Create(local / "sub/inner/file.dat"), local / "sub/inner/file.dat");
    EXPECT_TRUE(std::filesystem::is_regular_file(local / "sub/inner/file.dat"));
    EXPECT_EQ(File::Create("rel/file2"), local / "rel/file2");
    EXPECT_EQ(std::filesystem::file_size(local / "rel/file2"), 0u);

    EXPECT_THROW(File::Create("rel/file2"), IOException) << "an existing file";

    TempDataFolder outside; // now the local folder; `local` is an ordinary folder
    // Outside the local folder missing parents are not made, so this fails and leaves nothing
    // behind. The later create in "sub" succeeds because that folder was made above.
    EXPECT_THROW(File::Create(local / "missing/file"), FileNotFoundException);
    EXPECT_FALSE(std::filesystem::exists(local / "missing"));
    EXPECT_EQ(File::Create(local / "sub/direct"), local / "sub/direct");
}

TEST_F(FileTest, ExistsGetFileAndTryGetFile) {
    File::Create("present");
    std::filesystem::create_directory(local / "folder");
    EXPECT_TRUE(File::Exists("present"));
    EXPECT_EQ(File::GetFile("present"), local / "present");
    EXPECT_EQ(File::TryGetFile(local / "present"), local / "present");

    // "folder" is a directory and "present/below" treats a file as a folder; both count as absent
    // and not as errors.
    for (const std::string absent : {"absent", "folder", "present/below", "no/such/dir/file"}) {
        EXPECT_FALSE(File::Exists(absent)) << absent;
        EXPECT_THROW(File::GetFile(absent), FileNotFoundException) << absent;
        EXPECT_EQ(File::TryGetFile(absent), std::nullopt) << absent;
    }
    // ResolvePath throws for such a path, whereas TryGetFile answers with no value.
    EXPECT_EQ(File::TryGetFile("../x"), std::nullopt);
}

TEST_F(FileTest, ExistsRaisesFailuresOtherThanNotFound) {
    // Common file systems allow 255 bytes in one name, so 300 brings an error that differs from
    // not found.
    const std::string tooLong(300, 'n');
    EXPECT_THROW(File::Exists(tooLong), IOException);
    try {
        File::Exists(tooLong);
    } catch (const FileNotFoundException&) {
        ADD_FAILURE() << "a name too long is not a missing file";
    } catch (const IOException& e) {
        EXPECT_EQ(e.Code(), std::errc::filename_too_long);
    }
    EXPECT_EQ(File::TryGetFile(tooLong), std::nullopt);

    if (geteuid() == 0)
        return; // root reads every folder
    std::filesystem::create_directory(local / "locked");
    File::Create("locked/inside");
    chmod((local / "locked").c_str(), 0);
    EXPECT_THROW(File::Exists("locked/inside"), UnauthorizedAccessException);
    // Access is restored so that the folder's contents can be reached and removed again.
    chmod((local / "locked").c_str(), 0755);
}

TEST_F(FileTest, WriteAllBytesCreatesOrReplacesAndReadAllBytesReadsBack) {
    File::WriteAllBytes("nodes/DhtNodes", Bytes("first content"));
    EXPECT_EQ(StorageFileHelper::ReadAllBytes("nodes/DhtNodes"), Bytes("first content"));

    struct stat before {};
    stat((local / "nodes/DhtNodes").c_str(), &before);
    File::WriteAllBytes(local / "nodes/DhtNodes", Bytes("short"));
    struct stat after {};
    stat((local / "nodes/DhtNodes").c_str(), &after);
    // Equal inode numbers show that the file was rewritten in place and not swapped for a new one.
    // The second content is shorter than the first (5 bytes against 13), so a file that was not
    // cut would keep an old tail.
    EXPECT_EQ(before.st_ino, after.st_ino) << "the same file keeps its identity";
    EXPECT_EQ(StorageFileHelper::ReadAllBytes("nodes/DhtNodes"), Bytes("short"));

    File::WriteAllBytes("empty", {});
    EXPECT_TRUE(StorageFileHelper::ReadAllBytes("empty").empty());

    std::vector<std::uint8_t> big(300000);
    // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so lost or misplaced
    // pieces show unless they are off by a multiple of that.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    File::WriteAllBytes("big", big);
    EXPECT_EQ(StorageFileHelper::ReadAllBytes("big"), big);

    EXPECT_THROW(StorageFileHelper::ReadAllBytes("absent"), FileNotFoundException);
}

} // namespace
