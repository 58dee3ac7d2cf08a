/*
 * Decides where a path text leads and which exception a failed system call becomes. Resolve works
 * on the text alone: it never asks the disk whether the path exists and follows no links. Relative
 * paths, and absolute ones that begin with the local folder, come back in one normal form with
 * their part below that folder; others pass unchanged.
 */
#include "platform/FileSystemError.hpp"

#include "platform/ApplicationData.hpp"
#include "platform/Exceptions.hpp"

#include <cerrno>

namespace Kelvane::Platform::Detail {

void ThrowFileSystemError(std::error_code error, const std::string& what, const std::string& path) {
    const std::string message = what + " '" + path + "': " + error.message();
    // "Not a directory" means that a folder on the way is really a file, so the target cannot
    // exist.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        throw FileNotFoundException(message, error);
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
        error == std::errc::read_only_file_system)
        throw UnauthorizedAccessException(message, error);
    throw IOException(message, error);
}

void ThrowErrno(int error, const std::string& what, const std::string& path) {
    // error must be an errno value taken right after the failing call, since building the strings
    // for what and path may change errno.
    ThrowFileSystemError(std::error_code(error, std::generic_category()), what, path);
}

namespace {

// Splits at "/" and refuses "." and "..": a path inside the local folder must stay inside it.
void CheckParts(const std::string& relative, const std::string& original) {
    std::size_t start = 0;
    // Runs while start is at most the length, so the last part is checked too. For "a/b" the parts
    // begin at 0 and 2, and the next start, 4, ends the loop. Empty parts, as in "a//b", pass.
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const auto part = relative.substr(start, end - start);
        // Compares whole parts, so names such as "..a" or "a..b" are allowed.
        if (part == "." || part == "..")
            throw ArgumentException("The path '" + original + "' leaves its folder", "path");
        start = end + 1;
    }
}

// Drops slashes at both ends; a text made only of slashes becomes empty.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of('/');
    return text.substr(first, last - first + 1);
}

} // namespace

ResolvedPath Resolve(const std::string& path) {
    if (path.empty())
        throw ArgumentException("The path is empty", "path");
    // System calls read the path as a C string and would stop at the null, acting on a shorter
    // path than the one checked.
    if (path.find('\0') != std::string::npos)
        throw ArgumentException("The path holds a null character", "path");
    const std::string local = ApplicationData::LocalFolder();
    if (path.front() != '/') {
        const std::string relative = Trim(path);
        CheckParts(relative, path);
        return {relative.empty() ? local : local + "/" + relative, true, relative};
    }
    // File systems here are case-sensitive: the folder is matched exactly and
    // only at a "/" boundary ("/data/halvorn2" is not inside "/data/halvorn").
    if (path.compare(0, local.size(), local) == 0 &&
        (path.size() == local.size() || path[local.size()] == '/')) {
        // With the local folder "/data/halvorn", the path "/data/halvorn//a/" gives the relative
        // part "a" and the full path "/data/halvorn/a".
        const std::string relative = Trim(path.substr(local.size()));
        CheckParts(relative, path);
        return {relative.empty() ? local : local + "/" + relative, true, relative};
    }
    return {path, false, {}};
}

} // namespace Kelvane::Platform::Detail
