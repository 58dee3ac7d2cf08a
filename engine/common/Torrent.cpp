/*
 * Turns metainfo bytes, or an already decoded dictionary, into a Torrent's fields and file list,
 * refusing data whose parts do not agree. The Load overloads meet in LoadChecked, which decodes,
 * runs LoadInternal and turns a BEncodingException into a TorrentException. LoadInternal has
 * ProcessTopLevel walk the outer keys; that passes the info dictionary to ProcessInfo, which calls
 * LoadFiles for a torrent with a file list. The piece length and piece hashes must be set before
 * CheckLayout compares them with the total size, and piece ranges are worked out after that.
 */
#include "engine/common/Torrent.hpp"

#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/common/Exceptions.hpp"
#include "platform/FileStream.hpp"
#include "platform/HashAlgorithmFactory.hpp"
#include "platform/TextEncoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <iterator>
#include <new>
#include <random>

namespace Kelvane::Common {

using BEncoding::BEncodedDictionary;
using BEncoding::BEncodedKind;
using BEncoding::BEncodedList;
using BEncoding::BEncodedString;
using BEncoding::BEncodedValue;
using BEncoding::BEncodingException;

namespace {

constexpr int FileBufferSize = 16384;
constexpr std::string_view PreserveOrderMarker = "PreserveAnnounceUrlsOrder";

// The date range of a creation date: 0001-01-01 to 9999-12-31 23:59:59.
constexpr int64_t MinDateSeconds = -62135596800LL;
// Both limits times 1000 still fit 64 bits, which the millisecond test in ProcessTopLevel relies
// on.
constexpr int64_t MaxDateSeconds = 253402300799LL;

// Text taken from the metainfo, for a message: cut short, and with control
// characters written as escapes so they cannot cut or forge a log line.
std::string Quote(std::string_view text) {
    constexpr size_t Shown = 64;
    const bool cut = text.size() > Shown;
    // The cut is made at a byte count and may split a multi-byte character, so the conversion to
    // valid UTF-8 has to come after it, not before.
    std::string valid = Platform::TextEncoding::ToValidUtf8(text.substr(0, Shown));
    std::string quoted;
    for (char c : valid) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
            quoted += c;
    }
    return cut ? quoted + "..." : quoted;
}

std::string KindName(BEncodedKind kind) {
    switch (kind) {
    case BEncodedKind::String:
        return "BEncodedString";
    case BEncodedKind::Number:
        return "BEncodedNumber";
    case BEncodedKind::List:
        return "BEncodedList";
    case BEncodedKind::Dictionary:
        return "BEncodedDictionary";
    }
    return "BEncodedValue";
}

// Returns a reference into the value itself, so the result must not outlive it. A value of another
// kind is reported with its key and both kind names.
template <typename T> T& Require(BEncodedValue& value, std::string_view key) {
    T* typed = value.As<T>();
    if (typed == nullptr)
        throw BEncodingException(fmt::format("The value of '{}' is a {} where a {} was expected", key,
                                             KindName(value.Kind()), KindName(T::StaticKind)));
    return *typed;
}

// The range from tab to carriage return also covers line feed, vertical tab and form feed. Unlike
// std::isspace, the answer does not depend on the locale.
bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal integer as the metainfo's numbers are read: the text of the value
// (a number, or a string holding digits), surrounding white space allowed.
template <typename T> std::optional<T> ParseInteger(std::string_view text) {
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    // std::from_chars does not accept a leading plus, so it is dropped here: " +12 " gives 12.
    // "+-5" keeps its plus and is therefore refused, where dropping it would have let -5 through.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-')
        text.remove_prefix(1);
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so "12x" is caught by comparing
    // the end pointer. A number too large for T arrives as an error code, and text that was all
    // white space is empty by now.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// T sets the accepted range: read as int32_t, 2147483648 is an exception, not a wrapped negative
// number. The value goes through its text form, so a string of digits works like a number.
template <typename T> T ReadInteger(const BEncodedValue& value, std::string_view key) {
    std::string text = value.ToString();
    auto number = ParseInteger<T>(text);
    if (!number)
        throw BEncodingException(
            fmt::format("Could not parse {} into a number (the value of '{}')", Quote(text), key));
    return *number;
}

std::vector<uint8_t> ReadBytes(BEncodedValue& value, std::string_view key) {
    return Require<BEncodedString>(value, key).ToBytes();
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
    // tolower is undefined for negative arguments other than EOF, and bytes above 0x7f are
    // negative where char is signed; hence the casts. An empty part matches any text that is not
    // empty.
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    // The tail is cut to the suffix's own length, so the search inside it can match only as a
    // whole.
    return text.size() >= suffix.size() &&
           ContainsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

// One element of a path inside the torrent's folder. Anything that could name
// another folder ("..", "."), hide a separator of any system, or end the name
// early in a C interface is refused, so no file can land outside the folder.
void CheckPathElement(std::string_view element, bool first) {
    bool safe = !element.empty() && element != "." && element != "..";
    for (char c : element)
        safe = safe && c != '/' && c != '\\' && c != '\0';
    // A drive ("C:") would root the path on Windows; refused so that a torrent
    // loads the same everywhere.
    if (first && element.size() >= 2 && std::isalpha(static_cast<unsigned char>(element[0])) &&
        element[1] == ':')
        safe = false;
    if (!safe)
        throw BEncodingException(
            fmt::format("The path element '{}' could lead outside the torrent's folder", Quote(element)));
}

std::mt19937& ShuffleSource() {
    // One generator per thread, seeded on the thread's first use, so shuffling needs no lock when
    // torrents load on several threads.
    thread_local std::mt19937 source{std::random_device{}()};
    return source;
}

std::vector<uint8_t> ReadStream(std::istream& stream) {
    // The buffer iterators take the bytes as they are, from the stream's current position to its
    // end; istream_iterator would skip white space and damage binary data such as the piece
    // hashes.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

} // namespace

std::shared_ptr<Torrent> Torrent::Load(const std::string& path) {
    std::vector<uint8_t> data;
    {
        // The block ends the stream's life before parsing starts. Opening and reading happen
        // outside LoadChecked, so their exceptions reach the caller as thrown and not as a
        // TorrentException.
        Platform::FileStream stream(path, Platform::FileMode::Open, Platform::FileAccess::Read,
                                    Platform::FileShare::Read, FileBufferSize);
        std::vector<uint8_t> chunk(FileBufferSize);
        for (int count; (count = stream.Read(chunk)) > 0;)
            data.insert(data.end(), chunk.begin(), chunk.begin() + count);
    }
    return LoadChecked(data, path);
}

std::shared_ptr<Torrent> Torrent::Load(std::istream& stream, const std::string& path) {
    return LoadChecked(ReadStream(stream), path);
}

std::shared_ptr<Torrent> Torrent::Load(std::span<const uint8_t> data) {
    return LoadChecked(data, {});
}

bool Torrent::TryLoad(std::span<const uint8_t> data, std::shared_ptr<Torrent>& torrent) {
    try {
        // The output is assigned only once Load has returned, and it is set to null on failure, so
        // a torrent the caller passed in does not survive a failed call.
        torrent = Load(data);
        return true;
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the data, so it must not be reported as an
        // invalid torrent. This handler has to stand before the one for std::exception, its base
        // class.
        throw;
    } catch (const std::exception&) {
        torrent = nullptr;
        return false;
    }
}

std::shared_ptr<Torrent> Torrent::LoadFromDictionary(std::shared_ptr<BEncodedDictionary> torrentInformation) {
    if (!torrentInformation)
        throw Platform::ArgumentNullException("torrentInformation");
    std::shared_ptr<Torrent> torrent(new Torrent());
    // With no raw bytes to pass, ProcessInfo encodes the info dictionary again to get the hash.
    // Errors leave here as BEncodingException, since LoadChecked's wrapping is not involved. The
    // torrent keeps sharing the caller's dictionary.
    torrent->LoadInternal(std::move(torrentInformation), {});
    return torrent;
}

std::shared_ptr<Torrent> Torrent::LoadChecked(std::span<const uint8_t> data, const std::string& path) {
    try {
        std::span<const uint8_t> rawInfo;
        auto dictionary = BEncodedDictionary::DecodeWithRawValue(data, "info", rawInfo);
        std::shared_ptr<Torrent> torrent(new Torrent());
        torrent->LoadInternal(std::move(dictionary), rawInfo);
        // Must follow LoadInternal, which clears torrentPath_.
        torrent->torrentPath_ = path;
        return torrent;
    } catch (const BEncodingException&) {
        // The original exception travels along as the cause, so the precise reason stays available
        // behind the general text.
        throw TorrentException("Invalid torrent file specified", std::current_exception());
    }
}

void Torrent::LoadInternal(std::shared_ptr<BEncodedDictionary> dictionary, std::span<const uint8_t> rawInfo) {
    dictionary_ = std::move(dictionary);
    torrentPath_.clear();
    try {
        ProcessTopLevel(rawInfo);
    } catch (const BEncodingException&) {
        // Passed on unchanged so its message is kept. The last handler turns other standard
        // exceptions, such as an argument error from a helper, into a BEncodingException, so
        // LoadChecked has one type to catch for bad data.
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw BEncodingException("", std::current_exception());
    }
}

void Torrent::ProcessTopLevel(std::span<const uint8_t> rawInfo) {
    const BEncodedDictionary& dictionary = *dictionary_;
    bool preserveOrder = false;
    // Looked up before the walk because the tiers may be reached first: "announce-list" sorts
    // ahead of "comment". The marker may stand anywhere in the comment, in any letter case.
    if (const auto* comment = dictionary.Find("comment"))
        preserveOrder = ContainsIgnoringCase(comment->ToString(), PreserveOrderMarker);
    const bool hasAnnounceList = dictionary.ContainsKey("announce-list");

    bool hasInfo = false;
    for (const auto& [keyString, value] : dictionary) {
        const std::string_view key = keyString.TextView();
        if (key == "announce") {
            // The lone "announce" URL counts only when there is no "announce-list" key; it then
            // becomes a tier with one entry.
            if (!hasAnnounceList) {
                RawTrackerTier tier;
                tier.Add(value->ToString());
                announceTiers_.Add(tier);
            }
        } else if (key == "announce-list") {
            LoadAnnounceList(*value, preserveOrder);
        } else if (key == "url-list") {
            // Either one string or a list of strings. A value of another kind is ignored, but a
            // non-string inside the list refuses the torrent.
            if (const auto* url = value->As<BEncodedString>()) {
                webSeedUrls_.push_back(url->Text());
            } else if (const auto* urls = value->As<BEncodedList>()) {
                for (const auto& item : *urls)
                    webSeedUrls_.push_back(Require<BEncodedString>(*item, key).Text());
            }
        } else if (key == "creation date") {
            std::string text = value->ToString();
            auto number = ParseInteger<int64_t>(text);
            if (!number)
                throw BEncodingException("Could not parse " + Quote(text) + " into a number");
            const int64_t n = *number;
            // A number outside the range of seconds is tried as milliseconds: 1700000000 and
            // 1700000000000 both give 2023-11-14 22:13:20 UTC. The added 999 admits the last
            // second of the range in full. Seconds win where both readings would fit.
            if (n >= MinDateSeconds && n <= MaxDateSeconds)
                creationDate_ = Date(std::chrono::seconds(n));
            else if (n >= MinDateSeconds * 1000 && n <= MaxDateSeconds * 1000 + 999)
                creationDate_ = Date(std::chrono::milliseconds(n));
            else
                throw BEncodingException(
                    "Argument out of range exception when adding seconds to creation date.");
        } else if (key == "comment.utf-8") {
            // The utf-8 form wins whichever key comes first: it overwrites when not empty, while
            // the plain "comment" fills only an empty field. The names and publishers below follow
            // the same pattern.
            if (std::string text = value->ToString(); !text.empty())
                comment_ = std::move(text);
        } else if (key == "comment") {
            if (comment_.empty())
                comment_ = value->ToString();
        } else if (key == "created by") {
            createdBy_ = value->ToString();
        } else if (key == "encoding") {
            encoding_ = value->ToString();
        } else if (key == "nodes") {
            Require<BEncodedList>(*value, key);
            // The cast is unchecked; the Require call just above is what makes it valid. nodes_
            // shares the list with dictionary_ and does not copy it.
            nodes_ = std::static_pointer_cast<BEncodedList>(value);
        } else if (key == "publisher-url.utf-8") {
            if (std::string text = value->ToString(); !text.empty())
                publisherUrl_ = std::move(text);
        } else if (key == "publisher-url") {
            if (std::string text = value->ToString(); publisherUrl_.empty() && !text.empty())
                publisherUrl_ = std::move(text);
        } else if (key == "azureus_properties") {
            extraProperties_ = value;
        } else if (key == "info") {
            ProcessInfo(Require<BEncodedDictionary>(*value, key), rawInfo);
            hasInfo = true;
        }
    }
    // Without an info dictionary there is no info hash, no file and no piece:
    // nothing the engine could download.
    if (!hasInfo)
        throw BEncodingException("The metainfo has no info dictionary");
}

void Torrent::LoadAnnounceList(const BEncodedValue& value, bool preserveOrder) {
    // A string here is tolerated and adds no tier; any other kind that is not a list is an error.
    if (value.Kind() == BEncodedKind::String)
        return;
    const auto* tiers = value.As<BEncodedList>();
    if (tiers == nullptr)
        throw BEncodingException("The value of 'announce-list' is a " + KindName(value.Kind()) +
                                 " where a BEncodedList was expected");
    for (const auto& item : *tiers) {
        const auto* entries = item->As<BEncodedList>();
        if (entries == nullptr)
            throw BEncodingException(
                fmt::format("Non-BEncodedList found in announce-list (found {})", KindName(item->Kind())));
        std::vector<std::string> urls;
        urls.reserve(entries->Count());
        for (const auto& entry : *entries)
            urls.push_back(entry->ToString());
        // Only the URLs inside a tier are shuffled; the tiers keep their order, which is the order
        // they are tried in. The work is done on copied texts, so the "announce-list" in
        // dictionary_ stays as it was read.
        if (!preserveOrder)
            std::shuffle(urls.begin(), urls.end(), ShuffleSource());
        // An empty tier would hold no tracker to try, so it is left out of announceTiers_.
        if (urls.empty())
            continue;
        RawTrackerTier tier;
        for (const auto& url : urls)
            tier.Add(url);
        announceTiers_.Add(tier);
    }
}

void Torrent::ProcessInfo(const BEncodedDictionary& info, std::span<const uint8_t> rawInfo) {
    // The bytes as written, when there are any: every other client hashes
    // those, so a non-canonical info dictionary keeps the swarm's info hash.
    infoBytes_ = rawInfo.empty() ? info.Encode() : std::vector<uint8_t>(rawInfo.begin(), rawInfo.end());
    auto sha1 = Platform::HashAlgorithmFactory::CreateSHA1();
    if (!sha1)
        throw Platform::InvalidOperationException("No SHA1 implementation is registered");
    // The hash covers infoBytes_, the torrent's own copy, so it does not depend on the caller's
    // buffer after loading.
    infoHash_ = Common::InfoHash(sha1->ComputeHash(infoBytes_));

    // "piece length" and "pieces" are looked up ahead of the walk because LoadFiles, called from
    // inside it, needs both, and "files" sorts before them. The test for zero or less also
    // protects the divisions by pieceLength_ in CheckLayout and LoadFiles.
    auto* pieceLength = info.Find("piece length");
    if (pieceLength == nullptr)
        throw BEncodingException("The info dictionary has no 'piece length'");
    pieceLength_ = ReadInteger<int32_t>(*pieceLength, "piece length");
    if (pieceLength_ <= 0)
        throw BEncodingException(fmt::format("The piece length must be above zero (found {})", pieceLength_));

    auto* pieces = info.Find("pieces");
    if (pieces == nullptr)
        throw BEncodingException("The info dictionary has no 'pieces'");
    auto hashes = ReadBytes(*pieces, "pieces");
    // Tested here so that a broken length is reported as a fault of the torrent; the PieceHashes
    // constructor would throw an ArgumentException for it.
    if (hashes.size() % PieceHashes::HashLength != 0)
        throw TorrentException("Invalid infohash detected");
    pieces_ = PieceHashes(std::move(hashes));

    bool hasFiles = false;
    for (const auto& [keyString, value] : info) {
        const std::string_view key = keyString.TextView();
        if (key == "name") {
            if (std::string text = value->ToString(); name_.empty() && !text.empty())
                name_ = std::move(text);
        } else if (key == "name.utf-8") {
            if (std::string text = value->ToString(); !text.empty())
                name_ = std::move(text);
        } else if (key == "publisher") {
            if (std::string text = value->ToString(); publisher_.empty() && !text.empty())
                publisher_ = std::move(text);
        } else if (key == "publisher.utf-8") {
            if (std::string text = value->ToString(); !text.empty())
                publisher_ = std::move(text);
        } else if (key == "publisher-url") {
            // publisherUrl_ may already hold the top-level value. The plain key only fills a gap,
            // while a utf-8 form that is not empty replaces what is there.
            if (std::string text = value->ToString(); publisherUrl_.empty() && !text.empty())
                publisherUrl_ = std::move(text);
        } else if (key == "publisher-url.utf-8") {
            if (std::string text = value->ToString(); !text.empty())
                publisherUrl_ = std::move(text);
        } else if (key == "private") {
            // Compared as text, so the number 1 and the string "1" both mean private; any other
            // value means not private.
            isPrivate_ = value->ToString() == "1";
        } else if (key == "source") {
            source_ = value->ToString();
        } else if (key == "ed2k") {
            ed2k_ = ReadBytes(*value, key);
        } else if (key == "sha1") {
            sha1_ = ReadBytes(*value, key);
        } else if (key == "files") {
            LoadFiles(Require<BEncodedList>(*value, key));
            hasFiles = true;
        }
    }

    if (hasFiles) {
        // The name becomes the torrent's folder once its invalid characters
        // are removed; what is left must not name the save folder's parent.
        std::string folder = RemoveInvalidFileNameChars(name_);
        // Tested after the removal because the removal itself can produce such a name: ".:."
        // becomes "..".
        if (folder == "." || folder == "..")
            throw BEncodingException(
                fmt::format("The torrent name '{}' could lead outside the save folder", Quote(name_)));
        return;
    }

    // A single file, named by the torrent's name.
    CheckPathElement(name_, true);
    auto* length = info.Find("length");
    if (length == nullptr)
        throw BEncodingException("The info dictionary has neither 'files' nor 'length'");
    size_ = ReadInteger<int64_t>(*length, "length");
    if (size_ < 0)
        throw BEncodingException(fmt::format("A file length cannot be negative (found {})", size_));
    // Guarantees at least one byte and so at least one piece, which keeps endIndex below from
    // becoming -1.
    CheckLayout();
    auto checksum = [&info](std::string_view key) -> TorrentFile::Checksum {
        if (auto* value = info.Find(key))
            return ReadBytes(*value, key);
        return std::nullopt;
    };
    // The single file spans all pieces: with 3 hashes its range is 0 to 2, both ends included.
    const int32_t endIndex = pieces_.Count() - 1;
    files_.push_back(std::make_shared<TorrentFile>(name_, size_, name_, 0, endIndex, checksum("md5"),
                                                   checksum("ed2k"), checksum("sha1")));
}

void Torrent::LoadFiles(const BEncodedList& files) {
    struct Entry {
        std::string path;
        int64_t length = 0;
        TorrentFile::Checksum md5, ed2k, sha1;
    };
    // Files are gathered first and turned into TorrentFile objects in a second pass, because their
    // piece ranges may be computed only after the total size has been checked against the hashes.
    std::vector<Entry> entries;
    entries.reserve(files.Count());

    auto joinPath = [](BEncodedValue& value, std::string_view key) {
        const auto& elements = Require<BEncodedList>(value, key);
        if (elements.Empty())
            throw BEncodingException("A file of the torrent has an empty path");
        std::string path;
        for (size_t i = 0; i < elements.Count(); ++i) {
            std::string element = elements[i]->ToString();
            // Each element is checked before joining, so the slashes in the result are only those
            // added here: "a" and "b.txt" give "a/b.txt".
            CheckPathElement(element, i == 0);
            if (i > 0)
                path += '/';
            path += element;
        }
        return path;
    };

    size_ = 0;
    for (const auto& item : files) {
        const auto& file = Require<BEncodedDictionary>(*item, "files");
        Entry entry;
        bool hasPath = false;
        for (const auto& [keyString, value] : file) {
            const std::string_view key = keyString.TextView();
            if (key == "length") {
                entry.length = ReadInteger<int64_t>(*value, key);
            } else if (key == "path") {
                // "path.utf-8" wins in either order: it overwrites an earlier "path", and a later
                // "path" is passed over because hasPath is set.
                if (!hasPath)
                    entry.path = joinPath(*value, key);
                hasPath = true;
            } else if (key == "path.utf-8") {
                entry.path = joinPath(*value, key);
                hasPath = true;
            } else if (key == "md5sum") {
                entry.md5 = ReadBytes(*value, key);
            } else if (key == "ed2k") {
                entry.ed2k = ReadBytes(*value, key);
            } else if (key == "sha1") {
                entry.sha1 = ReadBytes(*value, key);
            }
        }
        if (!hasPath)
            throw BEncodingException("A file of the torrent has no path");
        if (entry.length < 0)
            throw BEncodingException(
                fmt::format("A file length cannot be negative (found {})", entry.length));
        // Compares with the room left instead of adding first, since signed overflow is undefined.
        // The negative test above has to come before it, and the offset sums in the second pass
        // stay in range because of it.
        if (entry.length > INT64_MAX - size_)
            throw BEncodingException("The files of the torrent are too large");
        size_ += entry.length;
        entries.push_back(std::move(entry));
    }

    // Checked before any range is worked out, so that every range lies within
    // the pieces and fits 32 bits.
    CheckLayout();

    int64_t offset = 0;
    int32_t previousEnd = 0;
    for (auto& entry : entries) {
        // An empty file has no piece of its own and takes the last piece of the file before it, or
        // piece 0 at the start.
        int32_t start = previousEnd;
        int32_t end = previousEnd;
        if (entry.length > 0) {
            const int64_t finish = offset + entry.length;
            start = static_cast<int32_t>(offset / pieceLength_);
            // The end is inclusive, so a file that stops exactly on a boundary must not claim the
            // next piece. With pieces of 10 bytes, lengths 25, 5, 0 and 10 give the ranges 0-2,
            // 2-2, 2-2 and 3-3; neighbours may share a piece.
            end = static_cast<int32_t>(finish / pieceLength_ - (finish % pieceLength_ == 0 ? 1 : 0));
        }
        offset += entry.length;
        previousEnd = end;
        files_.push_back(std::make_shared<TorrentFile>(entry.path, entry.length, entry.path, start, end,
                                                       std::move(entry.md5), std::move(entry.ed2k),
                                                       std::move(entry.sha1)));
    }
}

void Torrent::CheckLayout() const {
    // Nothing to download, hash or pick: a manager of such a torrent could not
    // be made, so it is refused here with the reason.
    if (size_ == 0)
        throw BEncodingException("The torrent holds no data: its files are all empty");
    // Rounds up without adding to size_, which could overflow near the 64-bit limit: 50 bytes in
    // pieces of 20 need 2 + 1 = 3. As Count() is an int, equality also proves that piece indexes
    // fit 32 bits.
    const int64_t needed = size_ / pieceLength_ + (size_ % pieceLength_ != 0 ? 1 : 0);
    if (needed != pieces_.Count())
        throw BEncodingException(
            fmt::format("The torrent has {} piece hashes, but {} bytes in pieces of {} bytes "
                        "need {}",
                        pieces_.Count(), size_, pieceLength_, needed));
}

std::string Torrent::RemoveInvalidFileNameChars(std::string_view name) {
    constexpr std::string_view Invalid = "\"<>|:*?\\/";
    std::string result;
    result.reserve(name.size());
    // Characters are dropped, not replaced, so "a:b?" becomes "ab" and the result can be empty.
    // Bytes from 128 up are kept, which leaves multi-byte UTF-8 characters whole.
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 32 && Invalid.find(c) == std::string_view::npos)
            result += c;
    return result;
}

bool Torrent::RenameUrlFiles() {
    constexpr std::string_view Url = ".url";
    // Only Path() decides whether anything happens; without a match there, the full paths are left
    // alone too.
    bool any = std::any_of(files_.begin(), files_.end(),
                           [&](const auto& file) { return EndsWithIgnoringCase(file->Path(), Url); });
    if (!any)
        return false;
    // Appends to the name, so "site.URL" becomes "site.URL.txt". The new ending no longer matches,
    // so a second call finds nothing and returns false.
    for (const auto& file : files_)
        if (EndsWithIgnoringCase(file->Path(), Url))
            file->SetPath(file->Path() + ".txt");
    // FullPath is tested separately because it is stored apart from Path and need not end the same
    // way.
    for (const auto& file : files_)
        if (EndsWithIgnoringCase(file->FullPath(), Url))
            file->SetFullPath(file->FullPath() + ".txt");
    return true;
}

} // namespace Kelvane::Common
