/*
 * Checks how the app settles on a download folder at start, and how it probes a folder for write
 * access. Each start is simulated by calling the check with engine settings and a scripted user
 * interface, inside a temporary app environment that supplies the default folder. The outcome is
 * then read from three places: the settings object, the questions the interface recorded, and a
 * fresh load from disk.
 */
#include "app/DownloadFolderAccess.hpp"
#include "app/SerializableEngineSettings.hpp"
#include "tests/app/AppTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace Kelvane::GUI {
namespace {

namespace fs = std::filesystem;
using DataModel::SerializableEngineSettings;

TEST(DownloadFolderAccessTest, TheFirstStartTakesTheDefaultFolderWithoutAsking) {
    Testing::AppEnvironment environment;
    Testing::ScriptedFolderUi ui;
    SerializableEngineSettings settings;
    // True means the check changed the save path; the second call further down returns false
    // because the path is already usable.
    EXPECT_TRUE(DownloadFolderAccess::CheckDownloadFolderAccess(settings, &ui));
    EXPECT_EQ(settings.SavePath(), environment.DefaultDownloads().string());
    EXPECT_TRUE(fs::is_directory(environment.DefaultDownloads()));
    EXPECT_TRUE(ui.Asked.empty());
    // The test saves nothing itself, so a matching path in a fresh load proves that the check
    // stored it.
    EXPECT_EQ(SerializableEngineSettings::Load()->SavePath(), settings.SavePath());
    // The next start keeps it and writes nothing.
    EXPECT_FALSE(DownloadFolderAccess::CheckDownloadFolderAccess(settings, &ui));
    // Two checks have run by now, and neither left a probe file behind.
    EXPECT_TRUE(fs::is_empty(environment.DefaultDownloads()));
}

TEST(DownloadFolderAccessTest, AFolderThatCannotBeWrittenFallsBack) {
    struct Case {
        const char* name;
        std::string folder;
        bool window;
        bool selectInstead;
        bool pickOwn;
        bool asked;
        bool ownChosen;
    };
    Testing::AppEnvironment environment;
    // Neither "unplugged" nor "drive" is created, so the parent is missing too, as with a drive
    // that is gone.
    const std::string missing = (environment.Root() / "unplugged" / "drive").string();
    const std::vector<Case> cases{
        {"removed folder, proposed taken", missing, true, false, false, true, false},
        {"removed folder, no window", missing, false, false, false, false, false},
        {"read-only file system, user picks another", "/proc", true, true, true, true, true},
        {"user picks but cancels", "/proc", true, true, false, true, false},
    };
    const fs::path own = environment.Root() / "mine";
    fs::create_directories(own);
    for (const auto& c : cases) {
        Testing::ScriptedFolderUi ui;
        ui.Window = c.window;
        ui.SelectInstead = c.selectInstead;
        // A null pick stands for a cancelled folder dialog, which must end in the default folder
        // just like accepting the proposal.
        ui.Picks.push_back(c.pickOwn ? std::optional<std::string>(own.string()) : std::nullopt);
        SerializableEngineSettings settings;
        settings.SetSavePath(c.folder);
        EXPECT_TRUE(DownloadFolderAccess::CheckDownloadFolderAccess(settings, &ui)) << c.name;
        EXPECT_EQ(settings.SavePath(), c.ownChosen ? own.string() : environment.DefaultDownloads().string())
            << c.name;
        EXPECT_EQ(!ui.Asked.empty(), c.asked) << c.name;
        // Asked[0] exists only when a question was put, so the cases without one must skip this
        // block.
        if (c.asked) {
            EXPECT_EQ(ui.Asked[0].first, c.folder) << c.name;
            EXPECT_EQ(ui.Asked[0].second, environment.DefaultDownloads().string()) << c.name;
        }
        EXPECT_EQ(SerializableEngineSettings::Load()->SavePath(), settings.SavePath()) << c.name;
    }
}

TEST(DownloadFolderAccessTest, TheProbeNeverTouchesAUsersFile) {
    Testing::TemporaryDirectory dir;
    Testing::WriteText(dir / "dummy", "mine");
    EXPECT_TRUE(DownloadFolderAccess::CanWrite(dir.Path().string()));
    EXPECT_EQ(Testing::ReadText(dir / "dummy"), "mine");
    // One entry means that "dummy" is still alone: the probe left nothing of its own beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
    // /proc exists as a directory but takes no new files, even from root, so the result does not
    // depend on who runs the test.
    EXPECT_FALSE(DownloadFolderAccess::CanWrite("/proc"));
}

} // namespace
} // namespace Kelvane::GUI
