// The decoder's cursor over an input buffer: one byte of look-ahead, bulk
// reads that hand out views into the input (so a string's bytes are copied
// exactly once, into the string), the strict flag and the nesting depth that
// bounds recursion on hostile input. It never reads past the end of its span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace Kelvane::BEncoding {

class RawReader {
public:
    // Deeper nesting than this fails the decode instead of exhausting the stack.
    static constexpr int MaxDepth = 256;

    explicit RawReader(std::span<const uint8_t> input, bool strict = false)
        : input_(input), strict_(strict) {}

    bool StrictDecoding() const { return strict_; }

    // The next byte (0-255) without consuming it, or -1 at the end of input.
    int PeekByte() const { return position_ < input_.size() ? input_[position_] : -1; }
    // The next byte (0-255), consumed, or -1 at the end of input.
    int ReadByte() { return position_ < input_.size() ? input_[position_++] : -1; }
    // Copies up to buffer.size() bytes out; returns how many were delivered.
    size_t Read(std::span<uint8_t> buffer);
    // A view of the next count bytes, consumed; empty and nothing consumed when
    // fewer remain (check Remaining() first when count may be 0).
    std::span<const uint8_t> ReadSpan(size_t count);

    size_t Position() const { return position_; }
    // Clamped to the end of the input.
    void SetPosition(size_t position) { position_ = position < input_.size() ? position : input_.size(); }
    size_t Remaining() const { return input_.size() - position_; }
    std::span<const uint8_t> Input() const { return input_; }

    // Nesting bookkeeping of lists and dictionaries; Enter fails with
    // BEncodingException beyond MaxDepth.
    void Enter();
    void Leave() { --depth_; }

    // One level of nesting for as long as it lives, so the depth stays right
    // when a nested decode fails.
    class DepthGuard {
    public:
        explicit DepthGuard(RawReader& reader) : reader_(reader) { reader_.Enter(); }
        ~DepthGuard() { reader_.Leave(); }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        RawReader& reader_;
    };

private:
    std::span<const uint8_t> input_;
    size_t position_ = 0;
    bool strict_ = false;
    int depth_ = 0;
};

} // namespace Kelvane::BEncoding
