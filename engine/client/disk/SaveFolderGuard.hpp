// The rule that keeps a torrent's data inside its folder: before the disk
// code opens or creates a file, the file's full path must lie strictly below
// the torrent's save folder. Both paths are made absolute (a relative path is
// in the local data folder, as the platform resolves it) and lexically normal
// ("." and empty parts dropped, ".." taking one part off), then compared
// exactly, case-sensitively, at a "/" boundary: "/data/t2/x" is not inside
// "/data/t". Metainfo and renames are outside input; this check is what
// stands between a crafted path and a file of the user's elsewhere.
#pragma once

#include <string>

namespace Kelvane::Client {

class SaveFolderGuard {
public:
    // The absolute, lexically normal form of the path, without a trailing "/"
    // ("/" itself for the root). An empty path or one holding a null character
    // is an ArgumentException "path".
    static std::string Normalise(const std::string& path);

    // Whether path lies strictly below folder.
    static bool IsInside(const std::string& folder, const std::string& path);

    // IsInside, or UnauthorizedAccessException "The path '<path>' lies outside
    // the torrent's folder '<folder>'".
    static void Check(const std::string& folder, const std::string& path);
};

} // namespace Kelvane::Client
