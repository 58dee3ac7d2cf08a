// Turns an operating-system failure on a path into the platform's exception:
// a missing file or folder is FileNotFoundException, a refusal is
// UnauthorizedAccessException, anything else IOException; each carries the
// error code. Shared by File, Directory, FileStream and StorageFileHelper.
#pragma once

#include <string>
#include <system_error>

namespace Kelvane::Platform::Detail {

[[noreturn]] void ThrowFileSystemError(std::error_code error, const std::string& what,
                                       const std::string& path);
[[noreturn]] void ThrowErrno(int error, const std::string& what, const std::string& path);

// Where a path leads (a relative path lies in the local data folder) and, when
// it lies inside that folder, its part below it ("" for the folder itself).
struct ResolvedPath {
    std::string Full;
    bool InLocalFolder = false;
    std::string Relative;
};
ResolvedPath Resolve(const std::string& path);

} // namespace Kelvane::Platform::Detail
