// The hash check of a whole torrent through the disk manager: a generated
// torrent of 256 MiB (HALVORN_DISK_BENCH_MIB overrides) in four files with
// 256 KiB pieces, its data in the page cache. Three ways, to be read side by
// side with `openssl dgst -sha1` over the same bytes:
//   Pipelined   BeginGetHashes: the disk loop hashes piece after piece while
//               the engine loop takes the results;
//   OneAtATime  BeginGetHash, the next piece asked from the previous result
//               on the engine loop (two thread hops per piece);
//   Baseline    one thread, pread of 256 KiB into one buffer and SHA-1: the
//               ceiling of any reader of these files.
// Every piece must pass; a failure stops the benchmark with an error.
#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/disk/DiskWriter.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/Torrent.hpp"
#include "platform/HashAlgorithmFactory.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Kelvane;
using Client::DiskManager;

// Generates pseudo-random pieces, writes them over several files while hashing them in memory, and
// loads a torrent built from those hashes, so a passing check shows that the bytes read back are
// the ones written. The first benchmark to ask for the fixture builds it outside its timed loop,
// and the others share it. The two disk manager variants receive results in callbacks while the
// benchmark thread waits on a promise; Baseline reads and hashes on its own thread. Each iteration
// compares the number of passing pieces with the torrent's piece count.
constexpr int PieceLength = 256 * 1024;
constexpr int FileCount = 4;

// The variable is read in MiB, and text that is not a number parses as 0, which the lower bound
// raises to 4. The shift converts to bytes: 256 becomes 268435456.
std::int64_t TorrentBytes() {
    const char* mib = std::getenv("HALVORN_DISK_BENCH_MIB");
    const std::int64_t size = mib ? std::atoll(mib) : 256;
    return std::max<std::int64_t>(size, 4) << 20;
}

// The generated torrent, made once per process and removed at its end.
struct Fixture {
    std::filesystem::path folder;
    std::shared_ptr<Common::Torrent> torrent;
    std::int64_t size = 0;

    Fixture() {
        // mkdtemp writes the final name over the X's in place, so it needs a writable string,
        // which then holds the real folder.
        std::string pattern = (std::filesystem::temp_directory_path() / "halvorn-diskbench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        size = TorrentBytes();

        auto sha1 = Platform::HashAlgorithmFactory::CreateSHA1();
        std::vector<std::uint8_t> piece(PieceLength);
        std::vector<std::uint8_t> hashes;
        // The generator only shifts and xors its state, so the seed must not be zero: zero would
        // stay zero and every piece would be identical.
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        // Sizes are whole MiB, so a quarter is a whole number of pieces: 256 MiB gives four files
        // of 64 MiB, 256 pieces each. With other constants a piece could straddle two files, which
        // the write loop below handles by splitting it.
        const std::int64_t perFile = size / FileCount;
        auto files = std::make_shared<BEncoding::BEncodedList>();
        std::int64_t written = 0;
        std::ofstream out;
        int fileIndex = -1;
        std::int64_t fileLeft = 0;
        while (written < size) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(PieceLength, size - written));
            for (std::size_t i = 0; i < n; i += 8) {
                // Each round yields eight bytes, taken from the low end by shifting, so the data
                // does not depend on the machine's byte order. The inner bound stops at n when a
                // piece is not a multiple of eight.
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                for (std::size_t k = 0; k < 8 && i + k < n; ++k)
                    piece[i + k] = static_cast<std::uint8_t>(state >> (8 * k));
            }
            std::size_t done = 0;
            while (done < n) {
                // A file is opened only when there are bytes for it, and its list entry is added
                // at the same moment, so the order in the torrent matches the order of the data.
                if (fileLeft == 0) {
                    ++fileIndex;
                    // The last file takes whatever the division left over, which keeps the lengths
                    // adding up to size.
                    fileLeft = fileIndex == FileCount - 1 ? size - perFile * (FileCount - 1) : perFile;
                    const std::string name = "part" + std::to_string(fileIndex) + ".bin";
                    // On the first pass no file is open, so close sets the stream's fail bit; the
                    // successful open that follows clears it.
                    out.close();
                    out.open(folder / name, std::ios::binary);
                    auto entry = std::make_shared<BEncoding::BEncodedDictionary>();
                    entry->Add("length", std::make_shared<BEncoding::BEncodedNumber>(fileLeft));
                    auto path = std::make_shared<BEncoding::BEncodedList>();
                    path->Add(std::make_shared<BEncoding::BEncodedString>(name));
                    entry->Add("path", path);
                    files->Add(entry);
                }
                const auto part = static_cast<std::size_t>(std::min<std::int64_t>(fileLeft, n - done));
                out.write(reinterpret_cast<const char*>(piece.data() + done),
                          static_cast<std::streamsize>(part));
                done += part;
                fileLeft -= static_cast<std::int64_t>(part);
            }
            std::vector<std::uint8_t> digest(20);
            // Only the first n bytes are hashed, since a short last piece would leave older data
            // in the rest of the buffer. The 20-byte digests are appended in piece order, the
            // layout "pieces" requires.
            sha1->ComputeHash(std::span<const std::uint8_t>(piece).first(n), digest);
            hashes.insert(hashes.end(), digest.begin(), digest.end());
            written += static_cast<std::int64_t>(n);
        }
        // Flushes the last file before anything reads it back; the earlier ones were closed when
        // their successor was opened.
        out.close();

