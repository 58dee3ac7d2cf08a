// Making sure the download folder can be written before the engine starts.
// The folder in the engine settings (SavePath) is opened and probed with a
// "dummy" file; when it is gone or read-only the app falls back to its
// default folder (the XDG download directory's "Halvorn" folder) after
// asking the user through IFolderAccessUi, who may pick another folder
// instead. Without a user interface the proposed folder is taken silently.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace Kelvane::GUI {

namespace DataModel {
class SerializableEngineSettings;
}

// What the folder check needs of the user interface; the desktop app
// implements it with its dialogs, tests with a scripted one.
class IFolderAccessUi {
public:
    virtual ~IFolderAccessUi() = default;
    // False during a start without a window (the proposed folder is then taken).
    virtual bool HasWindow() const = 0;
    // Tells the user the old folder cannot be used. True: let the user pick a
    // folder (ChangeFolder); false: use the proposed one.
    virtual bool AskSelectFolderInstead(const std::string& oldFolder, const std::string& proposedFolder) = 0;
    // The folder picker; none when the user cancels.
    virtual std::optional<std::string> ChangeFolder() = 0;
};

class DownloadFolderAccess {
public:
    static constexpr const char* DefaultFolderName = "Halvorn";
    static constexpr const char* ProbeFileName = "dummy";

    // The default download folder, created when missing.
    static std::string GetDefaultDownloadFolder();
    // The folder at an absolute path, or a relative one inside the local data
    // folder; FileNotFoundException when it is not a folder.
    static std::string GetFolder(const std::string& path);
    static bool FolderExists(const std::string& path);
    // Creates and deletes a probe file; false when the folder cannot be written.
    static bool CanWrite(const std::string& folder);
    static std::string DisplayPath(const std::string& path) { return path; }

    // The check before the engine starts. Returns whether SavePath changed
    // (it has then been saved to the settings file).
    static bool CheckDownloadFolderAccess(DataModel::SerializableEngineSettings& settings,
                                          IFolderAccessUi* ui);

    // Asks the user what to use instead of oldFolder; the path to use.
    static std::string NotifyLostFolderAccess(const std::string& proposed, const std::string& oldFolder,
                                              IFolderAccessUi* ui);
    // The picker with the refusals of the app's own and system folders; none
    // when cancelled or refused.
    static std::optional<std::string> ChangeFolder(IFolderAccessUi* ui);
};

} // namespace Kelvane::GUI
