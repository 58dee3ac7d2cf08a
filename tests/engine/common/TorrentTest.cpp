/*
 * Checks loading of .torrent metainfo, from well-formed files to damaged and hostile ones. Most
 * tests build a dictionary with Metainfo, alter one entry, then encode it and load the bytes, so
 * decoder and loader run together. Refusals go through ExpectRefused, which wants one outer
 * exception type and message and looks for the specific reason in the chain of causes. The rest
 * covers the info hash, equality, the ways to load, and the renaming and cleaning of file names.
 */
#include "engine/common/Torrent.hpp"

#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/common/Exceptions.hpp"
#include "platform/HashAlgorithmFactory.hpp"

#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <unistd.h>

using namespace Kelvane::BEncoding;
using namespace Kelvane::Common;
using Kelvane::Platform::Exception;

namespace {

using Value = std::shared_ptr<BEncodedValue>;

// Takes a view with its length, so strings with NUL bytes, such as piece hashes, arrive whole.
Value S(std::string_view text) {
    return std::make_shared<BEncodedString>(text);
}
Value N(int64_t number) {
    return std::make_shared<BEncodedNumber>(number);
}
Value L(std::initializer_list<Value> items) {
    return std::make_shared<BEncodedList>(items);
}

std::vector<uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// count distinct 20-byte piece hashes.
std::string Hashes(int count) {
    // Hash i holds the 20 values from i * 31 upwards, cut to a byte: hash 1 runs from 31 to 50.
    // Hash 0 begins with a NUL, so the result must be handled as a std::string and not as a C
    // string.
    std::string hashes;
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < 20; ++j)
            hashes += static_cast<char>(i * 31 + j);
    return hashes;
}

// Rounds up, since a partly filled last piece has a hash too: 25 bytes in pieces of 10 give (25 +
// 9) / 10 = 3, and 0 bytes give 0.
int PiecesFor(int64_t size, int64_t pieceLength) {
    return static_cast<int>((size + pieceLength - 1) / pieceLength);
}

// A metainfo dictionary built in code, changed by each test before it loads.
struct Metainfo {
    std::shared_ptr<BEncodedDictionary> top = std::make_shared<BEncodedDictionary>();
    // The same object sits in top under "info", so a later change to info shows up in Encode.
    // Copying a Metainfo copies the pointers, and the copies share these dictionaries.
    std::shared_ptr<BEncodedDictionary> info = std::make_shared<BEncodedDictionary>();

    Metainfo() { top->Set("info", info); }

    static Metainfo Single(std::string_view name, int64_t length, int pieceLength) {
        Metainfo m;
        m.info->Set("name", S(name));
        m.info->Set("length", N(length));
        m.info->Set("piece length", N(pieceLength));
        // The hash count matches the length, so the result loads as it stands. A test that changes
        // the length or piece length must also set "pieces", unless the mismatch is what it wants.
        m.info->Set("pieces", S(Hashes(PiecesFor(length, pieceLength))));
        return m;
    }

    // Files named f0, f1, ... unless paths are given.
    static Metainfo Multi(std::string_view name, const std::vector<int64_t>& lengths, int pieceLength) {
        Metainfo m;
        auto files = std::make_shared<BEncodedList>();
        int64_t size = 0;
        for (size_t i = 0; i < lengths.size(); ++i) {
            auto file = std::make_shared<BEncodedDictionary>();
            file->Set("length", N(lengths[i]));
            // A path is a list of elements even when there is just one.
            file->Set("path", L({S("f" + std::to_string(i))}));
            files->Add(file);
            size += lengths[i];
        }
        m.info->Set("name", S(name));
        m.info->Set("files", files);
        m.info->Set("piece length", N(pieceLength));
        // Counted over the total, not per file, because files share pieces: lengths 5, 10 and 5
        // with pieces of 10 need two hashes, not three.
        m.info->Set("pieces", S(Hashes(PiecesFor(size, pieceLength))));
        return m;
    }

