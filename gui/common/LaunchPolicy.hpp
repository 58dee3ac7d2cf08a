// What the app may hand to the desktop's handler: a downloaded file or folder
// is opened only when its real path (links resolved) lies inside the download
// folder, and a file only when it is not a program: no execute permission, no
// desktop entry, no script or executable by its content type. A torrent's data
// comes from strangers; opening it must never run it.
#pragma once

#include <QString>

namespace Kelvane::GUI::Common {

class LaunchPolicy {
public:
    // Empty when allowed, else the reason (for the log).
    static QString CheckFile(const QString& path, const QString& downloadFolder);
    static QString CheckFolder(const QString& path, const QString& downloadFolder);
    // True when child (a canonical path) is root or lies below it, compared at
    // a "/" boundary.
    static bool IsInside(const QString& child, const QString& root);
};

} // namespace Kelvane::GUI::Common
