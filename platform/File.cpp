/*
 * Creates, finds and overwrites files named by path text. Each call first passes its path through
 * Detail::Resolve, which decides whether it lies in the local data folder, and that decides
 * whether missing folders may be made. Nothing is kept between calls: a descriptor is opened and
 * closed within one method. Operating-system errors leave as the exceptions that ThrowErrno picks
 * from errno.
 */
#include "platform/File.hpp"

#include "platform/ApplicationData.hpp"
#include "platform/Directory.hpp"
#include "platform/Exceptions.hpp"
#include "platform/FileSystemError.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kelvane::Platform {

using Detail::ThrowErrno;

namespace {

// The file's folder and name; for a file of the local folder, missing folders
// are created, elsewhere the folder must already exist.
std::string FolderFor(const Detail::ResolvedPath& resolved, std::string& name) {
    // For a relative part "a/b/c.txt" the name is "c.txt" and the folders to create are "a/b"; a
    // bare "c.txt" has no slash in its relative part and needs only the local folder itself.
    const auto slash = resolved.Full.rfind('/');
    name = resolved.Full.substr(slash + 1);
    if (resolved.InLocalFolder) {
        const auto cut = resolved.Relative.rfind('/');
        const std::string folders =
            cut == std::string::npos ? std::string() : resolved.Relative.substr(0, cut);
        return Directory::GetOrCreateFolders(ApplicationData::LocalFolder(), folders);
    }
    // A file directly under the root has its slash at 0, where the cut would give an empty text
    // instead of "/".
    return slash == 0 ? std::string("/") : resolved.Full.substr(0, slash);
}

// Takes over fd on failure: it is closed here before the throw, so the caller closes it only after
// a normal return. A write may take fewer bytes than asked, hence the loop.
void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            ThrowErrno(error, "Could not write", path);
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::string File::ResolvePath(const std::string& path) {
    return Detail::Resolve(path).Full;
}

std::string File::GetFile(const std::string& path) {
    const std::string full = ResolvePath(path);
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0)
        ThrowErrno(errno, "Could not find file", full);
    if (!S_ISREG(info.st_mode))
        throw FileNotFoundException("'" + full + "' is not a file",
                                    std::make_error_code(std::errc::is_a_directory));
    return full;
}

std::optional<std::string> File::TryGetFile(const std::string& path) {
    try {
        return GetFile(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A path that runs through a regular file as if it were a folder also counts as missing, since
// "not a directory" is raised as FileNotFoundException.
bool File::Exists(const std::string& path) {
    try {
        GetFile(path);
        return true;
    } catch (const FileNotFoundException&) {
        return false;
    }
}

std::string File::Create(const std::string& path) {
    Framework::Log::VidavOvudaDirovo::Log.Info("File.Create path = " + path);
    const auto resolved = Detail::Resolve(path);
    if (resolved.InLocalFolder && resolved.Relative.empty())
        throw ArgumentException("The path '" + path + "' names a folder", "path");
    std::string name;
    const std::string folder = FolderFor(resolved, name);
    const std::string full = folder == "/" ? "/" + name : folder + "/" + name;
    // O_EXCL makes the existence test and the creation one step, so of two callers creating the
    // same file only one succeeds.
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        ThrowErrno(errno, "Could not create file", full);
    ::close(fd);
    return full;
}

void File::WriteAllBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
    const auto existing = TryGetFile(path);
    const std::string full = existing ? *existing : Create(path);
    const int fd = ::open(full.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        ThrowErrno(errno, "Could not open file", full);
    WriteAll(fd, bytes, full);
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0)
        ThrowErrno(errno, "Could not write", full);
}

} // namespace Kelvane::Platform