    // Returns the dictionary inside "files" itself, so changes made through the reference are
    // encoded. It stays valid as long as the file list holds that entry.
    BEncodedDictionary& File(size_t index) const {
        return *info->GetAs<BEncodedList>("files")->GetAs<BEncodedDictionary>(index);
    }

    std::vector<uint8_t> Encode() const { return top->Encode(); }
    // Goes through bytes instead of handing over the dictionary, so a test takes the same route as
    // a file.
    std::shared_ptr<Torrent> Load() const { return Torrent::Load(Encode()); }
};

// Every message of a failure and of the causes inside it.
std::string FailureText(std::exception_ptr failure) {
    // Each round rethrows one exception to learn its type, adds its message and moves on to its
    // cause. The Exception handler comes first because it is the one that can supply a cause;
    // after a plain std::exception inner stays null and the loop ends.
    std::string text;
    while (failure) {
        std::exception_ptr inner;
        try {
            std::rethrow_exception(failure);
        } catch (const Exception& e) {
            text += std::string(e.what()) + " | ";
            inner = e.InnerException();
        } catch (const std::exception& e) {
            text += std::string(e.what()) + " | ";
        }
        failure = inner;
    }
    return text;
}

// Loading must fail with the one TorrentException of a bad file, and the
// reason must be inside it.
void ExpectRefused(const std::vector<uint8_t>& data, std::string_view reason) {
    // Another exception type is not caught here and fails the test by itself, so a raw decoding
    // error cannot pass for a proper refusal.
    try {
        Torrent::Load(data);
        ADD_FAILURE() << "loaded, expected a failure mentioning: " << reason;
    } catch (const TorrentException& e) {
        EXPECT_STREQ(e.what(), "Invalid torrent file specified");
        // The current exception can be captured only inside the handler.
        std::string text = FailureText(std::current_exception());
        // An empty reason is found in every text, so passing "" checks just the exception type and
        // the outer message.
        EXPECT_NE(text.find(reason), std::string::npos) << text;
    }
}

std::vector<std::string> Urls(const RawTrackerTier& tier) {
    return tier.ToVector();
}

} // namespace

