#include "app/AtomicFile.hpp"
#include "app/SaveExecutor.hpp"
#include "app/SettingsStore.hpp"
#include "platform/Exceptions.hpp"
#include "tests/app/AppTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace Kelvane::GUI {
namespace {

namespace fs = std::filesystem;
using Testing::ReadText;

std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFileTest, ReplacesWholeFilesAndLeavesNoTemporaries) {
    Testing::TemporaryDirectory dir;
    const auto path = (dir / "a.settings").string();
    AtomicFile::Write(path, std::string("old"));
    AtomicFile::Write(path, std::string("new content"));
    EXPECT_EQ(ReadText(path), "new content");

    AtomicFile::WriteBatch(
        {{(dir / "b").string(), {'1'}}, {(dir / "c").string(), {'2', '3'}}, {path, {'x'}}});
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"a.settings", "b", "c"}));
    EXPECT_EQ(ReadText(path), "x");

    AtomicFile::Delete((dir / "b").string());
    AtomicFile::Delete((dir / "b").string()); // already gone: fine
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"a.settings", "c"}));
}

TEST(AtomicFileTest, AFailedWriteKeepsTheOldFile) {
    Testing::TemporaryDirectory dir;
    const auto path = (dir / "kept").string();
    AtomicFile::Write(path, std::string("old"));
    // The target is a folder: the rename fails after the temporary was written.
    fs::create_directory(dir / "folder");
    fs::create_directory(dir / "folder" / "inner");
    EXPECT_THROW(AtomicFile::Write((dir / "folder").string(), std::string("x")), Platform::IOException);
    // One file of a batch fails (its folder is missing); the others land.
    EXPECT_THROW(AtomicFile::WriteBatch({{(dir / "missing" / "x").string(), {'1'}}, {path, {'n'}}}),
                 Platform::IOException);
    EXPECT_EQ(ReadText(path), "n");
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"folder", "kept"}));
}

TEST(AtomicFileTest, StaleTemporariesOfOtherProcessesAreRemoved) {
    Testing::TemporaryDirectory dir;
    Testing::WriteText(dir / ".a.settings.tmp-1-0", "half");
    Testing::WriteText(dir / "a.settings", "whole");
    Testing::WriteText(dir / ".hidden", "user's");
    EXPECT_EQ(AtomicFile::RemoveStaleTemporaries(dir.Path().string()), 1);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{".hidden", "a.settings"}));
}

TEST(AtomicFileTest, SavesOfOneFileAreSerialisedInOrder) {
    Testing::AppEnvironment environment;
    std::vector<Platform::Task<bool>> saves;
    for (int i = 0; i < 50; ++i)
        saves.push_back(SettingsStore::SaveBytesAsync("order", SettingsStore::ToBytes(std::to_string(i))));
    for (auto& save : saves)
        EXPECT_TRUE(save.Get());
    EXPECT_EQ(ReadText(environment.DataDir() / "order"), "49");

    // A failed write is reported as false, not as success.
    fs::create_directories(environment.DataDir() / "dir" / "inner");
    EXPECT_FALSE(SettingsStore::SaveBytesAsync("dir", {'1'}).Get());
}

TEST(AtomicFileTest, AnExecutorThatIsEndingRefusesNewSaves) {
    SaveExecutor executor;
    std::atomic<int> ran{0};
    executor.Submit([&] { ++ran; }).Get();
    executor.BeginShutdown();
    EXPECT_TRUE(executor.Submit([&] { ++ran; }).IsFaulted());
    executor.Submit([&] { ++ran; }, true).Get();
    EXPECT_EQ(ran.load(), 2);
}

} // namespace
} // namespace Kelvane::GUI
