// Points the app's local data folder (HALVORN_DATA_DIR) at a fresh temporary
// folder for the life of the object, then restores the old value and removes
// the folder with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace Kelvane::Testing {

class TempDataFolder {
public:
    TempDataFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "halvorn-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        if (const char* old = std::getenv("HALVORN_DATA_DIR"))
            old_ = old;
        setenv("HALVORN_DATA_DIR", path_.c_str(), 1);
    }
    ~TempDataFolder() {
        if (old_)
            setenv("HALVORN_DATA_DIR", old_->c_str(), 1);
        else
            unsetenv("HALVORN_DATA_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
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
    std::string path_;
    std::optional<std::string> old_;
};

} // namespace Kelvane::Testing
