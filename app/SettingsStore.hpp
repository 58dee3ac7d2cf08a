// The load and save of the app's files in the local data folder (the engine
// settings, the history, every torrent's settings and fast resume, the DHT
// nodes, the remote settings cache). File names are relative to the local
// data folder (ApplicationData::LocalFolder(), re-read at every call) unless
// they are absolute.
//
// Every write goes through the one SaveExecutor and AtomicFile: it is
// serialised with every other write, and a crash leaves the old file or the
// new one. A write whose bytes equal what this process last read from or wrote
// to that file is skipped, so a periodic save rewrites only what changed.
//
// Classes saved here give `std::string ToXml() const` and
// `static std::optional<T> FromXml(std::string_view)`.
#pragma once

#include "app/AtomicFile.hpp"
#include "platform/Task.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Kelvane::GUI {

class SettingsStore {
public:
    // The absolute path of a file name.
    static std::string PathOf(const std::string& fileName);

    // Serialises now (a snapshot of the value) and writes on the save
    // executor. True when written (or unchanged); a failure is logged
    // "Can't save settings" (Critical) with its text, and gives false.
    template <typename T> static Platform::Task<bool> SaveAsync(const std::string& fileName, const T& value) {
        return SaveBytesAsync(fileName, ToBytes(value.ToXml()));
    }
    static Platform::Task<bool> SaveBytesAsync(const std::string& fileName, std::vector<std::uint8_t> bytes,
                                               bool final = false);
    // Writes a batch at once (one folder flush per folder); unchanged files are skipped.
    // Runs on the calling thread: call it on the save executor.
    static void WriteBatchNow(std::vector<FileWrite> files);
    // Deletes a file through the executor (ordered after earlier writes of it).
    static Platform::Task<void> DeleteAsync(const std::string& fileName);

    // None when the file is missing or unreadable or does not parse.
    template <typename T> static std::optional<T> Load(const std::string& fileName) {
        const auto bytes = ReadBytes(fileName);
        if (!bytes)
            return std::nullopt;
        try {
            return T::FromXml(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        } catch (...) {
            return std::nullopt;
        }
    }
    // The file's bytes, remembered as its known content; none when missing or unreadable.
    static std::optional<std::vector<std::uint8_t>> ReadBytes(const std::string& fileName);

    static std::vector<std::uint8_t> ToBytes(std::string_view text) {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    // Forgets what is known of the files (tests that edit files by hand).
    static void ForgetKnownContent();

private:
    static bool IsKnown(const std::string& path, const std::vector<std::uint8_t>& bytes);
    static void Remember(const std::string& path, const std::vector<std::uint8_t>& bytes);
    static void Forget(const std::string& path);

    static std::mutex& KnownMutex();
    static std::unordered_map<std::string, std::vector<std::uint8_t>>& Known();
};

} // namespace Kelvane::GUI
