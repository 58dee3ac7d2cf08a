// Fixtures of the disk tests: a scratch folder that removes itself, a byte
// pattern that differs at every offset (so a block written to the wrong place
// shows), and multi-file torrents built from file lengths whose piece hashes
// are those of the pattern, with every file rooted in a folder on disk.
#pragma once

#include "tests/support/TemporaryDirectory.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/HashAlgorithmFactory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace Kelvane::Testing {

// One test's folder (the shared TemporaryDirectory), with its paths as text.
class ScratchFolder : public TemporaryDirectory {
public:
    ScratchFolder() : TemporaryDirectory("halvorn-disk") {}
    std::string operator/(const std::string& relative) const { return (Path() / relative).string(); }
};

// The byte the pattern has at a torrent offset.
inline std::uint8_t PatternByte(std::int64_t at) {
    const auto x = static_cast<std::uint64_t>(at) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint8_t>(x >> 56);
}

inline std::vector<std::uint8_t> Pattern(std::int64_t offset, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = PatternByte(offset + static_cast<std::int64_t>(i));
    return bytes;
}

struct FileSpec {
    std::string path; // "/"-separated, inside the torrent
    std::int64_t length;
};

// A torrent named "t" over the files; piece hashes are the pattern's when
// realHashes, else zeros (for torrents too large to hash in a test). Each
// file's FullPath is folder + "/" + its path.
inline std::shared_ptr<Common::Torrent> MakeTorrent(const std::vector<FileSpec>& files, int pieceLength,
                                                    const std::string& folder, bool realHashes = true) {
    using namespace Kelvane::BEncoding;
    std::int64_t size = 0;
    auto list = std::make_shared<BEncodedList>();
    for (const auto& layout : files) {
        auto entry = std::make_shared<BEncodedDictionary>();
        entry->Add("length", std::make_shared<BEncodedNumber>(layout.length));
        auto parts = std::make_shared<BEncodedList>();
        std::size_t begin = 0;
        for (;;) {
            const auto slash = layout.path.find('/', begin);
            parts->Add(std::make_shared<BEncodedString>(layout.path.substr(begin, slash - begin)));
            if (slash == std::string::npos)
                break;
            begin = slash + 1;
        }
        entry->Add("path", parts);
        list->Add(entry);
        size += layout.length;
    }
    const std::int64_t pieces = (size + pieceLength - 1) / pieceLength;
    std::vector<std::uint8_t> hashes(static_cast<std::size_t>(pieces) * 20, 0);
    if (realHashes) {
        auto sha1 = Platform::HashAlgorithmFactory::CreateSHA1();
        for (std::int64_t p = 0; p < pieces; ++p) {
            const std::int64_t start = p * pieceLength;
            const auto bytes =
                Pattern(start, static_cast<std::size_t>(std::min<std::int64_t>(pieceLength, size - start)));
            sha1->ComputeHash(bytes,
                              std::span<std::uint8_t>(hashes).subspan(static_cast<std::size_t>(p) * 20, 20));
        }
    }
    auto info = std::make_shared<BEncodedDictionary>();
    info->Add("files", list);
    info->Add("name", std::make_shared<BEncodedString>("t"));
    info->Add("piece length", std::make_shared<BEncodedNumber>(pieceLength));
    info->Add("pieces", std::make_shared<BEncodedString>(hashes));
    BEncodedDictionary root;
    root.Add("info", info);
    auto torrent = Common::Torrent::Load(root.Encode());
    for (const auto& file : torrent->Files())
        file->SetFullPath(folder + "/" + file->Path());
    return torrent;
}

// Writes the pattern's bytes of [offset, offset + count) of the torrent into
// the files, as a seeder's data would lie on disk.
inline void WritePattern(const Common::Torrent& torrent, std::int64_t offset, std::int64_t count) {
    std::int64_t fileStart = 0;
    for (const auto& file : torrent.Files()) {
        const std::int64_t from = std::max(offset, fileStart);
        const std::int64_t to = std::min(offset + count, fileStart + file->Length());
        if (from < to) {
            std::filesystem::create_directories(std::filesystem::path(file->FullPath()).parent_path());
            std::fstream out(file->FullPath(), std::ios::binary | std::ios::in | std::ios::out);
            if (!out.is_open())
                out.open(file->FullPath(), std::ios::binary | std::ios::out);
            out.seekp(from - fileStart);
            const auto bytes = Pattern(from, static_cast<std::size_t>(to - from));
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        fileStart += file->Length();
    }
}

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace Kelvane::Testing