        auto info = std::make_shared<BEncoding::BEncodedDictionary>();
        info->Add("files", files);
        info->Add("name", std::make_shared<BEncoding::BEncodedString>("bench"));
        info->Add("piece length", std::make_shared<BEncoding::BEncodedNumber>(PieceLength));
        info->Add("pieces", std::make_shared<BEncoding::BEncodedString>(hashes));
        BEncoding::BEncodedDictionary root;
        root.Add("info", info);
        // Loading from encoded bytes takes the torrent through the parser instead of assembling
        // its object by hand. The full paths are set afterwards, because Baseline opens the files
        // by them.
        torrent = Common::Torrent::Load(root.Encode());
        for (const auto& file : torrent->Files())
            file->SetFullPath((folder / file->Path()).string());
    }
    // The error_code overload reports a failed removal without throwing, as an exception leaving a
    // destructor would end the process.
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // A missing hash counts as a failed piece, just like a wrong one.
    bool Matches(int piece, const std::optional<DiskManager::PieceHash>& hash) const {
        return hash && torrent->Pieces().IsValid(*hash, piece);
    }
};

// The local static is built on the first call and destroyed at process exit, which is when the
// folder is removed.
Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// The weak pointer is empty, so the manager runs without a client engine. The caller disposes it.
std::shared_ptr<DiskManager> MakeDisk() {
    return std::make_shared<DiskManager>(std::weak_ptr<Client::ClientEngine>(),
                                         std::make_shared<Client::DiskWriter>());
}

void Pipelined(benchmark::State& state) {
    auto& fixture = TheFixture();
    const auto disk = MakeDisk();
    const DiskManager::Target target(fixture.torrent, fixture.folder.string());
    const int pieces = fixture.torrent->Pieces().Count();
    for (auto _ : state) {
        std::promise<int> done;
        auto passed = std::make_shared<int>(0);
        disk->BeginGetHashes(target, 0, pieces,
                             [&, passed](int index, std::optional<DiskManager::PieceHash> hash) {
                                 *passed += fixture.Matches(index, hash) ? 1 : 0;
                                 // The last index is the finishing signal, so this relies on
                                 // results arriving in piece order. If it came early, the count
                                 // would be short and the iteration would be reported as failed.
                                 if (index == pieces - 1)
                                     done.set_value(*passed);
                                 // The answer is true even after a failed hash; the failure shows
                                 // in the count.
                                 return true;
                             });
        if (done.get_future().get() != pieces)
            state.SkipWithError("a piece failed its hash");
    }
    disk->Dispose();
    state.SetBytesProcessed(state.iterations() * fixture.size);
}

