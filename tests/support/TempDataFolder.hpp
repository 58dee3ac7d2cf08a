// Points the app's local data folder (HALVORN_DATA_DIR) at a fresh temporary
// folder for the life of the object, then restores the old value and removes
// the folder with everything in it.
#pragma once

#include "tests/support/TemporaryDirectory.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace Kelvane::Testing {

class TempDataFolder {
public:
    TempDataFolder() {
        if (const char* old = std::getenv("HALVORN_DATA_DIR"))
            old_ = old;
        setenv("HALVORN_DATA_DIR", path_.c_str(), 1);
    }
    ~TempDataFolder() {
        if (old_)
            setenv("HALVORN_DATA_DIR", old_->c_str(), 1);
        else
            unsetenv("HALVORN_DATA_DIR");
    }
    TempDataFolder(const TempDataFolder&) = delete;
    TempDataFolder& operator=(const TempDataFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void Write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }

private:
    TemporaryDirectory directory_;
    std::string path_ = directory_.Path().string();
    std::optional<std::string> old_;
};

} // namespace Kelvane::Testing