TEST(TorrentTest, SingleFileReadsEveryField) {
    // 100 bytes in pieces of 10 give 10 hashes, and the file spans pieces 0 to 9.
    auto m = Metainfo::Single("movie.mkv", 100, 10);
    m.top->Set("announce", S("http://127.0.0.1/announce"));
    m.top->Set("comment", S("plain"));
    // Where a plain and a ".utf-8" key both exist, the second must win; the texts differ to show
    // which one was read. "publisher" is tested the same way below.
    m.top->Set("comment.utf-8", S("utf8 comment"));
    m.top->Set("created by", S("maker 1.0"));
    m.top->Set("creation date", N(1262304000));
    m.top->Set("encoding", S("UTF-8"));
    m.top->Set("publisher-url", S("http://plain"));
    // A single string instead of a list counts as one web seed.
    m.top->Set("url-list", S("http://127.0.0.1/seed"));
    m.top->Set("nodes", L({L({S("127.0.0.1"), N(6881)})}));
    // This entry need not be a dictionary; a bare number is kept as well.
    m.top->Set("azureus_properties", N(7));
    m.info->Set("private", N(1));
    m.info->Set("source", S("SRC"));
    m.info->Set("publisher", S("pub"));
    m.info->Set("publisher.utf-8", S("pub utf8"));
    m.info->Set("sha1", S("0123456789abcdefghij"));

    auto t = m.Load();
    EXPECT_EQ(t->Name(), "movie.mkv");
    EXPECT_EQ(t->ToString(), "movie.mkv");
    EXPECT_EQ(t->PieceLength(), 10);
    EXPECT_EQ(t->Pieces().Count(), 10);
    EXPECT_EQ(t->Size(), 100);
    ASSERT_EQ(t->Files().size(), 1u);
    const auto& file = *t->Files()[0];
    EXPECT_EQ(file.Path(), "movie.mkv");
    EXPECT_EQ(file.FullPath(), "movie.mkv");
    EXPECT_EQ(file.StartPieceIndex(), 0);
    EXPECT_EQ(file.EndPieceIndex(), 9);
    EXPECT_EQ(file.BitField().Length(), 10);
    EXPECT_EQ(file.Priority(), Priority::Normal);

    EXPECT_EQ(t->Comment(), "utf8 comment");
    EXPECT_EQ(t->CreatedBy(), "maker 1.0");
    EXPECT_EQ(t->Encoding(), "UTF-8");
    EXPECT_EQ(t->PublisherUrl(), "http://plain");
    EXPECT_EQ(t->Publisher(), "pub utf8");
    EXPECT_EQ(t->Source(), "SRC");
    EXPECT_TRUE(t->IsPrivate());
    EXPECT_EQ(t->Sha1(), Bytes("0123456789abcdefghij"));
    EXPECT_FALSE(t->Ed2k().has_value());
    EXPECT_EQ(t->WebSeedUrls(), std::vector<std::string>{"http://127.0.0.1/seed"});
    ASSERT_NE(t->Nodes(), nullptr);
    EXPECT_EQ(t->Nodes()->Count(), 1u);
    ASSERT_NE(t->ExtraProperties(), nullptr);
    EXPECT_EQ(t->ExtraProperties()->ToString(), "7");
    ASSERT_EQ(t->AnnounceTiers().Count(), 1u);
    EXPECT_EQ(Urls(t->AnnounceTiers()[0]), std::vector<std::string>{"http://127.0.0.1/announce"});
    // Nothing was read from disk, so the path is empty.
    EXPECT_EQ(t->TorrentPath(), "");
    ASSERT_NE(t->Dictionary(), nullptr);
    EXPECT_TRUE(t->Dictionary()->ContainsKey("info"));

    // Hashes the encoding of info independently and expects the torrent to report the same bytes
    // and hash.
    auto encodedInfo = m.info->Encode();
    EXPECT_EQ(t->InfoBytes(), encodedInfo);
    auto sha1 = Kelvane::Platform::HashAlgorithmFactory::CreateSHA1();
    EXPECT_EQ(t->InfoHash(), InfoHash(sha1->ComputeHash(encodedInfo)));
}

TEST(TorrentTest, CreationDateInSecondsOrMilliseconds) {
    using namespace std::chrono;
    // 1262304000 seconds are 14610 days after 1970-01-01, which is 2010-01-01. The second value
    // below is the same moment in milliseconds.
    const Torrent::Date newYear2010 = sys_days(year(2010) / January / 1);
    for (int64_t value : {int64_t{1262304000}, int64_t{1262304000000}}) {
        auto m = Metainfo::Single("a", 1, 16384);
        m.top->Set("creation date", N(value));
        EXPECT_EQ(m.Load()->CreationDate(), newYear2010) << value;
    }
    // Without the key the date is a default-constructed one, not an error.
    EXPECT_EQ(Metainfo::Single("a", 1, 16384).Load()->CreationDate(), Torrent::Date{});

    auto notANumber = Metainfo::Single("a", 1, 16384);
    notANumber.top->Set("creation date", S("soon"));
    ExpectRefused(notANumber.Encode(), "Could not parse soon into a number");
    auto outOfRange = Metainfo::Single("a", 1, 16384);
    // Too large for a date under either reading, so it must be refused instead of overflowing.
    outOfRange.top->Set("creation date", N(INT64_MAX));
    ExpectRefused(outOfRange.Encode(),
                  "Argument out of range exception when adding seconds to creation date.");
}