void OneAtATime(benchmark::State& state) {
    auto& fixture = TheFixture();
    const auto disk = MakeDisk();
    const DiskManager::Target target(fixture.torrent, fixture.folder.string());
    const int pieces = fixture.torrent->Pieces().Count();
    for (auto _ : state) {
        std::promise<int> done;
        int passed = 0;
        // A std::function can be called from within its own body through the reference. It, passed
        // and done belong to this iteration, which therefore waits for the last result before they
        // go out of scope.
        std::function<void(int)> next = [&](int index) {
            // index is copied because the parameter is gone when the callback runs.
            disk->BeginGetHash(target, index, [&, index](std::optional<DiskManager::PieceHash> hash) {
                passed += fixture.Matches(index, hash) ? 1 : 0;
                if (index + 1 < pieces)
                    next(index + 1);
                else
                    done.set_value(passed);
            });
        };
        // The chain starts on the engine loop, where its later requests are also made.
        Client::MainLoop::EngineLoop().QueueTask([&] { next(0); });
        if (done.get_future().get() != pieces)
            state.SkipWithError("a piece failed its hash");
    }
    disk->Dispose();
    state.SetBytesProcessed(state.iterations() * fixture.size);
}

void Baseline(benchmark::State& state) {
    auto& fixture = TheFixture();
    auto sha1 = Platform::HashAlgorithmFactory::CreateSHA1();
    std::vector<std::uint8_t> buffer(PieceLength);
    for (auto _ : state) {
        int piece = 0;
        int passed = 0;
        // Both the hasher and this count carry over from file to file, so a piece that spans a
        // file end still gets a single digest.
        std::int64_t inPiece = 0;
        for (const auto& file : fixture.torrent->Files()) {
            const int fd = ::open(file->FullPath().c_str(), O_RDONLY | O_CLOEXEC);
            std::int64_t at = 0;
            while (at < file->Length()) {
                // A read stops at the end of the piece or of the file, whichever is nearer. After
                // a short read of 100000 bytes into a new piece, the next asks for at most 162144.
                const auto want = static_cast<std::size_t>(
                    std::min<std::int64_t>(PieceLength - inPiece, file->Length() - at));
                const auto got = ::pread(fd, buffer.data(), want, at);
                // A failed open ends up here too, because pread on -1 fails. The unread pieces are
                // not counted, so the total below falls short and the benchmark reports an error.
                if (got <= 0)
                    break;
                sha1->TransformBlock(
                    std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(got)));
                at += got;
                inPiece += got;
                if (inPiece == PieceLength) {
                    DiskManager::PieceHash digest{};
                    // The same hasher goes straight on to the next piece, so Hash must leave it
                    // ready for a new digest.
                    sha1->Hash(digest);
                    passed += fixture.Matches(piece++, digest) ? 1 : 0;
                    inPiece = 0;
                }
            }
            ::close(fd);
        }
        // Handles a final piece shorter than PieceLength. Whole-MiB sizes divide evenly into
        // pieces, so with complete reads inPiece is 0 here.
        if (inPiece > 0) {
            DiskManager::PieceHash digest{};
            sha1->Hash(digest);
            passed += fixture.Matches(piece++, digest) ? 1 : 0;
        }
        if (passed != fixture.torrent->Pieces().Count())
            state.SkipWithError("a piece failed its hash");
    }
    state.SetBytesProcessed(state.iterations() * fixture.size);
}

} // namespace

BENCHMARK(Baseline)->Name("DiskHashCheck/Baseline")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// The hashing happens on other threads while this one waits, so wall time is the figure to
// compare, not this thread's CPU time.
BENCHMARK(Pipelined)
    ->Name("DiskHashCheck/Pipelined")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(OneAtATime)
    ->Name("DiskHashCheck/OneAtATime")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
