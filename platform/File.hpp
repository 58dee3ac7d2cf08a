// Whole-file operations on paths. A relative path names a file of the local
// data folder (ApplicationData::LocalFolder()); an absolute path is used as it
// is. A relative path may not climb out of that folder with "..".
// Files are named by their absolute path text (what GetFile returns).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Kelvane::Platform {

class File {
public:
    // True for an existing regular file; false when nothing (or a folder) is
    // there; other failures (access denied) are raised.
    static bool Exists(const std::string& path);

    // The absolute path of an existing regular file; FileNotFoundException otherwise.
    static std::string GetFile(const std::string& path);
    // GetFile, or nothing on any failure.
    static std::optional<std::string> TryGetFile(const std::string& path);

    // Creates a new empty file and returns its absolute path; fails when the
    // file exists. Missing folders are created inside the local data folder;
    // elsewhere the folder must exist. Logs "File.Create path = <path>" (Info).
    static std::string Create(const std::string& path);

    // Replaces the file's content, creating the file when missing.
    static void WriteAllBytes(const std::string& path, std::span<const std::uint8_t> bytes);

    // Where a path leads: relative paths resolved in the local data folder.
    static std::string ResolvePath(const std::string& path);
};

} // namespace Kelvane::Platform
