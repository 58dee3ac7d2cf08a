/*
 * Runs the Directory functions against real folders on disk. Each test gets a fresh temporary
 * folder from the fixture, and relative paths such as "a/b/c" are expected to resolve inside it.
 * Absolute paths into the same folder are mixed in to show that both forms lead to the same place.
 */
#include "platform/Directory.hpp"
#include "platform/Exceptions.hpp"

#include "tests/support/TempDataFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace Kelvane::Platform;
using Kelvane::Testing::TempDataFolder;

namespace {

class DirectoryTest : public testing::Test {
protected:
    TempDataFolder local;
};

TEST_F(DirectoryTest, CreateDirectoryCreatesEveryMissingLevel) {
    EXPECT_EQ(Directory::CreateDirectory("a/b/c"), local / "a/b/c");
    EXPECT_EQ(Directory::CreateDirectory(local / "a/b/d/"), local / "a/b/d");
    EXPECT_EQ(Directory::CreateDirectory("a/b/c"), local / "a/b/c") << "existing is fine";

    TempDataFolder other; // `local` is now an ordinary rooted folder
    // An absolute path has to work without being under the current data folder.
    EXPECT_EQ(Directory::CreateDirectory(local / "x/y"), local / "x/y");
    EXPECT_TRUE(std::filesystem::is_directory(local / "x/y"));

    TempDataFolder::Write(local / "file", "");
    // A file in the way is an I/O error, while a path that climbs out with ".." is refused as an
    // argument.
    EXPECT_THROW(Directory::CreateDirectory(local / "file/sub"), IOException);
    EXPECT_THROW(Directory::CreateDirectory("../up"), ArgumentException);
}

TEST_F(DirectoryTest, GetFolderAsyncWalksUpToTheNearestExistingFolder) {
    std::filesystem::create_directories(local / "one/two");
    EXPECT_EQ(Directory::GetFolderAsync(local / "one/two"), local / "one/two");
    EXPECT_EQ(Directory::GetFolderAsync(local / "one/two/three/four"), local / "one/two");
    EXPECT_EQ(Directory::GetFolderAsync("one/missing"), local / "one");
    TempDataFolder::Write(local / "one/file", "");
    // A file is not a folder, so the walk goes on to its parent.
    EXPECT_EQ(Directory::GetFolderAsync(local / "one/file"), local / "one");
    EXPECT_EQ(Directory::GetFolderAsync(""), std::nullopt);
}

TEST_F(DirectoryTest, GetOrCreateFolders) {
    EXPECT_EQ(Directory::GetOrCreateFolders(local.Path(), ""), local.Path());
    // Leading, doubled and trailing slashes are dropped, so the second argument stays below the
    // first.
    EXPECT_EQ(Directory::GetOrCreateFolders(local.Path(), "/p//q/"), local / "p/q");
    EXPECT_TRUE(std::filesystem::is_directory(local / "p/q"));
    // Dot segments are refused outright, even "./p", which would stay inside.
    for (const std::string bad : {"..", "p/../..", "./p"})
        EXPECT_THROW(Directory::GetOrCreateFolders(local.Path(), bad), ArgumentException) << bad;
}

TEST_F(DirectoryTest, GetFilesListsOnlyTheFilesOfTheFolder) {
    std::filesystem::create_directories(local / "list/sub");
    for (const char* name : {"a.txt", "b.bin", "sub/hidden"})
        TempDataFolder::Write(local / "list" + "/" + name, "x");
    auto files = Directory::GetFiles("list");
    // A directory listing has no fixed order, so it is sorted before the comparison.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{local / "list/a.txt", local / "list/b.bin"}));
    EXPECT_TRUE(Directory::GetFiles(local / "list/sub/").size() == 1);
    EXPECT_THROW(Directory::GetFiles("nothing"), FileNotFoundException);
}

} // namespace
