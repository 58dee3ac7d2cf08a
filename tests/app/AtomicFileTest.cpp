/*
 * Checks on real files that writes replace whole files, that failures leave old content in place
 * and that saves keep their order. Most tests work in a temporary directory of their own and
 * compare its full listing, so a leftover temporary or an unexpected spare fails them as surely as
 * wrong content. The last two go one level up, to SettingsStore's queued saves and to the
 * executor's behaviour during shutdown.
 */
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
    // Directory order is unspecified, so the names are sorted to compare with a fixed list. Names
    // starting with a dot come before those starting with a letter.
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
    // A replaced file keeps its previous version as its spare; a new one has none yet.
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{".a.settings.spare", "a.settings", "b", "c"}));
    EXPECT_EQ(ReadText(path), "x");
    EXPECT_EQ(ReadText(dir / ".a.settings.spare"), "new content");
    // The next batch writes over the spare: longer, shorter, the same path twice (the last wins).
    for (const std::string text : {"a longer text than before", "y"}) {
        // The path appears twice in one batch, first with "z" and then with the text that must
        // win.
        AtomicFile::WriteBatch(
            {{path, {'z'}}, {(dir / "c").string(), {'4'}}, {path, SettingsStore::ToBytes(text)}});
        EXPECT_EQ(ReadText(path), text);
        EXPECT_EQ(ReadText(dir / "c"), "4");
    }
    // The spare holds what the file had before the last batch. The "z" of that batch must not show
    // up here, although it was listed for the same path.
    EXPECT_EQ(ReadText(dir / ".a.settings.spare"), "a longer text than before");

    AtomicFile::Delete((dir / "b").string());
    AtomicFile::Delete((dir / "b").string()); // already gone: fine
    AtomicFile::Delete(path);                 // with its spare
    // "c" has a spare because the loop replaced it; "b" was written only once and never had one.
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{".c.spare", "c"}));
}

TEST(AtomicFileTest, ASpareThatIsAnotherFilesSecondNameIsNeverWrittenThrough) {
    Testing::TemporaryDirectory dir;
    const auto path = dir / "state";
    Testing::WriteText(path, "old");
    Testing::WriteText(dir / "other", "someone else's");
    // The spare's name now leads to the same data as "other", so reusing the spare by writing into
    // it would change that file too.
    fs::create_hard_link(dir / "other", dir / ".state.spare");
    AtomicFile::WriteBatch({{path.string(), {'n', 'e', 'w'}}});
    EXPECT_EQ(ReadText(path), "new");
    EXPECT_EQ(ReadText(dir / "other"), "someone else's");
    // A folder where the file should be is refused; nothing is swapped with it.
    fs::create_directories(dir / "folder" / "inner");
    EXPECT_THROW(AtomicFile::WriteBatch({{(dir / "folder").string(), {'x'}}}), Platform::IOException);
    // The inner folder still being there shows that the target was left in place.
    EXPECT_TRUE(fs::is_directory(dir / "folder" / "inner"));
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
    // The failing entry comes first in the batch, so this also shows that an early failure does
    // not stop the later ones.
    EXPECT_EQ(ReadText(path), "n");
    // The exact listing proves that the failed writes left no temporaries behind. The spare comes
    // from the batch that replaced "kept".
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{".kept.spare", "folder", "kept"}));
}

TEST(AtomicFileTest, StaleTemporariesOfOtherProcessesAreRemoved) {
    Testing::TemporaryDirectory dir;
    Testing::WriteText(dir / ".a.settings.tmp-1-0", "half");
    Testing::WriteText(dir / "a.settings", "whole");
    Testing::WriteText(dir / ".hidden", "user's");
    Testing::WriteText(dir / ".a.settings.spare", "older");
    Testing::WriteText(dir / ".gone.spare", "of a deleted file");
    // The two are the "tmp" file and ".gone.spare", whose main file does not exist. The spare of
    // "a.settings" stays because its file is there, and ".hidden" fits neither pattern.
    EXPECT_EQ(AtomicFile::RemoveStaleTemporaries(dir.Path().string()), 2);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{".a.settings.spare", ".hidden", "a.settings"}));
}

TEST(AtomicFileTest, SavesOfOneFileAreSerialisedInOrder) {
    Testing::AppEnvironment environment;
    std::vector<Platform::Task<bool>> saves;
    // All fifty saves are started before any is waited for, so they can pile up. If a later one
    // were overtaken, the file could end with a number other than 49.
    for (int i = 0; i < 50; ++i)
        saves.push_back(SettingsStore::SaveBytesAsync("order", SettingsStore::ToBytes(std::to_string(i))));
    for (auto& save : saves)
        EXPECT_TRUE(save.Get());
    EXPECT_EQ(ReadText(environment.DataDir() / "order"), "49");

    // A failed write is reported as false, not as success.
    fs::create_directories(environment.DataDir() / "dir" / "inner");
    // The target is a folder that is not empty, so the write cannot replace it. Get must return
    // false here and not throw.
    EXPECT_FALSE(SettingsStore::SaveBytesAsync("dir", {'1'}).Get());
}

TEST(AtomicFileTest, AnExecutorThatIsEndingRefusesNewSaves) {
    SaveExecutor executor;
    std::atomic<int> ran{0};
    executor.Submit([&] { ++ran; }).Get();
    executor.BeginShutdown();
    // After BeginShutdown an ordinary job comes back as a faulted task and does not run.
    EXPECT_TRUE(executor.Submit([&] { ++ran; }).IsFaulted());
    // Passing true gets a job accepted even now, so the count is 2: the job before the shutdown
    // and this one.
    executor.Submit([&] { ++ran; }, true).Get();
    EXPECT_EQ(ran.load(), 2);
}

} // namespace
} // namespace Kelvane::GUI
