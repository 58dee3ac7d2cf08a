// torrent-info: prints what the engine reads from a .torrent file, one fact a
// line, for benchmarks and end-to-end tests:
//     name: <name>
//     info_hash: <40 upper-case hex digits>
//     piece_length: <bytes>
//     pieces: <count>
//     size: <bytes>
//     files: <count>
//     file: <length> <path inside the torrent, elements joined with "/">
// A file that does not load exits with status 1 and the reason on stderr.
#include "bench/drivers/DriverSupport.hpp"
#include "engine/common/Torrent.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

using Kelvane::Drivers::Reason;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.torrent\n", argv[0]);
        return 2;
    }
    try {
        // The platform reads a relative path inside the app's data folder; a
        // command line means the working directory.
        auto path = std::filesystem::absolute(argv[1]).string();
        auto torrent = Kelvane::Common::Torrent::Load(path);
        std::printf("name: %s\n", torrent->Name().c_str());
        std::printf("info_hash: %s\n", torrent->InfoHash().ToHex().c_str());
        std::printf("piece_length: %d\n", torrent->PieceLength());
        std::printf("pieces: %d\n", torrent->Pieces().Count());
        std::printf("size: %lld\n", static_cast<long long>(torrent->Size()));
        std::printf("files: %zu\n", torrent->Files().size());
        for (const auto& file : torrent->Files())
            std::printf("file: %lld %s\n", static_cast<long long>(file->Length()), file->Path().c_str());
        return 0;
    } catch (...) {
        std::fprintf(stderr, "torrent-info: %s: %s\n", argv[1], Reason(std::current_exception()).c_str());
        return 1;
    }
}
