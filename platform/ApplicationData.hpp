// Where the app keeps its own files and where the user's downloads go.
//   LocalFolder():     $HALVORN_DATA_DIR when set (tests point it at a temporary
//                      folder), else $XDG_DATA_HOME/halvorn, else
//                      ~/.local/share/halvorn. Created when missing.
//   DownloadsFolder(): XDG_DOWNLOAD_DIR of ~/.config/user-dirs.dirs (or of
//                      $XDG_CONFIG_HOME/user-dirs.dirs) when given, else ~/Downloads.
// Both are absolute paths without a trailing slash, read from the environment
// at each call.
#pragma once

#include <string>

namespace Kelvane::Platform {

class ApplicationData {
public:
    static std::string LocalFolder();
    static std::string DownloadsFolder();
    static std::string HomeFolder();
};

} // namespace Kelvane::Platform
