#include "engine/client/disk/SaveFolderGuard.hpp"

#include "platform/Exceptions.hpp"
#include "platform/File.hpp"

#include <string_view>
#include <system_error>

namespace Kelvane::Client {

std::string SaveFolderGuard::Normalise(const std::string& path) {
    if (path.empty())
        throw Platform::ArgumentException("The path is empty", "path");
    if (path.find('\0') != std::string::npos)
        throw Platform::ArgumentException("The path holds a null character", "path");
    const std::string absolute = path.front() == '/' ? path : Platform::File::ResolvePath(path);

    std::string normal;
    normal.reserve(absolute.size());
    std::string_view rest(absolute);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            const auto cut = normal.rfind('/');
            normal.resize(cut == std::string::npos ? 0 : cut);
            continue;
        }
        normal += '/';
        normal += part;
    }
    return normal.empty() ? std::string("/") : normal;
}

bool SaveFolderGuard::IsInside(const std::string& folder, const std::string& path) {
    const std::string root = Normalise(folder);
    const std::string full = Normalise(path);
    if (root == "/")
        return full.size() > 1;
    return full.size() > root.size() + 1 && full.compare(0, root.size(), root) == 0 &&
           full[root.size()] == '/';
}

void SaveFolderGuard::Check(const std::string& folder, const std::string& path) {
    if (!IsInside(folder, path))
        throw Platform::UnauthorizedAccessException(
            "The path '" + path + "' lies outside the torrent's folder '" + folder + "'",
            std::make_error_code(std::errc::permission_denied));
}

} // namespace Kelvane::Client
