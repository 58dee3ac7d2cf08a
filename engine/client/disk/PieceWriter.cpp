#include "engine/client/disk/PieceWriter.hpp"

#include "engine/common/TorrentFile.hpp"
#include "platform/Exceptions.hpp"

#include <algorithm>

namespace Kelvane::Client {

namespace {

// Walks the range file by file in calls of at most maxCall bytes, giving
// each call's file index, offset in that file, offset in the range and length;
// stops early when the visitor returns false. Returns false when it was stopped.
// With emptyEdges, the zero-length files that lie right at the range's start
// or end get a call of 0 bytes too (as those inside it always do).
template <typename Visit>
bool ForEachCall(PieceWriter::FileList files, std::int64_t offset, std::int64_t count, std::int64_t totalSize,
                 int maxCall, bool emptyEdges, Visit visit) {
    if (offset < 0 || count < 0 || totalSize < 0 || offset > totalSize - count)
        throw Platform::ArgumentOutOfRangeException("offset");

    const auto lengthOf = [&files](std::size_t index) {
        if (!files[index])
            throw Platform::ArgumentNullException("files");
        const std::int64_t length = files[index]->Length();
        if (length < 0)
            throw Platform::ArgumentOutOfRangeException("offset");
        return length;
    };

    std::size_t i = 0;
    std::size_t firstAtStart = files.size(); // the first zero-length file at the range's start
    while (i < files.size() && offset >= lengthOf(i)) {
        if (offset == 0 && firstAtStart == files.size())
            firstAtStart = i;
        offset -= lengthOf(i);
        ++i;
    }
    if (count < 1)
        return true;
    if (emptyEdges)
        for (std::size_t e = firstAtStart; e < i; ++e)
            if (!visit(e, 0, 0, 0))
                return false;

    std::int64_t done = 0;
    while (done < count) {
        // The files end before the range does: the size given was not theirs.
        if (i >= files.size())
            throw Platform::ArgumentOutOfRangeException("offset");
        const std::int64_t length = lengthOf(i);
        const std::int64_t n = std::min<std::int64_t>({length - offset, count - done, std::max(maxCall, 1)});
        if (!visit(i, offset, done, static_cast<int>(n)))
            return false;
        done += n;
        if (offset + n < length) {
            offset += n;
        } else {
            ++i;
            offset = 0;
        }
    }
    if (emptyEdges && offset == 0)
        for (; i < files.size() && lengthOf(i) == 0; ++i)
            if (!visit(i, 0, count, 0))
                return false;
    return true;
}

} // namespace

void PieceWriter::Close(FileList files) {
    for (const auto& file : files)
        if (file)
            Close(*file);
}

void PieceWriter::Sync(FileList files) {
    for (const auto& file : files)
        if (file)
            Sync(*file);
}

bool PieceWriter::Read(FileList files, std::int64_t offset, std::span<std::uint8_t> buffer,
                       std::int64_t totalSize, int maxCallLength) {
    return ForEachCall(files, offset, static_cast<std::int64_t>(buffer.size()), totalSize, maxCallLength,
                       false, [&](std::size_t i, std::int64_t fileOffset, std::int64_t done, int n) {
                           const auto slice =
                               buffer.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(n));
                           return Read(*files[i], fileOffset, slice) == n;
                       });
}

void PieceWriter::Write(FileList files, std::int64_t offset, std::span<const std::uint8_t> buffer,
                        std::int64_t totalSize) {
    // A write also makes the empty files beside it: so every empty file of
    // the torrent exists once the data around it is written.
    ForEachCall(files, offset, static_cast<std::int64_t>(buffer.size()), totalSize, MaxCallLength, true,
                [&](std::size_t i, std::int64_t fileOffset, std::int64_t done, int n) {
                    Write(*files[i], fileOffset,
                          buffer.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(n)));
                    return true;
                });
}

PieceWriter::FileRange PieceWriter::FilesOf(FileList files, std::int64_t offset, std::int64_t count,
                                            std::int64_t totalSize) {
    FileRange range;
    bool any = false;
    ForEachCall(files, offset, count, totalSize, MaxCallLength, true,
                [&](std::size_t i, std::int64_t, std::int64_t, int) {
                    if (!any)
                        range.First = i;
                    any = true;
                    range.End = i + 1;
                    return true;
                });
    return range;
}

} // namespace Kelvane::Client
