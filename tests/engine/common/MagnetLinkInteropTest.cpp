// Magnet links against libtorrent-rasterbar (Debian's python3-libtorrent): it
// reads the links we build, and we read the links it makes.
#include "engine/common/MagnetLink.hpp"

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Kelvane::Common::InfoHash;
using Kelvane::Common::MagnetLink;
using Kelvane::Testing::ChildProcess;
using Kelvane::Testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so the tests do not share a script or an input
// file.
class MagnetLinkInteropTest : public ::testing::Test {
protected:
    // Runs a script with Debian's interpreter under a hard time limit, the
    // input given in a file; returns the output lines.
    std::vector<std::string> RunPython(const std::string& script, const std::string& input) {
        // The unnamed streams are destroyed at the end of their statements, which flushes and
        // closes both files before the interpreter opens them.
        std::ofstream(dir_ / "script.py") << script;
        std::ofstream(dir_ / "input.txt") << input;
        const auto run = ChildProcess::Run(
            {"/usr/bin/python3", (dir_ / "script.py").string(), (dir_ / "input.txt").string()},
            std::chrono::seconds(60));
        // ASSERT_EQ cannot be used in a function that returns a value. After a failed run the
        // lines are still returned, so the caller must cope with fewer than it expects.
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        std::vector<std::string> lines;
        std::istringstream stream(run.Output);
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        return lines;
    }

    TemporaryDirectory directory_{"halvorn-magnet"};
    // Bound from directory_, which therefore has to be declared first: members are initialised in
    // order of declaration.
    const fs::path& dir_ = directory_.Path();
};

// Upper case like the output of ToHex; the scripts convert libtorrent's text to match.
const std::string Hex = "0F1C293643505D6A7784919EABB8C5D2DFECF906";

} // namespace

TEST_F(MagnetLinkInteropTest, LibtorrentReadsOurLinks) {
    // Characters such as &, = and ; in a tracker would end or split a link parameter if they were
    // not escaped.
    const std::vector<std::vector<std::string>> tiers{{"http://127.0.0.1:6969/announce?key=a&b=c;d"},
                                                      {"udp://127.0.0.2:1337", "http://127.0.0.3/\xC3\xA9"}};
    MagnetLink link("caf\xC3\xA9 & sons + co", InfoHash::FromHex(Hex), tiers);
    const auto lines = RunPython(R"(
import libtorrent as lt, sys
p = lt.parse_magnet_uri(open(sys.argv[1], encoding="utf-8").read())
print(str(p.info_hashes.v1).upper())
print(p.name)
for t in p.trackers:
    print(t)
)",
                                 link.ToString());
    // The two tiers come back as one flat list in their original order.
    const std::vector<std::string> expected{Hex, "caf\xC3\xA9 & sons + co",
                                            "http://127.0.0.1:6969/announce?key=a&b=c;d",
                                            "udp://127.0.0.2:1337", "http://127.0.0.3/\xC3\xA9"};
    EXPECT_EQ(lines, expected);
}

TEST_F(MagnetLinkInteropTest, WeReadLibtorrentLinks) {
    // Makes a torrent without any file on disk: 40000 bytes in pieces of 16384 are 3 pieces, each
    // given a made-up hash. The script prints the info hash and then the link, and ignores the
    // empty input file.
    const auto lines = RunPython(R"(
import libtorrent as lt, sys
fs = lt.file_storage()
fs.add_file("d\u00f6c & notes/a.txt", 40000)
t = lt.create_torrent(fs, 16384, flags=lt.create_torrent.v1_only)
for i in range(t.num_pieces()):
    t.set_hash(i, bytes([i + 1] * 20))
t.add_tracker("http://127.0.0.1:6969/announce?x=1&y=2", 0)
t.add_tracker("udp://127.0.0.2:6969", 1)
ti = lt.torrent_info(lt.bencode(t.generate()))
print(str(ti.info_hashes().v1).upper())
print(lt.make_magnet_uri(ti))
)",
                                 "");
    // Stops the test here, because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    MagnetLink link(lines[1]);
    ASSERT_TRUE(link.InfoHash().has_value());
    EXPECT_EQ(link.InfoHash()->ToHex(), lines[0]);
    // Split so that the c of the name is not read as another hex digit of the escape.
    EXPECT_EQ(link.Name(), "d\xC3\xB6"
                           "c & notes");
    // Both tiers appear in order, with the & inside the first address unescaped again.
    EXPECT_EQ(link.TrackerUrls(),
              (std::vector<std::string>{"http://127.0.0.1:6969/announce?x=1&y=2", "udp://127.0.0.2:6969"}));
}
