// .torrent files made by tools that no one here wrote (python3-libtorrent's
// create_torrent, v1 and hybrid, and mktorrent) must load with the files,
// piece ranges and info hash that libtorrent itself reads from them. The
// torrent-info driver is held to the same account.
#include "engine/common/Torrent.hpp"

#include "engine/common/Exceptions.hpp"

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Kelvane::Common::Torrent;
using Kelvane::Testing::ChildProcess;
using Kelvane::Testing::TemporaryDirectory;

namespace {

// Makes the torrents in <work>/torrents and, next to each, libtorrent's own
// reading of it in torrent-info's format plus one "range:" line per file.
constexpr const char* MakerScript = R"PY(
import os, shutil, subprocess, sys
if not shutil.which('mktorrent'):
    sys.exit('mktorrent is not installed')
try:
    import libtorrent as lt
except ImportError:
    sys.exit(77)

work = sys.argv[1]
data = os.path.join(work, 'data')
out = os.path.join(work, 'torrents')
os.makedirs(out)

def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(os.urandom(size))

folders = {
    'multi': {'a.bin': 100000, 'sub/b.txt': 5, 'empty': 0, 'sub/deeper/c.dat': 40000},
    'Ünïcødé 日本語': {'résumé.txt': 3000, 'папка/файл.bin': 20000, 'z.bin': 16384},
}
singles = {'single.bin': 70000, 'ß-ünï-single.bin': 16384 * 3}
for folder, files in folders.items():
    for name, size in files.items():
        write(os.path.join(data, folder, name), size)
for name, size in singles.items():
    write(os.path.join(data, name), size)

made = []
def next_path():
    path = os.path.join(out, 't%d.torrent' % len(made))
    made.append(path)
    return path

for target in list(folders) + list(singles):
    for flags, piece in ((lt.create_torrent.v1_only, 32768), (0, 16384)):
        fs = lt.file_storage()
        lt.add_files(fs, os.path.join(data, target))
        ct = lt.create_torrent(fs, piece, flags=flags)
        ct.add_tracker('http://127.0.0.1:6969/announce')
        lt.set_piece_hashes(ct, data)
        with open(next_path(), 'wb') as f:
            f.write(lt.bencode(ct.generate()))
    subprocess.run(['mktorrent', '-l', '15', '-a', 'http://127.0.0.1:6969/announce', '-o', next_path(),
                    os.path.join(data, target)], check=True, stdout=subprocess.DEVNULL, timeout=60)

for path in made:
    with open(path, 'rb') as f:
        raw = f.read()
    ti = lt.torrent_info(raw)
    multi = b'files' in lt.bdecode(raw)[b'info']
    fs = ti.files()
    lines = ['name: ' + ti.name(), 'info_hash: ' + str(ti.info_hashes().v1).upper(),
             'piece_length: %d' % ti.piece_length(), 'pieces: %d' % ti.num_pieces(),
             'size: %d' % ti.total_size(), 'files: %d' % fs.num_files()]
    for i in range(fs.num_files()):
        inside = fs.file_path(i)
        if multi:
            inside = inside.split('/', 1)[1]
        size = fs.file_size(i)
        lines.append('file: %d %s' % (size, inside))
        if size == 0:
            lines.append('range: -')
        else:
            lines.append('range: %d %d' % (ti.map_file(i, 0, 0).piece, ti.map_file(i, size - 1, 1).piece))
    with open(path + '.expected', 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')
    print(path)
)PY";

// Binary mode keeps the bytes unchanged, which matters because torrents are read this way too. A
// file that cannot be opened yields empty text.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Our reading of a torrent in the same format as the script's.
std::string Describe(const Torrent& t, bool withRanges) {
    std::ostringstream out;
    out << "name: " << t.Name() << "\ninfo_hash: " << t.InfoHash().ToHex()
        << "\npiece_length: " << t.PieceLength() << "\npieces: " << t.Pieces().Count()
        << "\nsize: " << t.Size() << "\nfiles: " << t.Files().size() << "\n";
    // Lines follow the order of the files in the torrent, so a comparison with the script's text
    // checks the order as well.
    for (const auto& file : t.Files()) {
        out << "file: " << file->Length() << " " << file->Path() << "\n";
        if (!withRanges)
            continue;
        // A file without bytes lies in no piece, so both sides write "-" and whatever indexes the
        // entry holds are not compared.
        if (file->Length() == 0)
            out << "range: -\n";
        else
            out << "range: " << file->StartPieceIndex() << " " << file->EndPieceIndex() << "\n";
    }
    return out.str();
}

// Drops the lines that the driver does not print. getline strips the newline, so it is put back on
// the lines that stay.
std::string WithoutRanges(const std::string& text) {
    std::istringstream in(text);
    std::string result;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("range:", 0) != 0)
            result += line + "\n";
    return result;
}

struct Run {
    // Remains -1 when the child gave no exit code, which keeps that case apart from the statuses
    // 0, 1 and 77 tested below.
    int status = -1;
    std::string output; // stdout
    std::string errors; // stderr
};

// Runs a program under a hard time limit, its stderr kept in errorsFile.
Run RunProgram(const std::vector<std::string>& argv, int seconds, const std::filesystem::path& errorsFile) {
    // The child's stderr goes to the file, which is read back once the run is over. Reusing one
    // file name for several runs is fine because its text is copied into the result.
    const auto finished = ChildProcess::Run(argv, std::chrono::seconds(seconds), errorsFile.string());
    return Run{finished.ExitCode.value_or(-1), finished.Output, ReadText(errorsFile)};
}

