/*
 * Works out the home, data and downloads folders from environment variables, the password database
 * and the desktop's user-dirs.dirs file. HomeFolder is the base the other two fall back on.
 * Relative values of HOME and the XDG variables are ignored, and each lookup ends in a fixed
 * default, so callers get a path even on a bare system.
 */
#include "platform/ApplicationData.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Kelvane::Platform {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool IsAbsolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

std::string WithoutTrailingSlash(std::string path) {
    // Stops at one character so that the root "/" survives.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The value of a user-dirs.dirs line: a shell-quoted "$HOME/..." or absolute path.
std::string ParseUserDir(std::string_view value, const std::string& home) {
    if (value.size() < 2 || value.front() != '"')
        return {};
    const auto close = value.rfind('"');
    if (close == 0)
        return {};
    std::string text;
    // Undoes backslash escapes up to the last quote. With home "/home/u", "$HOME/DL/" becomes
    // "/home/u/DL"; "$HOMEX/a" is not expanded, since a slash or the end must follow the variable,
    // and is then refused as not absolute.
    for (std::size_t i = 1; i < close; ++i) {
        if (value[i] == '\\' && i + 1 < close)
            ++i;
        text += value[i];
    }
    constexpr std::string_view homeVariable = "$HOME";
    if (text.compare(0, homeVariable.size(), homeVariable) == 0 &&
        (text.size() == homeVariable.size() || text[homeVariable.size()] == '/'))
        text = home + text.substr(homeVariable.size());
    if (!IsAbsolute(text))
        return {};
    return WithoutTrailingSlash(text);
}

} // namespace

std::string ApplicationData::HomeFolder() {
    const std::string home = Env("HOME");
    if (IsAbsolute(home))
        return WithoutTrailingSlash(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The entry's strings lie in buffer, so the folder is copied into the result before buffer
    // goes away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        IsAbsolute(found->pw_dir))
        return WithoutTrailingSlash(found->pw_dir);
    return "/tmp";
}

std::string ApplicationData::LocalFolder() {
    std::string folder = Env("HALVORN_DATA_DIR");
    if (!folder.empty()) {
        std::error_code error;
        // A relative override is resolved against the current directory, so later directory
        // changes do not move the folder.
        auto absolute = std::filesystem::absolute(folder, error);
        if (!error)
            folder = absolute.string();
    } else {
        const std::string dataHome = Env("XDG_DATA_HOME");
        folder = IsAbsolute(dataHome) ? dataHome + "/halvorn" : HomeFolder() + "/.local/share/halvorn";
    }
    folder = WithoutTrailingSlash(folder);
    // A fresh account has no data folder yet; the files and the log need one.
    std::error_code ignored;
    // A failure is not reported: the path is returned even if the folder could not be created.
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

std::string ApplicationData::DownloadsFolder() {
    const std::string home = HomeFolder();
    const std::string configHome = Env("XDG_CONFIG_HOME");
    const std::string config = IsAbsolute(configHome) ? WithoutTrailingSlash(configHome) : home + "/.config";
    std::ifstream dirs(config + "/user-dirs.dirs");
    std::string line;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    while (std::getline(dirs, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
            continue;
        std::string folder = ParseUserDir(std::string_view(line).substr(start + key.size()), home);
        // An unusable value does not end the search; the first usable one wins. A missing file
        // yields no lines and leads to the default.
        if (!folder.empty())
            return folder;
    }
    return home + "/Downloads";
}

} // namespace Kelvane::Platform
