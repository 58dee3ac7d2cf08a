/*
 * Checks the RC4 cipher against published keystream bytes and against itself. Encrypting zeros
 * exposes the keystream for comparison with the vectors; the other tests show that one instance
 * carries its keystream position from call to call, that a fresh instance with the same key undoes
 * the result, and that bad keys or ranges throw.
 */
#include "engine/client/encryption/RC4.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using Kelvane::Client::Encryption::RC4;

namespace {

// Reads two digits per byte. The n + 1 bound drops an odd last digit, and an empty string gives an
// empty vector.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t n = 0; n + 1 < hex.size(); n += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(n, 2), nullptr, 16)));
    return out;
}

struct KeystreamVector {
    const char* key;
    std::size_t offset; // position in the raw RC4 keystream
    const char* keystream;
};

// RFC 6229 test vectors from offset 1024 on: the cipher throws the first 1024
// keystream bytes away, so its first byte is the raw stream's byte 1024.
const KeystreamVector Vectors[] = {
    {"0102030405", 1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
    {"0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea"},
    {"0102030405", 1536, "d8729db41882259bee4f825325f5a130"},
    {"0102030405", 2032, "1eb14a0c13b3bf47fa2a0ba93ad45b8b"},
    {"0102030405", 2048, "cc582f8ba9f265e2b1be9112e975d2d7"},
    {"0102030405", 3056, "f2e30f9bd102ecbf75aaade9bc35c43c"},
    {"0102030405", 3072, "ec0e11c479dc329dc8da7968fe965681"},
    {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"0102030405060708090a0b0c0d0e0f10", 1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
    {"0102030405060708090a0b0c0d0e0f10", 1520, "b40110c4190b5622a96116b0017ed297"},
    {"0102030405060708090a0b0c0d0e0f10", 1536, "ffa0b514647ec04f6306b892ae661181"},
    {"0102030405060708090a0b0c0d0e0f10", 2032, "d03d1bc03cd33d70dff9fa5d71963ebd"},
    {"0102030405060708090a0b0c0d0e0f10", 2048, "8a44126411eaa78bd51e8d87a8879bf5"},
    {"0102030405060708090a0b0c0d0e0f10", 3056, "fabeb76028ade2d0e48722e46c4615a3"},
    {"0102030405060708090a0b0c0d0e0f10", 3072, "c05d88abd50357f935a63c59ee537623"},
    {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
};

std::vector<std::uint8_t> Keystream(const std::string& key, std::size_t length) {
    RC4 rc4(FromHex(key));
    // RC4 XORs its keystream into the data, so zeros turn into the keystream itself.
    std::vector<std::uint8_t> zeros(length, 0);
    rc4.Encrypt(zeros);
    return zeros;
}

} // namespace

TEST(RC4Test, KeystreamMatchesRfc6229AfterTheDiscard) {
    for (const auto& v : Vectors) {
        // 3088 bytes reach just far enough: the last vector, raw bytes 4096 to 4111, sits at 3072
        // to 3087 here.
        const auto stream = Keystream(v.key, 4096 + 16 - 1024);
        // Raw offset 1520 becomes index 496. An offset below 1024 would wrap around in the
        // unsigned subtraction.
        const std::vector<std::uint8_t> got(stream.begin() + static_cast<std::ptrdiff_t>(v.offset - 1024),
                                            stream.begin() +
                                                static_cast<std::ptrdiff_t>(v.offset - 1024 + 16));
        EXPECT_EQ(got, FromHex(v.keystream)) << "key " << v.key << " offset " << v.offset;
    }
}

TEST(RC4Test, ChunkedCallsContinueOneKeystreamAndDecryptInverts) {
    const auto key = FromHex("0102030405060708090a0b0c0d0e0f10");
    std::vector<std::uint8_t> plain(3000);
    for (std::size_t n = 0; n < plain.size(); ++n)
        plain[n] = static_cast<std::uint8_t>(n * 7 + 3);

    auto whole = plain;
    RC4(key).Encrypt(whole);

    // Odd chunk sizes through both overloads, including empty ranges.
    auto chunked = plain;
    // One instance must serve all chunks; a new one per chunk would restart the keystream at its
    // first byte.
    RC4 encryptor(key);
    std::size_t at = 0;
    // The sizes add up to 3000, the length of plain, which the assertion after the loop confirms.
    for (std::size_t size : {0u, 1u, 7u, 0u, 255u, 1000u, 1737u}) {
        encryptor.Encrypt(chunked, static_cast<int>(at), static_cast<int>(size));
        at += size;
    }
    ASSERT_EQ(at, plain.size());
    EXPECT_EQ(chunked, whole);

    // Decryption needs a fresh instance, since encryptor already stands 3000 bytes into its
    // keystream.
    RC4 decryptor(key);
    decryptor.Decrypt(whole);
    EXPECT_EQ(whole, plain);
}

TEST(RC4Test, RejectsEmptyKeyAndRangesOutsideTheBuffer) {
    EXPECT_THROW(RC4(std::span<const std::uint8_t>{}), Kelvane::Platform::ArgumentException);

    const std::uint8_t key[] = {1, 2, 3};
    RC4 rc4(key);
    std::vector<std::uint8_t> buffer(8, 0);
    EXPECT_THROW(rc4.Encrypt(buffer, 4, 5), Kelvane::Platform::ArgumentOutOfRangeException);
    EXPECT_THROW(rc4.Encrypt(buffer, -1, 1), Kelvane::Platform::ArgumentOutOfRangeException);
    // Offset 4 with count 5 covers four valid bytes, so this shows the range is checked before
    // anything is written.
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(8, 0));
}