class TorrentInteropTest : public ::testing::Test {
protected:
    // The temporary stream is destroyed at the end of the statement, so the script is flushed and
    // closed before Python opens it.
    void SetUp() override { std::ofstream(work_ / "make.py") << MakerScript; }

    // The torrents the tools made, each with libtorrent's reading of it.
    std::vector<std::pair<std::filesystem::path, std::string>> MakeTorrents() {
        // The script takes the work directory as its argument and creates "data" and "torrents"
        // below it. It fails if "torrents" already exists, so it can run once per directory; the
        // fixture gives each test a new one.
        auto run = RunProgram({"/usr/bin/python3", (work_ / "make.py").string(), work_.string()}, 120,
                              work_ / "make.err");
        // The script exits with 77 when libtorrent cannot be imported. The empty result tells the
        // callers to skip.
        if (run.status == 77)
            return {};
        // This includes an absent mktorrent: sys.exit with a text prints it to stderr and gives
        // status 1. The callers still see an empty list and skip, but a recorded failure outweighs
        // a skip, so the test is reported as failed.
        if (run.status != 0) {
            ADD_FAILURE() << "making the torrents failed: " << run.output << run.errors;
            return {};
        }
        std::vector<std::pair<std::filesystem::path, std::string>> torrents;
        // Stdout holds one torrent path per line. The script discards mktorrent's own output,
        // which would otherwise be taken for paths.
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);)
            torrents.emplace_back(line, ReadText(line + ".expected"));
        return torrents;
    }

    // The casts only satisfy ostream::write; the bytes go out unchanged, and the file is closed
    // when the statement ends.
    void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Members are initialized in declaration order, so directory_ has to stay above work_, whose
    // initializer calls it.
    TemporaryDirectory directory_{"torrent-interop"};
    const std::filesystem::path& work_ = directory_.Path();
};

} // namespace

TEST_F(TorrentInteropTest, ToolMadeTorrentsLoadAsLibtorrentReadsThem) {
    auto torrents = MakeTorrents();
    if (torrents.empty())
        GTEST_SKIP() << "python3-libtorrent is not available to /usr/bin/python3";
    // Two folders and two single files, each packed three ways: libtorrent v1, libtorrent hybrid
    // and mktorrent.
    EXPECT_EQ(torrents.size(), 12u);
    for (const auto& [path, expected] : torrents) {
        SCOPED_TRACE(path.string());
        auto torrent = Torrent::Load(path.string());
        // One text comparison covers the name, hash, sizes, file order and piece ranges, and a
        // mismatch shows both readings in full.
        EXPECT_EQ(Describe(*torrent, true), expected);
        EXPECT_EQ(torrent->TorrentPath(), path.string());
        // Stops here on a wrong count, since the next line indexes the first tier.
        ASSERT_EQ(torrent->AnnounceTiers().Count(), 1u);
        EXPECT_EQ(torrent->AnnounceTiers()[0].ToVector(),
                  std::vector<std::string>{"http://127.0.0.1:6969/announce"});
    }
}

TEST_F(TorrentInteropTest, DriverPrintsWhatLibtorrentReads) {
    // HALVORN_BINARY_DIR has to be a string literal, because it is joined to the path at compile
    // time.
    const std::string driver = HALVORN_BINARY_DIR "/bench/torrent-info";
    // The driver is a separate build target, so its absence skips the test.
    if (!std::filesystem::exists(driver))
        GTEST_SKIP() << "build the torrent-info target first: " << driver;
    auto torrents = MakeTorrents();
    if (torrents.empty())
        GTEST_SKIP() << "python3-libtorrent is not available to /usr/bin/python3";
    for (const auto& [path, expected] : torrents) {
        auto run = RunProgram({driver, path.string()}, 30, work_ / "driver.err");
        EXPECT_EQ(run.status, 0) << path;
        // The driver reports no piece ranges, so those lines are removed from the expected text
        // first.
        EXPECT_EQ(run.output, WithoutRanges(expected)) << path;
    }

    // A file that does not load: non-zero status and the reason on stderr.
    const auto good = torrents.front().first;
    auto bytes = ReadText(good);
    // Half of a bencoded dictionary lacks its closing "e" and cannot be decoded.
    WriteFile(work_ / "cut.torrent", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
    auto cut = RunProgram({driver, (work_ / "cut.torrent").string()}, 30, work_ / "driver.err");
    // Exactly 1, so a child that ended without an exit code, reported as -1, does not pass for a
    // clean refusal.
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.errors.find("Invalid torrent file specified"), std::string::npos) << cut.errors;

    // One file of 1 byte with the path elements ".." and "passwd". The piece length is positive
    // and the single 20-byte hash fits the size, so the path is what gets the torrent refused.
    const std::string climbing =
        "d4:infod5:filesld6:lengthi1e4:pathl2:..6:passwdeee4:name1:x12:piece lengthi16384e"
        "6:pieces20:01234567890123456789ee";
    WriteFile(work_ / "climb.torrent", std::vector<uint8_t>(climbing.begin(), climbing.end()));
    auto climb = RunProgram({driver, (work_ / "climb.torrent").string()}, 30, work_ / "driver.err");
    EXPECT_EQ(climb.status, 1);
    EXPECT_NE(climb.errors.find("could lead outside the torrent's folder"), std::string::npos)
        << climb.errors;

    auto missing = RunProgram({driver, (work_ / "missing.torrent").string()}, 30, work_ / "driver.err");
    // The wording is left open here; there just has to be some reason on stderr.
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(missing.errors.empty());
}