TEST(TorrentTest, MultiFilePieceRanges) {
    struct Case {
        int pieceLength;
        std::vector<int64_t> lengths;
        std::vector<std::pair<int, int>> ranges;
    };
    // A file's range runs from the piece of its first byte to that of its last: in {5, 10, 5} the
    // second file covers bytes 5 to 14, pieces 0 and 1. An empty file gets the piece of the byte
    // before it, or 0 at the start: after 16384 bytes it is still in piece 0, although the next
    // byte belongs to piece 1. In the last case 5 GiB fill 5120 pieces of 1 MiB, so the small file
    // starts at piece 5120.
    const Case cases[] = {
        {16384, {16384, 0, 1}, {{0, 0}, {0, 0}, {1, 1}}},
        {10, {10, 10}, {{0, 0}, {1, 1}}},
        {10, {5, 10, 5}, {{0, 0}, {0, 1}, {1, 1}}},
        {10, {0, 25}, {{0, 0}, {0, 2}}},
        {10, {25, 0}, {{0, 2}, {2, 2}}},
        // Offsets beyond 32 bits: a 5 GiB file before a small one.
        {1 << 20, {5LL << 30, 3}, {{0, 5119}, {5120, 5120}}},
    };
    for (const auto& c : cases) {
        auto t = Metainfo::Multi("folder", c.lengths, c.pieceLength).Load();
        // The loop below indexes both lists by the same number, so a wrong count has to stop the
        // test.
        ASSERT_EQ(t->Files().size(), c.lengths.size());
        int64_t size = 0;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const auto& file = *t->Files()[i];
            EXPECT_EQ(file.Path(), "f" + std::to_string(i));
            EXPECT_EQ(file.Length(), c.lengths[i]);
            EXPECT_EQ(std::make_pair(file.StartPieceIndex(), file.EndPieceIndex()), c.ranges[i])
                << "file " << i << " of case with piece length " << c.pieceLength;
            size += c.lengths[i];
        }
        EXPECT_EQ(t->Size(), size);
    }
}

TEST(TorrentTest, FilePathsJoinElementsAndPreferUtf8) {
    auto m = Metainfo::Multi("folder", {1, 1}, 16384);
    m.File(0).Set("path", L({S("a"), S("b"), S("c")}));
    m.File(1).Set("path", L({S("plain")}));
    // Both keys are present with different element counts, so a mixture of the two would show.
    m.File(1).Set("path.utf-8", L({S("dir"), S("ünïcode.txt")}));
    m.info->Set("name.utf-8", S("földer"));
    auto t = m.Load();
    EXPECT_EQ(t->Name(), "földer");
    EXPECT_EQ(t->Files()[0]->Path(), "a/b/c");
    EXPECT_EQ(t->Files()[1]->Path(), "dir/ünïcode.txt");
    EXPECT_EQ(t->Files()[1]->FullPath(), "dir/ünïcode.txt");
}

TEST(TorrentTest, AnnounceTiers) {
    auto withAnnounceList = [](Value list) {
        auto m = Metainfo::Single("a", 1, 16384);
        // This comment keeps the URLs of a tier in file order; without it they are shuffled and
        // the comparisons below would fail at random.
        m.top->Set("comment", S("PreserveAnnounceUrlsOrder"));
        m.top->Set("announce", S("http://127.0.0.1/single"));
        m.top->Set("announce-list", std::move(list));
        return m;
    };

    auto both = withAnnounceList(
        L({L({S("http://127.0.0.2/a"), S("http://127.0.0.2/b")}), L({}), L({S("udp://127.0.0.3:1")})}));
    auto t = both.Load();
    ASSERT_EQ(t->AnnounceTiers().Count(), 2u) << "the empty tier is dropped and \"announce\" is not used";
    EXPECT_EQ(Urls(t->AnnounceTiers()[0]),
              (std::vector<std::string>{"http://127.0.0.2/a", "http://127.0.0.2/b"}));
    EXPECT_EQ(Urls(t->AnnounceTiers()[1]), std::vector<std::string>{"udp://127.0.0.3:1"});

    // A string in place of the list gives no tiers at all, and "announce" does not step in even
    // then. A number, tested further down, is refused.
    EXPECT_EQ(withAnnounceList(S("ignored")).Load()->AnnounceTiers().Count(), 0u);
    // The URL sits directly in the outer list, without the tier list around it.
    ExpectRefused(withAnnounceList(L({S("http://127.0.0.2/a")})).Encode(),
                  "Non-BEncodedList found in announce-list (found BEncodedString)");
    ExpectRefused(withAnnounceList(N(3)).Encode(), "announce-list");
}

