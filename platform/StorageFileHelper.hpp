// Reads a whole file at once (the saved DHT nodes, for one). Paths as in File.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kelvane::Platform {

class StorageFileHelper {
public:
    // The file's whole content; FileNotFoundException when missing.
    static std::vector<std::uint8_t> ReadAllBytes(const std::string& path);
};

} // namespace Kelvane::Platform
