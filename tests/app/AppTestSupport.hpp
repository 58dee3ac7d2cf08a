// What the app shell's tests share: a private local data folder and download
// folder per test (HALVORN_DATA_DIR, HOME and XDG_CONFIG_HOME point into a
// temporary directory), golden files, and a scripted folder dialog.
#pragma once

#include "app/DownloadFolderAccess.hpp"
#include "app/SettingsStore.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Kelvane::Testing {

// Construction creates the folders and redirects the variables; destruction puts back the values
// that Save recorded. Environment variables belong to the whole process, so tests using this must
// not run side by side in one process. The destructor body runs before the members are destroyed,
// so the variables are restored while root_ still exists.
class AppEnvironment {
public:
    AppEnvironment() : root_("halvorn-app") {
        std::filesystem::create_directories(DataDir());
        std::filesystem::create_directories(Home() / "config");
        Save("HALVORN_DATA_DIR", DataDir().string());
        Save("HOME", Home().string());
        Save("XDG_CONFIG_HOME", (Home() / "config").string());
        ::unsetenv("XDG_DATA_HOME");
        GUI::SettingsStore::ForgetKnownContent();
    }
    ~AppEnvironment() {
        // An empty optional means the variable was not set before, so it is removed again; one
        // that was set but empty is put back as empty.
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    std::filesystem::path DataDir() const { return root_.Path() / "data"; }
    std::filesystem::path Home() const { return root_.Path() / "home"; }
    std::filesystem::path DefaultDownloads() const { return Home() / "Downloads" / "Halvorn"; }
    std::filesystem::path TorrentsDir() const { return DataDir() / "Torrents"; }
    const std::filesystem::path& Root() const { return root_.Path(); }

private:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. Save
    // each name only once: restoring runs in saving order, so a second entry would bring back the
    // redirected value.
    void Save(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    TemporaryDirectory root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A file that cannot be opened reads as an empty text, so comparing with "" does not prove that
// the file exists.
inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The parent folder must already exist, as it is not created here.
inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
}

// HALVORN_SOURCE_DIR has to be defined by the build.
inline std::filesystem::path GoldenPath(const std::string& name) {
    return std::filesystem::path(HALVORN_SOURCE_DIR) / "tests/app/golden" / name;
}

// Answers the folder dialogs from a script and records what it was asked.
class ScriptedFolderUi final : public GUI::IFolderAccessUi {
public:
    bool Window = true;
    bool SelectInstead = false;
    // Answers for ChangeFolder, used from the front. An entry without a value and an exhausted
    // script both answer nullopt.
    std::deque<std::optional<std::string>> Picks;
    // The old and the proposed folder of each question, in the order asked.
    std::vector<std::pair<std::string, std::string>> Asked;

    bool HasWindow() const override { return Window; }
    bool AskSelectFolderInstead(const std::string& oldFolder, const std::string& proposedFolder) override {
        Asked.emplace_back(oldFolder, proposedFolder);
        return SelectInstead;
    }
    std::optional<std::string> ChangeFolder() override {
        if (Picks.empty())
            return std::nullopt;
        // Copied first, because pop_front destroys the element.
        auto pick = Picks.front();
        Picks.pop_front();
        return pick;
    }
};

} // namespace Kelvane::Testing