TEST(TorrentTest, TierOrderIsKeptOnlyWhenTheCommentAsks) {
    std::vector<std::string> urls;
    auto tier = std::make_shared<BEncodedList>();
    for (int i = 0; i < 8; ++i) {
        urls.push_back("http://127.0.0.1/" + std::to_string(i));
        tier->Add(S(urls.back()));
    }
    auto m = Metainfo::Single("a", 1, 16384);
    m.top->Set("announce-list", L({tier}));

    // The marker is matched without regard to case and may stand anywhere in the comment.
    m.top->Set("comment", S("made by search: preserveannounceurlsorder!"));
    // Repeated, because a shuffle could leave the order unchanged by chance in a single load.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Urls(m.Load()->AnnounceTiers()[0]), urls);

    // Without the marker the order is shuffled: the same URLs, and among many
    // loads some order other than the file's (all 20 equal: odds 1 in 40320^20).
    m.top->Set("comment", S("nothing special"));
    bool reordered = false;
    for (int i = 0; i < 20; ++i) {
        // Loads anew each time, since the shuffle belongs to loading.
        auto loaded = Urls(m.Load()->AnnounceTiers()[0]);
        reordered = reordered || loaded != urls;
        // The URLs end in 0 to 7 and so are already in sorted order; sorting the loaded ones must
        // restore urls exactly, which shows that none was lost or doubled.
        std::sort(loaded.begin(), loaded.end());
        EXPECT_EQ(loaded, urls);
    }
    EXPECT_TRUE(reordered);
}

TEST(TorrentTest, WebSeedList) {
    auto m = Metainfo::Single("a", 1, 16384);
    m.top->Set("url-list", L({S("http://127.0.0.1/1"), S("http://127.0.0.1/2")}));
    EXPECT_EQ(m.Load()->WebSeedUrls(),
              (std::vector<std::string>{"http://127.0.0.1/1", "http://127.0.0.1/2"}));
    // A value that is neither string nor list is ignored, but a wrong item inside a list refuses
    // the whole file.
    m.top->Set("url-list", N(5));
    EXPECT_TRUE(m.Load()->WebSeedUrls().empty());
    m.top->Set("url-list", L({S("http://127.0.0.1/1"), N(2)}));
    ExpectRefused(m.Encode(), "url-list");
}

