// Folder operations on paths; relative paths are folders of the local data
// folder, as in File. Folders are named by their absolute path text.
// (GetFolderAsync keeps its given name; like everything here it completes
// before it returns.)
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Kelvane::Platform {

class Directory {
public:
    // Creates the folder and any missing parents; an existing folder is fine.
    // Returns its absolute path. Logs "Directory.CreateDirectory path = <path>" (Info).
    static std::string CreateDirectory(const std::string& path);

    // The folder at path or, when that cannot be opened, the nearest existing
    // folder above it; nothing when no folder on the path can be opened.
    static std::optional<std::string> GetFolderAsync(const std::string& path);

    // Opens or creates each "/"-separated part of relativePath in turn below
    // folder and returns the last one (folder itself for an empty path).
    // "." and ".." parts are argument errors.
    static std::string GetOrCreateFolders(const std::string& folder, const std::string& relativePath);

    // Absolute paths of the regular files directly in the folder, in the order
    // the file system lists them.
    static std::vector<std::string> GetFiles(const std::string& path);
};

} // namespace Kelvane::Platform
