/*
 * Settles on a download folder by trying real file operations on it. CheckDownloadFolderAccess
 * drives the rest: GetFolder resolves the saved path, CanWrite probes it, and if either fails
 * NotifyLostFolderAccess chooses between the default folder and one from ChangeFolder. A missing
 * folder travels as FileNotFoundException and becomes a plain false, while a failure to create the
 * default folder reaches the caller.
 */
#include "app/DownloadFolderAccess.hpp"

#include "app/SerializableEngineSettings.hpp"
#include "platform/ApplicationData.hpp"
#include "platform/Exceptions.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Kelvane::GUI {

using Framework::Log::VidavOvudaDirovo;

std::string DownloadFolderAccess::GetDefaultDownloadFolder() {
    const std::string folder = Platform::ApplicationData::DownloadsFolder() + "/" + DefaultFolderName;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        throw Platform::IOException("Cannot create the download folder " + folder + ": " + error.message(),
                                    error);
    return folder;
}

std::string DownloadFolderAccess::GetFolder(const std::string& path) {
    const std::string resolved =
        !path.empty() && path.front() == '/' ? path : Platform::ApplicationData::LocalFolder() + "/" + path;
    struct stat info {};
    // The empty test is needed because an empty path resolves to the data folder itself, which
    // would pass as a folder. stat follows links, so a link to a folder is accepted.
    if (path.empty() || ::stat(resolved.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw Platform::FileNotFoundException("Could not find a part of the path '" + resolved + "'");
    return resolved;
}

bool DownloadFolderAccess::FolderExists(const std::string& path) {
    try {
        GetFolder(path);
        return true;
    } catch (const Platform::FileNotFoundException&) {
        return false;
    }
}

bool DownloadFolderAccess::CanWrite(const std::string& folder) {
    // A unique name, so that a user's own "dummy" file is never touched.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = attempt == 0
                                     ? std::string(ProbeFileName)
                                     : std::string(ProbeFileName) + " (" + std::to_string(attempt) + ")";
        const std::string probe = folder + "/" + name;
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // O_EXCL makes open fail on a taken name; just that failure moves on, from "dummy" to
            // "dummy (1)" and up to "dummy (99)". Any other error, such as a read-only file
            // system, ends the probe.
            if (errno == EEXIST)
                continue;
            return false;
        }
        ::close(fd);
        return ::unlink(probe.c_str()) == 0;
    }
    return false;
}

std::optional<std::string> DownloadFolderAccess::ChangeFolder(IFolderAccessUi* ui) {
    if (!ui)
        return std::nullopt;
    auto chosen = ui->ChangeFolder();
    if (!chosen)
        return std::nullopt;
    std::error_code error;
    // Resolves links and ".." first, so that "/home/../home" is compared as "/home" below; if that
    // fails the choice is tested as given.
    const auto canonical = std::filesystem::weakly_canonical(*chosen, error);
    const std::string path = error ? *chosen : canonical.string();
    // The app's own data folder and the folder of every user's home are no download folders.
    if (path == Platform::ApplicationData::LocalFolder() || path == "/home" || path == "/" ||
        !FolderExists(path) || !CanWrite(path)) {
        // A refusal is only logged; the caller gets the same empty result as for a cancelled
        // picker.
        VidavOvudaDirovo::Log.Warn("strUnsupportedFolder: " + path);
        return std::nullopt;
    }
    return path;
}

std::string DownloadFolderAccess::NotifyLostFolderAccess(const std::string& proposed,
                                                         const std::string& oldFolder, IFolderAccessUi* ui) {
    if (!ui || !ui->HasWindow())
        return proposed;
    if (ui->AskSelectFolderInstead(DisplayPath(oldFolder), DisplayPath(proposed))) {
        // The picker is offered once; cancelling it or choosing a refused folder falls through to
        // the proposed one.
        if (auto chosen = ChangeFolder(ui))
            return *chosen;
    }
    return proposed;
}

bool DownloadFolderAccess::CheckDownloadFolderAccess(DataModel::SerializableEngineSettings& settings,
                                                     IFolderAccessUi* ui) {
    const std::string before = settings.SavePath();
    if (!before.empty()) {
        bool usable = false;
        try {
            usable = CanWrite(GetFolder(before));
        } catch (const Platform::FileNotFoundException&) {
            usable = false;
        }
        if (!usable) {
            VidavOvudaDirovo::Log.Warn("The download folder " + before + " cannot be written");
            // The default folder is created before the user is asked, so it exists even if another
            // one is picked.
            settings.SetSavePath(NotifyLostFolderAccess(GetDefaultDownloadFolder(), before, ui));
        }
    } else {
        settings.SetSavePath(GetDefaultDownloadFolder());
    }
    // The path can come out unchanged: a saved default folder that was deleted is created again
    // under the same name, and there is nothing to save.
    if (settings.SavePath() == before)
        return false;
    settings.SaveAsync().Wait();
    return true;
}

} // namespace Kelvane::GUI
