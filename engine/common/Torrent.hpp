// Torrent: a torrent's metainfo, parsed. Loaded from a .torrent file, from its
// bytes, or from a decoded top-level dictionary (the metadata mode wraps the
// info dictionary it fetched from peers in one). It gives the engine the name,
// the files with their piece ranges, the piece length and hashes, the announce
// tiers, the web seeds and the info hash.
//
// Metainfo comes from strangers, so loading refuses whatever could make the
// engine misbehave: a file path that could leave the torrent's folder, a
// piece length of zero or below, negative sizes, and piece hashes whose count
// does not fit the total size. Every refusal of the content is a
// TorrentException "Invalid torrent file specified" with the cause inside.
//
// A loaded torrent does not change, except for its files' mutable state (see
// TorrentFile) and RenameUrlFiles; it is shared as std::shared_ptr.
#pragma once

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/common/InfoHash.hpp"
#include "engine/common/PieceHashes.hpp"
#include "engine/common/RawTrackerTierList.hpp"
#include "engine/common/TorrentFile.hpp"

#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kelvane::Common {

class Torrent {
public:
    using Bytes = std::optional<std::vector<uint8_t>>;
    // Creation dates span years 1 to 9999, beyond the nanosecond system clock.
    using Date = std::chrono::sys_time<std::chrono::milliseconds>;

    Torrent(const Torrent&) = delete;
    Torrent& operator=(const Torrent&) = delete;

    // Reads the file through the platform's FileStream (a relative path is in
    // the local data folder) and loads it. File errors are the platform's.
    static std::shared_ptr<Torrent> Load(const std::string& path);
    // Loads the rest of the stream; TorrentPath becomes path.
    static std::shared_ptr<Torrent> Load(std::istream& stream, const std::string& path);
    static std::shared_ptr<Torrent> Load(std::span<const uint8_t> data);
    // Load, with a failure turned into false and a null torrent.
    static bool TryLoad(std::span<const uint8_t> data, std::shared_ptr<Torrent>& torrent);
    // Loads an already decoded top-level dictionary. Null is an
    // ArgumentNullException naming "torrentInformation"; invalid content is a
    // BEncodingException (not wrapped). The info hash is that of the
    // dictionary's encoding.
    static std::shared_ptr<Torrent>
    LoadFromDictionary(std::shared_ptr<BEncoding::BEncodedDictionary> torrentInformation);

    // The name without the characters a file name may not hold here or on
    // any other common system (control characters, " < > | : * ? \ /), so a
    // torrent's folder is named alike everywhere.
    static std::string RemoveInvalidFileNameChars(std::string_view name);

    // Appends ".txt" to files ending in ".url" (ignoring case), so that a
    // downloaded shortcut is never opened as one. Returns whether any changed.
    bool RenameUrlFiles();

    const std::shared_ptr<BEncoding::BEncodedDictionary>& Dictionary() const { return dictionary_; }
    // "azureus_properties", as given.
    const std::shared_ptr<BEncoding::BEncodedValue>& ExtraProperties() const { return extraProperties_; }
    const RawTrackerTierList& AnnounceTiers() const { return announceTiers_; }
    const std::string& Comment() const { return comment_; }
    const std::string& CreatedBy() const { return createdBy_; }
    Date CreationDate() const { return creationDate_; }
    const Bytes& Ed2k() const { return ed2k_; }
    const std::string& Encoding() const { return encoding_; }
    const Common::InfoHash& InfoHash() const { return infoHash_; }
    bool IsPrivate() const { return isPrivate_; }
    const std::string& Name() const { return name_; }
    // "nodes", as given; null when absent.
    const std::shared_ptr<BEncoding::BEncodedList>& Nodes() const { return nodes_; }
    int32_t PieceLength() const { return pieceLength_; }
    const PieceHashes& Pieces() const { return pieces_; }
    const std::string& Publisher() const { return publisher_; }
    const std::string& PublisherUrl() const { return publisherUrl_; }
    const Bytes& Sha1() const { return sha1_; }
    // The sum of the file lengths.
    int64_t Size() const { return size_; }
    const std::string& Source() const { return source_; }
    const std::vector<std::shared_ptr<TorrentFile>>& Files() const { return files_; }
    // The path given to Load; empty when loaded from bytes.
    const std::string& TorrentPath() const { return torrentPath_; }
    const std::vector<std::string>& WebSeedUrls() const { return webSeedUrls_; }
    // The web seeds become peers once per loaded torrent (the download step clears them).
    void ClearWebSeedUrls() { webSeedUrls_.clear(); }
    // The info dictionary's bytes: the bytes that were hashed, and the metadata
    // served to peers.
    const std::vector<uint8_t>& InfoBytes() const { return infoBytes_; }

    // Torrents are equal when their info hashes are.
    friend bool operator==(const Torrent& a, const Torrent& b) { return a.infoHash_ == b.infoHash_; }
    int32_t GetHashCode() const { return infoHash_.GetHashCode(); }
    const std::string& ToString() const { return name_; }

private:
    Torrent() = default;

    static std::shared_ptr<Torrent> LoadChecked(std::span<const uint8_t> data, const std::string& path);
    void LoadInternal(std::shared_ptr<BEncoding::BEncodedDictionary> dictionary,
                      std::span<const uint8_t> rawInfo);
    void ProcessTopLevel(std::span<const uint8_t> rawInfo);
    void ProcessInfo(const BEncoding::BEncodedDictionary& info, std::span<const uint8_t> rawInfo);
    void LoadFiles(const BEncoding::BEncodedList& files);
    void LoadAnnounceList(const BEncoding::BEncodedValue& value, bool preserveOrder);
    void CheckLayout() const;

    std::shared_ptr<BEncoding::BEncodedDictionary> dictionary_;
    std::shared_ptr<BEncoding::BEncodedValue> extraProperties_;
    RawTrackerTierList announceTiers_;
    std::string comment_;
    std::string createdBy_;
    Date creationDate_{};
    Bytes ed2k_;
    std::string encoding_;
    Common::InfoHash infoHash_;
    bool isPrivate_ = false;
    std::string name_;
    std::shared_ptr<BEncoding::BEncodedList> nodes_;
    int32_t pieceLength_ = 0;
    PieceHashes pieces_;
    std::string publisher_;
    std::string publisherUrl_;
    Bytes sha1_;
    int64_t size_ = 0;
    std::string source_;
    std::vector<std::shared_ptr<TorrentFile>> files_;
    std::string torrentPath_;
    std::vector<std::string> webSeedUrls_;
    std::vector<uint8_t> infoBytes_;
};

} // namespace Kelvane::Common
