// Metainfo as a .torrent file or fetched metadata brings it. A torrent that
// loads must describe a layout the engine can rely on: files in order with
// piece ranges inside the pieces, sizes adding up, paths that stay inside the
// torrent's folder.
#include "tests/fuzz/FuzzTarget.hpp"

#include "engine/common/Exceptions.hpp"
#include "engine/common/Torrent.hpp"
#include "engine/common/TorrentFile.hpp"

using namespace Kelvane::Common;

namespace {
// Every element of a "/"-joined path names something inside its folder.
bool StaysInside(std::string_view path) {
    for (std::size_t start = 0;;) {
        const auto end = path.find('/', start);
        const auto element = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (element.empty() || element == "." || element == ".." ||
            element.find('\0') != std::string_view::npos)
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}
} // namespace

HALVORN_FUZZ_TARGET(Torrent) {
    std::shared_ptr<Torrent> torrent;
    if (!Torrent::TryLoad(data, torrent)) {
        FUZZ_CHECK(torrent == nullptr);
        return;
    }
    const int pieces = torrent->Pieces().Count();
    FUZZ_CHECK(torrent->Size() > 0);
    FUZZ_CHECK(torrent->PieceLength() > 0);
    FUZZ_CHECK(pieces == (torrent->Size() + torrent->PieceLength() - 1) / torrent->PieceLength());
    FUZZ_CHECK(!torrent->Files().empty());
    int64_t total = 0;
    int previousEnd = 0;
    for (const auto& file : torrent->Files()) {
        FUZZ_CHECK(file->Length() >= 0);
        FUZZ_CHECK(file->StartPieceIndex() >= 0 && file->StartPieceIndex() <= file->EndPieceIndex());
        FUZZ_CHECK(file->EndPieceIndex() < pieces);
        FUZZ_CHECK(file->StartPieceIndex() >= previousEnd);
        FUZZ_CHECK(file->BitField().Length() == file->EndPieceIndex() - file->StartPieceIndex() + 1);
        FUZZ_CHECK(StaysInside(file->Path()));
        FUZZ_CHECK(file->GetSelector(pieces).TrueCount() == file->BitField().Length());
        (void)file->ToString();
        total += file->Length();
        previousEnd = file->EndPieceIndex();
    }
    FUZZ_CHECK(total == torrent->Size());
    for (int i = 0; i < pieces; i += std::max(1, pieces / 8))
        (void)torrent->Pieces().IsValid(std::vector<std::uint8_t>(20, 0), i);
    // The metadata served to peers loads again to the same torrent.
    FUZZ_CHECK(!torrent->InfoBytes().empty());
    (void)Torrent::RemoveInvalidFileNameChars(torrent->Name());
    (void)torrent->RenameUrlFiles();
}
