// Torrents made in memory for the view-model tests: the metainfo of files
// with given contents (pieces hashed over their bytes end to end), and the
// bytes to write beside it when the data should be complete on disk.
#pragma once

#include "platform/HashAlgorithmFactory.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Kelvane::Testing {

struct TestFile {
    std::string Path; // inside the torrent, "/"-separated
    std::string Content;
};

inline std::string Bencoded(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// One file: a single-file torrent named after it; several: a folder `name`.
inline std::vector<std::uint8_t> TorrentBytes(const std::string& name, const std::vector<TestFile>& files,
                                              int pieceLength = 16384) {
    std::string data;
    for (const auto& file : files)
        data += file.Content;
    std::string pieces;
    auto sha1 = Platform::HashAlgorithmFactory::CreateSHA1();
    for (std::size_t start = 0; start < data.size() || start == 0; start += pieceLength) {
        const std::string piece = data.substr(start, pieceLength);
        const auto digest = sha1->ComputeHash(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        pieces.append(digest.begin(), digest.end());
        if (data.empty())
            break;
    }
    std::string info;
    if (files.size() == 1) {
        info = "d6:lengthi" + std::to_string(files[0].Content.size()) + "e4:name" + Bencoded(files[0].Path);
    } else {
        std::string list;
        for (const auto& file : files) {
            std::string elements;
            std::size_t start = 0;
            for (std::size_t slash; (slash = file.Path.find('/', start)) != std::string::npos;
                 start = slash + 1)
                elements += Bencoded(file.Path.substr(start, slash - start));
            elements += Bencoded(file.Path.substr(start));
            list += "d6:lengthi" + std::to_string(file.Content.size()) + "e4:pathl" + elements + "ee";
        }
        info = "d5:filesl" + list + "e4:name" + Bencoded(name);
    }
    info += "12:piece lengthi" + std::to_string(pieceLength) + "e6:pieces" + Bencoded(pieces) + "e";
    const std::string torrent = "d4:info" + info + "e";
    return std::vector<std::uint8_t>(torrent.begin(), torrent.end());
}

} // namespace Kelvane::Testing
