/*
 * Stores raw bytes in a std::string and reads and writes them as a decimal length, a colon and the
 * bytes. Decoding finds the colon, parses the length, compares it with what remains in the reader
 * and only then copies. Compare gives the byte order that dictionaries sort and search by. Text is
 * converted only for display and messages; comparison and encoding use the stored bytes.
 */
#include "engine/bencoding/BEncodedString.hpp"

#include "platform/TextEncoding.hpp"

#include <algorithm>
#include <climits>

namespace Kelvane::BEncoding {

namespace {

size_t DecimalDigits(size_t n) {
    size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

bool IsWhiteSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The declared length: decimal digits with white space around them tolerated,
// at most INT32_MAX (a string cannot be longer than that anywhere else either).
bool ParseLength(std::string_view text, size_t& length) {
    // Only the ends are trimmed: "4 " is 4, while "4 4", "-1" and an empty text are refused.
    while (!text.empty() && IsWhiteSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsWhiteSpace(text.back()))
        text.remove_suffix(1);
    if (text.empty())
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so value cannot grow far enough to wrap, however many digits
        // follow.
        if (value > INT32_MAX)
            return false;
    }
    length = static_cast<size_t>(value);
    return true;
}

// The collected length text for the error message, each byte one character,
// cut short so that a hostile input does not end up whole in a log line.
std::string LengthTextForMessage(std::string_view text) {
    constexpr size_t Shown = 64;
    std::string out;
    // Each byte is taken as a code point of its own, so bytes that are not valid UTF-8 still give
    // readable output.
    for (char c : text.substr(0, Shown))
        Platform::TextEncoding::AppendUtf8(out, static_cast<uint8_t>(c));
    if (text.size() > Shown)
        out += "...";
    return out;
}

} // namespace

std::string BEncodedString::Text() const {
    return Platform::TextEncoding::ToValidUtf8(bytes_);
}

int BEncodedString::Compare(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    // Looks for the first difference within the shorter length. "ab" and "abc" have none there, so
    // the sizes decide and the shorter comes first.
    const auto [pa, pb] = std::mismatch(a.begin(), a.begin() + common, b.begin());
    // The casts matter where char is signed: byte 0x80 would otherwise count as negative and sort
    // before 'a'.
    if (pa != a.begin() + common)
        return static_cast<int>(static_cast<uint8_t>(*pa)) - static_cast<int>(static_cast<uint8_t>(*pb));
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

size_t BEncodedString::LengthInBytes() const {
    // Length digits, colon and bytes: "spam" takes 1 + 1 + 4 = 6.
    return DecimalDigits(bytes_.size()) + 1 + bytes_.size();
}

bool BEncodedString::Equals(const BEncodedValue& other) const {
    const auto* s = other.As<BEncodedString>();
    return s != nullptr && s->bytes_ == bytes_;
}

int32_t BEncodedString::GetHashCode() const {
    uint32_t sum = 0;
    for (char c : bytes_)
        sum += static_cast<uint8_t>(c);
    return static_cast<int32_t>(sum);
}

void BEncodedString::DecodeInternal(RawReader& reader) {
    const auto input = reader.Input();
    const size_t start = reader.Position();
    const auto* begin = reinterpret_cast<const char*>(input.data());
    const std::string_view rest(begin + start, input.size() - start);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
        // With no colon there is nowhere to resume, so the reader is left at the end of the input.
        reader.SetPosition(input.size());
        throw BEncodingException("Invalid data found. Aborting");
    }
    const std::string_view lengthText = rest.substr(0, colon);
    // Moved past the colon before the length is checked, so the reader stands there even when the
    // length is refused.
    reader.SetPosition(start + colon + 1);

    size_t length = 0;
    if (!ParseLength(lengthText, length))
        throw BEncodingException("Invalid BEncodedString. Length was '" + LengthTextForMessage(lengthText) +
                                 "' instead of a number");
    // Checked before anything is allocated: a declared length is only a claim.
    if (length > reader.Remaining())
        throw BEncodingException("Couldn't decode string");
    const auto bytes = reader.ReadSpan(length);
    // Copies the bytes, so the string does not depend on the input buffer afterwards.
    bytes_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

size_t BEncodedString::EncodeInto(uint8_t* dst) const {
    char digits[24];
    size_t n = 0;
    size_t size = bytes_.size();
    // Runs at least once, so an empty string is written as "0:". The digits are collected lowest
    // first and copied out in reverse.
    do {
        digits[n++] = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size != 0);
    uint8_t* out = dst;
    while (n > 0)
        *out++ = static_cast<uint8_t>(digits[--n]);
    *out++ = ':';
    if (!bytes_.empty())
        std::memcpy(out, bytes_.data(), bytes_.size());
    out += bytes_.size();
    return static_cast<size_t>(out - dst);
}

} // namespace Kelvane::BEncoding