// Metainfo comes from strangers: everything that could send a file outside
// the torrent's folder, or make the piece arithmetic lie, is refused.
TEST(TorrentTest, HostileMetainfoIsRefused) {
    struct Case {
        const char* what;
        std::function<void(Metainfo&)> change;
        const char* reason;
    };
    // Builds a change that replaces the first file's path. The elements are copied into a vector
    // because an initializer_list does not own them, and they would be gone by the time the change
    // runs.
    auto path = [](std::initializer_list<Value> elements) {
        return [list = std::vector<Value>(elements)](Metainfo& m) {
            m.File(0).Set("path", std::make_shared<BEncodedList>(list));
        };
    };
    // The length is given explicitly; without it the string would end at the NUL and be just "a".
    const std::string nul("a\0b", 3);
    // The changes apply to two files of 20 bytes with pieces of 10, so 4 hashes are right while 1
    // and 9 are not. The name ".:." looks harmless until cleaning removes the ":" and leaves "..",
    // so the check has to look at the cleaned name.
    const Case cases[] = {
        {"parent element", path({S("a"), S(".."), S("b")}), "could lead outside"},
        {"leading parent", path({S(".."), S("etc"), S("passwd")}), "could lead outside"},
        {"current element", path({S("."), S("b")}), "could lead outside"},
        {"empty element", path({S("a"), S(""), S("b")}), "could lead outside"},
        {"slash in element", path({S("/etc/passwd")}), "could lead outside"},
        {"backslash in element", path({S("..\\..\\x")}), "could lead outside"},
        {"NUL in element", path({S(nul)}), "could lead outside"},
        {"drive", path({S("C:"), S("x")}), "could lead outside"},
        {"empty path list", path({}), "empty path"},
        {"no path", [](Metainfo& m) { m.File(0).Remove("path"); }, "no path"},
        {"path is a string", [](Metainfo& m) { m.File(0).Set("path", S("a")); }, "path"},
        {"utf-8 path climbs", [](Metainfo& m) { m.File(0).Set("path.utf-8", L({S("..")})); },
         "could lead outside"},
        {"folder name climbs", [](Metainfo& m) { m.info->Set("name", S("..")); }, "could lead outside"},
        {"folder name climbs once cleaned", [](Metainfo& m) { m.info->Set("name", S(".:.")); },
         "could lead outside"},
        {"piece length 0", [](Metainfo& m) { m.info->Set("piece length", N(0)); },
         "piece length must be above zero"},
        {"negative piece length", [](Metainfo& m) { m.info->Set("piece length", N(-16384)); }, "above zero"},
        {"piece length beyond 32 bits", [](Metainfo& m) { m.info->Set("piece length", N(1LL << 32)); },
         "Could not parse"},
        {"no piece length", [](Metainfo& m) { m.info->Remove("piece length"); }, "piece length"},
        {"negative file length", [](Metainfo& m) { m.File(1).Set("length", N(-1)); }, "cannot be negative"},
        {"sizes overflow",
         [](Metainfo& m) {
             // Each length alone fits in 64 bits but their sum does not, so the addition itself
             // has to be guarded.
             m.File(0).Set("length", N(INT64_MAX));
             m.File(1).Set("length", N(INT64_MAX));
         },
         "too large"},
        {"too few hashes", [](Metainfo& m) { m.info->Set("pieces", S(Hashes(1))); }, "1 piece hashes"},
        {"too many hashes", [](Metainfo& m) { m.info->Set("pieces", S(Hashes(9))); }, "9 piece hashes"},
        {"huge file, few hashes", [](Metainfo& m) { m.File(0).Set("length", N(1LL << 60)); }, "piece hashes"},
        {"pieces not whole hashes", [](Metainfo& m) { m.info->Set("pieces", S(std::string(30, 'x'))); },
         "Invalid infohash detected"},
        {"no pieces", [](Metainfo& m) { m.info->Remove("pieces"); }, "pieces"},
        {"no bytes at all",
         [](Metainfo& m) {
             // No bytes and no hashes agree with each other, so the hash count cannot catch this;
             // it needs a check of its own.
             m.File(0).Set("length", N(0));
             m.File(1).Set("length", N(0));
             m.info->Set("pieces", S(""));
         },
         "holds no data"},
        {"one empty file",
         [](Metainfo& m) {
             // Turns the metainfo into its single-file form, where "length" stands directly in
             // info.
             m.info->Remove("files");
             m.info->Set("length", N(0));
             m.info->Set("pieces", S(""));
         },
         "holds no data"},
        {"files item not a dictionary",
         [](Metainfo& m) { m.info->GetAs<BEncodedList>("files")->Add(S("x")); }, "files"},
        {"files not a list", [](Metainfo& m) { m.info->Set("files", S("x")); }, "files"},
        {"no info", [](Metainfo& m) { m.top->Remove("info"); }, "no info dictionary"},
        {"info not a dictionary", [](Metainfo& m) { m.top->Set("info", L({})); }, "info"},
        {"nodes not a list", [](Metainfo& m) { m.top->Set("nodes", S("127.0.0.1")); }, "nodes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built afresh for each case, because the change alters the dictionaries in place.
        auto m = Metainfo::Multi("folder", {20, 20}, 10);
        c.change(m);
        ExpectRefused(m.Encode(), c.reason);
    }

    // The single file is named by the torrent's name, so the name is a path.
    for (const auto& name : std::vector<std::string>{"..", ".", "", "/etc/passwd", "../x", "a\\b", nul}) {
        SCOPED_TRACE(name);
        ExpectRefused(Metainfo::Single(name, 10, 10).Encode(), "could lead outside");
    }
    auto noLength = Metainfo::Single("a", 10, 10);
    noLength.info->Remove("length");
    ExpectRefused(noLength.Encode(), "length");
}

TEST(TorrentTest, MalformedBytesAreRefused) {
    // Valid bencoding, but a list where a dictionary is required.
    ExpectRefused(Bytes("li1ee"), "");
    ExpectRefused(Bytes("not bencoded"), "Could not find what value to decode");
    ExpectRefused({}, "");

    // Every truncation of a good file, and random damage to it, ends in the
    // one exception of a bad file (or a load), never in anything worse.
    auto m = Metainfo::Multi("folder", {20, 20}, 10);
    // Adds nested lists outside info, so that cuts and damage reach the tracker code too.
    m.top->Set("announce-list", L({L({S("http://127.0.0.1/a")})}));
    const auto good = m.Encode();
    // Stops short of the full size, since the complete file does load. A shorter prefix lacks at
    // least the final "e" of the outer dictionary.
    for (size_t length = 0; length < good.size(); ++length) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_THROW(Torrent::Load(cut), TorrentException) << "cut at " << length;
    }
    // The fixed seed repeats the same damage on every run, so a failure can be reproduced.
    std::mt19937 random(1234);
    for (int round = 0; round < 3000; ++round) {
        auto damaged = good;
        // One to three bytes are overwritten, depending on the round. A new value may equal the
        // old one or land in harmless text, so some rounds load normally.
        for (int flips = 1 + round % 3; flips > 0; --flips)
            damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
        // Either outcome is accepted. Another exception type leaves the loop and fails the test.
        try {
            Torrent::Load(damaged);
        } catch (const TorrentException&) {
        }
    }
}

