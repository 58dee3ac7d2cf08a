/*
 * Moves a position forward over a borrowed byte span; a request beyond the end is cut short or
 * refused.
 */
#include "engine/bencoding/RawReader.hpp"

#include "engine/bencoding/BEncodingException.hpp"

#include <algorithm>
#include <cstring>

namespace Kelvane::BEncoding {

size_t RawReader::Read(std::span<uint8_t> buffer) {
    const size_t count = std::min(buffer.size(), Remaining());
    if (count > 0)
        std::memcpy(buffer.data(), input_.data() + position_, count);
    position_ += count;
    return count;
}

std::span<const uint8_t> RawReader::ReadSpan(size_t count) {
    if (count > Remaining())
        return {};
    auto view = input_.subspan(position_, count);
    position_ += count;
    return view;
}

void RawReader::Enter() {
    // Checked before counting, so a DepthGuard whose constructor throws, and whose destructor
    // therefore does not run, leaves the depth balanced; with 256 levels open, the 257th fails.
    if (depth_ >= MaxDepth)
        throw BEncodingException("Invalid data found. Nesting is deeper than " + std::to_string(MaxDepth) +
                                 " levels");
    ++depth_;
}

} // namespace Kelvane::BEncoding
