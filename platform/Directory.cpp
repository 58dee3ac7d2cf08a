/*
 * Creates, finds and lists folders with POSIX calls and std::filesystem, once Detail::Resolve has
 * interpreted the caller's path. Outside the local folder, creation first climbs and then
 * descends: GetFolderAsync walks up to the nearest existing folder, and GetOrCreateFolders makes
 * the remaining parts below it one at a time. No state is kept between calls.
 */
#include "platform/Directory.hpp"

#include "platform/ApplicationData.hpp"
#include "platform/Exceptions.hpp"
#include "platform/FileSystemError.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace Kelvane::Platform {

namespace {

// Follows symbolic links, so a link to a folder counts. Any stat failure, a denied one included,
// reads as "not a folder".
bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// "/a/b" gives "/a", "/a" gives "/", and "/" gives itself; a name without a slash gives an empty
// string. GetFolderAsync ends its climb on the last two.
std::string ParentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

std::string Directory::CreateDirectory(const std::string& path) {
    Framework::Log::VidavOvudaDirovo::Log.Info("Directory.CreateDirectory path = " + path);
    const auto resolved = Detail::Resolve(path);
    if (resolved.InLocalFolder)
        return GetOrCreateFolders(ApplicationData::LocalFolder(), resolved.Relative);
    const std::string full = WithoutTrailingSlash(resolved.Full);
    const auto root = GetFolderAsync(full);
    if (!root)
        throw FileNotFoundException("Could not find a part of the path '" + full + "'",
                                    std::make_error_code(std::errc::no_such_file_or_directory));
    // With full "/home/u/a/b" and an existing root "/home/u", rest is "/a/b"; its leading slash is
    // skipped as an empty part later.
    const std::string rest = full.size() > root->size() ? full.substr(root->size()) : std::string();
    return GetOrCreateFolders(*root, rest);
}

std::optional<std::string> Directory::GetFolderAsync(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    std::string current = WithoutTrailingSlash(Detail::Resolve(path).Full);
    for (;;) {
        if (IsFolder(current))
            return current;
        const std::string parent = ParentOf(current);
        if (parent.empty() || parent == current)
            return std::nullopt;
        current = parent;
    }
}

std::string Directory::GetOrCreateFolders(const std::string& folder, const std::string& relativePath) {
    std::string current = WithoutTrailingSlash(folder);
    std::size_t start = 0;
    while (start < relativePath.size()) {
        auto end = relativePath.find('/', start);
        if (end == std::string::npos)
            end = relativePath.size();
        // "/a//b/" yields "", "a", "" and "b"; after the last slash start equals the size and the
        // loop ends.
        const std::string part = relativePath.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue; // the slashes at either end, or doubled ones
        if (part == "." || part == "..")
            throw ArgumentException("The folder name '" + part + "' is not allowed", "relativePath");
        const std::string next = Join(current, part);
        // Trying mkdir first, rather than testing for the folder, tolerates another process
        // creating it in between. Folders made for earlier parts stay when a later one fails.
        if (::mkdir(next.c_str(), 0777) != 0) {
            const int error = errno;
            if (error != EEXIST)
                Detail::ThrowErrno(error, "Could not create folder", next);
            // EEXIST is also reported for a plain file of that name, which cannot hold the next
            // part.
            if (!IsFolder(next))
                Detail::ThrowErrno(ENOTDIR, "Could not create folder", next);
        }
        current = next;
    }
    return current;
}

std::vector<std::string> Directory::GetFiles(const std::string& path) {
    const std::string folder = WithoutTrailingSlash(Detail::Resolve(path).Full);
    std::vector<std::string> files;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error)
        Detail::ThrowFileSystemError(error, "Could not list folder", folder);
    const std::filesystem::directory_iterator end;
    while (it != end) {
        // An entry whose type cannot be read is left out instead of failing the whole listing.
        std::error_code ignored;
        if (it->is_regular_file(ignored))
            files.push_back(Join(folder, it->path().filename().string()));
        it.increment(error);
        if (error)
            Detail::ThrowFileSystemError(error, "Could not list folder", folder);
    }
    return files;
}

} // namespace Kelvane::Platform