TEST(TorrentTest, InfoHashIsTakenOverTheBytesAsWritten) {
    // Keys out of order: other clients hash these bytes, not a re-encoding.
    const std::string info = "d4:name1:x12:piece lengthi16384e6:lengthi10e6:pieces20:" + Hashes(1) + "e";
    const auto data = Bytes("d4:info" + info + "e");
    auto t = Torrent::Load(data);
    auto sha1 = Kelvane::Platform::HashAlgorithmFactory::CreateSHA1();
    EXPECT_EQ(t->InfoHash(), InfoHash(sha1->ComputeHash(Bytes(info))));
    EXPECT_EQ(t->InfoBytes(), Bytes(info));

    // From a decoded dictionary only the canonical encoding is left to hash.
    auto decoded = BEncodedValue::Decode<BEncodedDictionary>(data);
    // Here the hash comes from the sorted encoding, so it differs from the one loaded from the
    // bytes above. Keep the original bytes when the hash must match that of other clients.
    auto fromDictionary = Torrent::LoadFromDictionary(decoded);
    auto canonical = decoded->GetAs<BEncodedDictionary>("info")->Encode();
    EXPECT_EQ(fromDictionary->InfoHash(), InfoHash(sha1->ComputeHash(canonical)));
    EXPECT_EQ(fromDictionary->Name(), "x");

    EXPECT_THROW(Torrent::LoadFromDictionary(nullptr), Kelvane::Platform::ArgumentNullException);
    // A dictionary without "info" raises BEncodingException here, not the TorrentException that
    // loading from bytes gives.
    EXPECT_THROW(Torrent::LoadFromDictionary(std::make_shared<BEncodedDictionary>()), BEncodingException);
}

TEST(TorrentTest, EqualityFollowsTheInfoHash) {
    const auto data = Metainfo::Single("a", 10, 10).Encode();
    // Two separate loads give two objects, so equality cannot rest on their addresses.
    auto first = Torrent::Load(data);
    auto second = Torrent::Load(data);
    EXPECT_TRUE(*first == *second);
    EXPECT_EQ(first->GetHashCode(), second->GetHashCode());
    // The name is part of info, so changing it changes the hash.
    EXPECT_FALSE(*first == *Metainfo::Single("b", 10, 10).Load());
}

