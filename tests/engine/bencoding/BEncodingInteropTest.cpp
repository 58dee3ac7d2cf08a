// Bencoding against libtorrent-rasterbar (Debian's python3-libtorrent): the
// torrents it writes decode and re-encode byte for byte with the info hash it
// reports, and what we encode it reads back unchanged.
#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"
#include "platform/TextEncoding.hpp"

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace Kelvane::BEncoding;
using Kelvane::Testing::ChildProcess;
using Kelvane::Testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// C++ and Python trade files through a temporary directory owned by the fixture. Scripts get its
// path as sys.argv[1], and the file names must match on both sides.
class BEncodingInteropTest : public ::testing::Test {
protected:
    // Runs a Python script with Debian's interpreter under a hard time limit;
    // returns its standard output, or fails the test.
    std::string RunPython(const std::string& script) {
        const fs::path file = dir_ / "script.py";
        // The stream is a temporary, closed at the end of the statement, so the whole script is on
        // disk before the interpreter opens it.
        std::ofstream(file) << script;
        const auto run =
            ChildProcess::Run({"/usr/bin/python3", file.string(), dir_.string()}, std::chrono::seconds(60));
        // An ASSERT macro cannot be used in a function that returns a value, so a failing script
        // is only recorded and the caller goes on with whatever was printed.
        EXPECT_EQ(run.ExitCode, 0) << file << "\n" << run.Output;
        return run.Output;
    }

    std::vector<uint8_t> ReadFile(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Must stay declared before dir_, which is initialised from it: members are initialised in
    // declaration order.
    TemporaryDirectory directory_{"halvorn-bencoding"};
    const fs::path& dir_ = directory_.Path();
};

// The result is compared with an upper-case string, so the case of ToHex's digits matters. Only
// the first length bytes of the buffer, 20 for SHA-1, are digest.
std::string Sha1Hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    return Kelvane::Platform::TextEncoding::ToHex(std::span<const uint8_t>(digest, length));
}

} // namespace

TEST_F(BEncodingInteropTest, TorrentWrittenByLibtorrentRoundTrips) {
    // The raw literal leaves the character escapes to Python, so the script on disk is plain
    // ASCII. The piece hashes are invented byte runs, so no file contents are needed.
    const std::string output = RunPython(R"(
import libtorrent as lt, sys, os
fs = lt.file_storage()
for i in range(5):
    fs.add_file("caf\u00e9 d\u00f6/f%d \u20ac.bin" % i, 100000 + i * 33333)
t = lt.create_torrent(fs, 16384, flags=lt.create_torrent.v1_only)
for i in range(t.num_pieces()):
    t.set_hash(i, bytes([(i * 7 + k) % 256 for k in range(20)]))
t.add_tracker("http://127.0.0.1:6969/announce", 0)
t.add_tracker("udp://127.0.0.2:6969", 1)
t.set_comment("interop \u00e9")
data = lt.bencode(t.generate())
open(os.path.join(sys.argv[1], "t.torrent"), "wb").write(data)
ti = lt.torrent_info(data)
print(str(ti.info_hashes().v1).upper())
print(ti.num_pieces())
)");
    std::istringstream lines(output);
    std::string infoHash;
    int pieces = 0;
    lines >> infoHash >> pieces;
    // After a failed script infoHash is empty and the test stops here; a SHA-1 hash is 40 hex
    // digits.
    ASSERT_EQ(infoHash.size(), 40u) << output;

    const auto data = ReadFile("t.torrent");
    std::span<const uint8_t> infoBytes;
    auto torrent = BEncodedDictionary::DecodeWithRawValue(data, "info", infoBytes, true);
    EXPECT_EQ(torrent->Encode(), data);
    EXPECT_EQ(Sha1Hex(infoBytes), infoHash);
    // The line above hashes the bytes as they stand in the file, this one the dictionary encoded
    // anew. Both match only if the slice was cut at the right place and re-encoding changes
    // nothing.
    EXPECT_EQ(Sha1Hex(torrent->Get("info")->Encode()), infoHash);

    auto info = torrent->GetAs<BEncodedDictionary>("info");
    ASSERT_NE(info, nullptr);
    // The five files add up to 833330 bytes, which takes 51 pieces of 16384, so 1020 bytes of
    // hashes are expected.
    EXPECT_EQ(info->GetAs<BEncodedString>("pieces")->Size(), static_cast<size_t>(pieces) * 20);
    auto files = info->GetAs<BEncodedList>("files");
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(files->Count(), 5u);
    auto path = files->GetAs<BEncodedDictionary>(4)->GetAs<BEncodedList>("path");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->GetAs<BEncodedString>(path->Count() - 1)->Text(), "f4 \xE2\x82\xAC.bin");
    EXPECT_EQ(torrent->GetAs<BEncodedString>("comment")->Text(), "interop \xC3\xA9");
}

TEST_F(BEncodingInteropTest, LibtorrentReadsWhatWeEncode) {
    std::vector<uint8_t> binary;
    for (int i = 0; i < 256; ++i)
        binary.push_back(static_cast<uint8_t>(i));
    // Bencoding sorts keys as raw bytes, so these must come out as B, ab, abc, bin, empty, max,
    // min, zero: upper case before lower, a prefix before the longer key.
    BEncodedDictionary root;
    // libtorrent itself reads INT64_MIN as an overflow, so the smallest checked is one above.
    root.Add("min", std::make_shared<BEncodedNumber>(INT64_MIN + 1));
    root.Add("max", std::make_shared<BEncodedNumber>(INT64_MAX));
    root.Add("zero", std::make_shared<BEncodedNumber>(0));
    root.Add("bin", std::make_shared<BEncodedString>(binary));
    root.Add("empty", std::make_shared<BEncodedString>(""));
    root.Add("B", std::make_shared<BEncodedList>());
    root.Add("abc", std::make_shared<BEncodedDictionary>());
    root.Add("ab", std::make_shared<BEncodedList>(BEncodedList{std::make_shared<BEncodedString>("x"),
                                                               std::make_shared<BEncodedNumber>(-1)}));
    const auto encoded = root.Encode();
    std::ofstream(dir_ / "ours.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));

    // The zero and the empty values have no assert of their own; the byte comparison after
    // re-encoding covers them and the key order. A failed assert gives a non-zero exit code, which
    // RunPython reports.
    const std::string output = RunPython(R"(
import libtorrent as lt, sys, os
data = open(os.path.join(sys.argv[1], "ours.bin"), "rb").read()
d = lt.bdecode(data)
assert d[b"min"] == -9223372036854775807, d[b"min"]
assert d[b"max"] == 9223372036854775807
assert d[b"bin"] == bytes(range(256))
assert d[b"ab"] == [b"x", -1]
assert lt.bencode(d) == data, "re-encoding differs"
print("ok")
)");
    EXPECT_EQ(output, "ok\n");
}
