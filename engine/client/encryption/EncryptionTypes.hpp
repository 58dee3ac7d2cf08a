// Which kinds of encryption a connection or a peer may use, as combinable flags:
// PlainText = no encryption at all; RC4Header = only the encryption handshake is
// enciphered and the stream afterwards is plain; RC4Full = the whole stream is
// enciphered. Engine settings and peer records hold combinations of these.
#pragma once

#include <cstdint>

namespace Kelvane::Client::Encryption {

enum class EncryptionTypes : std::int32_t {
    None = 0,
    PlainText = 1,
    RC4Header = 2,
    RC4Full = 4,
    All = 7,
};

constexpr EncryptionTypes operator|(EncryptionTypes a, EncryptionTypes b) {
    return static_cast<EncryptionTypes>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}
constexpr EncryptionTypes operator&(EncryptionTypes a, EncryptionTypes b) {
    return static_cast<EncryptionTypes>(static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b));
}
constexpr EncryptionTypes operator^(EncryptionTypes a, EncryptionTypes b) {
    return static_cast<EncryptionTypes>(static_cast<std::int32_t>(a) ^ static_cast<std::int32_t>(b));
}
// Complement within All, so ~x never sets bits that name no kind.
constexpr EncryptionTypes operator~(EncryptionTypes a) {
    return static_cast<EncryptionTypes>(~static_cast<std::int32_t>(a) &
                                        static_cast<std::int32_t>(EncryptionTypes::All));
}
constexpr EncryptionTypes& operator|=(EncryptionTypes& a, EncryptionTypes b) {
    return a = a | b;
}
constexpr EncryptionTypes& operator&=(EncryptionTypes& a, EncryptionTypes b) {
    return a = a & b;
}
constexpr EncryptionTypes& operator^=(EncryptionTypes& a, EncryptionTypes b) {
    return a = a ^ b;
}

// True when value holds any of the flags in flags.
constexpr bool HasFlag(EncryptionTypes value, EncryptionTypes flags) {
    return (value & flags) != EncryptionTypes::None;
}

static_assert((EncryptionTypes::PlainText | EncryptionTypes::RC4Header | EncryptionTypes::RC4Full) ==
              EncryptionTypes::All);

} // namespace Kelvane::Client::Encryption
