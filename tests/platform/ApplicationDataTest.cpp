/*
 * Checks how ApplicationData chooses the data folder and the downloads folder from environment
 * variables and the user-dirs.dirs file. Each test points HOME at a temporary folder and then
 * changes the other inputs row by row, calling the function again after each change. The
 * environment belongs to the whole process, so changes go through an Environment object that
 * undoes them at the end of the test. It is declared after the temporary folder and so puts the
 * variables back before that folder object is destroyed.
 */
#include "platform/ApplicationData.hpp"

#include "tests/support/TempDataFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

using Kelvane::Platform::ApplicationData;
using Kelvane::Testing::TempDataFolder;

namespace {

// Sets environment variables for one scope, then puts the old values back.
class Environment {
public:
    void Set(const char* name, std::optional<std::string> value) {
        // Only the first Set of a name saves the old value. A later one would find the test's own
        // value: the loop below sets HALVORN_DATA_DIR four times.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // No value records that the variable was not set, so the destructor removes it again
            // instead of leaving it empty. The text is copied because setenv may invalidate what
            // getenv returned.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~Environment() {
        for (const auto& [name, value] : saved_)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ApplicationDataTest, LocalFolder) {
    TempDataFolder home;
    Environment env;
    env.Set("HOME", home.Path());
    struct Case {
        std::optional<std::string> dataDir, dataHome;
        std::string expected;
    };
    // The override wins and is used as it is, less its trailing slash. Next comes XDG_DATA_HOME
    // with "halvorn" added, but only if it is absolute; a relative one counts as not set.
    const Case cases[] = {
        {home / "override/", home / "xdg", home / "override"},
        {std::nullopt, home / "xdg", home / "xdg/halvorn"},
        {std::nullopt, std::string("relative/xdg"), home / ".local/share/halvorn"},
        {std::nullopt, std::nullopt, home / ".local/share/halvorn"},
    };
    for (const auto& c : cases) {
        env.Set("HALVORN_DATA_DIR", c.dataDir);
        env.Set("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(ApplicationData::LocalFolder(), c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(c.expected)) << "created when missing";
    }
}

TEST(ApplicationDataTest, DownloadsFolderFollowsUserDirs) {
    TempDataFolder home;
    Environment env;
    env.Set("HOME", home.Path());
    env.Set("XDG_CONFIG_HOME", std::nullopt);
    struct Case {
        std::optional<std::string> userDirs;
        std::string expected;
    };
    // $HOME is expanded only as a whole name, so $HOMEWORK is not taken for it. A relative,
    // unquoted or otherwise unusable value falls back to Downloads.
    const Case cases[] = {
        {std::nullopt, home / "Downloads"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n",
         home / "Telechargements"},
        {"XDG_DOWNLOAD_DIR=\"/srv/dl/\"\n", "/srv/dl"},
        {"  XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\"\n", home / "with \"quote"},
        {"XDG_DOWNLOAD_DIR=\"relative\"\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", home / "Downloads"},
    };
    std::filesystem::create_directories(home / ".config");
    for (const auto& c : cases) {
        // Clears the file of the previous row, which a row without a file would otherwise read.
        std::filesystem::remove(home / ".config/user-dirs.dirs");
        if (c.userDirs)
            TempDataFolder::Write(home / ".config/user-dirs.dirs", *c.userDirs);
        EXPECT_EQ(ApplicationData::DownloadsFolder(), c.expected) << c.userDirs.value_or("(none)");
    }

    // The last row's file is still in .config, so the result also shows which of the two folders
    // is read.
    env.Set("XDG_CONFIG_HOME", home / "cfg");
    std::filesystem::create_directories(home / "cfg");
    TempDataFolder::Write(home / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/fromcfg\"\n");
    EXPECT_EQ(ApplicationData::DownloadsFolder(), home / "fromcfg");
}

} // namespace