TEST(TorrentTest, TryLoadAndStreams) {
    std::shared_ptr<Torrent> torrent;
    // The info dictionary decodes but has no length or pieces; the failure is reported as false
    // and the pointer stays null.
    EXPECT_FALSE(Torrent::TryLoad(Bytes("d4:infod4:name1:xee"), torrent));
    EXPECT_EQ(torrent, nullptr);
    const auto data = Metainfo::Single("a", 10, 10).Encode();
    EXPECT_TRUE(Torrent::TryLoad(data, torrent));
    ASSERT_NE(torrent, nullptr);
    EXPECT_EQ(torrent->Name(), "a");

    std::istringstream stream(std::string(data.begin(), data.end()));
    // The content comes from the stream; the second argument just becomes the reported path.
    EXPECT_EQ(Torrent::Load(stream, "from/stream.torrent")->TorrentPath(), "from/stream.torrent");
}

TEST(TorrentTest, LoadsFilesByPath) {
    const Kelvane::Testing::TemporaryDirectory folder("torrent-test");
    const auto& dir = folder.Path();
    const auto path = (dir / "a.torrent").string();
    const auto data = Metainfo::Single("a", 10, 10).Encode();
    // The unnamed stream closes at the end of the statement, so the data is on disk before Load
    // opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    EXPECT_EQ(Torrent::Load(path)->TorrentPath(), path);
    // A file that does not exist has its own exception type; TorrentException stands for content
    // that cannot be used.
    EXPECT_THROW(Torrent::Load((dir / "missing.torrent").string()), Kelvane::Platform::FileNotFoundException);
    // Truncates the good file and leaves an unfinished dictionary at the same path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "d4:info";
    EXPECT_THROW(Torrent::Load(path), TorrentException);
}

TEST(TorrentTest, RenameUrlFiles) {
    auto m = Metainfo::Multi("folder", {1, 1, 1}, 16384);
    m.File(0).Set("path", L({S("readme.url")}));
    m.File(1).Set("path", L({S("dir"), S("README.URL")}));
    // Has no dot, so it is a file called "url" and not one with that extension.
    m.File(2).Set("path", L({S("url")}));
    auto t = m.Load();
    // Path and full path are judged separately: this file's path stays "url" while its save path
    // gains ".txt".
    t->Files()[2]->SetFullPath("/save/other.Url");
    EXPECT_TRUE(t->RenameUrlFiles());
    EXPECT_EQ(t->Files()[0]->Path(), "readme.url.txt");
    EXPECT_EQ(t->Files()[0]->FullPath(), "readme.url.txt");
    EXPECT_EQ(t->Files()[1]->Path(), "dir/README.URL.txt");
    EXPECT_EQ(t->Files()[2]->Path(), "url");
    EXPECT_EQ(t->Files()[2]->FullPath(), "/save/other.Url.txt");
    // The names now end in ".txt", so a second call finds nothing to rename and returns false.
    EXPECT_FALSE(t->RenameUrlFiles());
    EXPECT_FALSE(Metainfo::Single("a.txt", 1, 16384).Load()->RenameUrlFiles());
}

TEST(TorrentTest, RemoveInvalidFileNameChars) {
    // An array, because the text contains a NUL; sizeof - 1 keeps that one and drops the
    // terminator.
    static constexpr char controls[] = "tab\there\x01\x1f\0end";
    // Cleaning removes characters without replacing them and leaves UTF-8 letters alone. It does
    // not touch "..", so the loader has to refuse such a name itself.
    const std::pair<std::string, std::string> cases[] = {
        {"plain name", "plain name"},
        {"a<b>c:d\"e/f\\g|h?i*j", "abcdefghij"},
        {std::string(controls, sizeof controls - 1), "tabhereend"},
        {"ünïcødé 日本語", "ünïcødé 日本語"},
        {"..", ".."},
    };
    for (const auto& [name, cleaned] : cases)
        EXPECT_EQ(Torrent::RemoveInvalidFileNameChars(name), cleaned);
}
