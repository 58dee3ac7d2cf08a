/*
 * Checks that the factory returns a separate hash object for each call, also from many threads,
 * and that the creator registered for a kind can be replaced. Registrations outlast a single test,
 * so the one that replaces MD5 puts the real creator back before it ends.
 */
#include "platform/HashAlgorithmFactory.hpp"

#include "platform/Exceptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace Kelvane::Platform;

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(HashAlgorithmFactoryTest, EachCreateIsANewIndependentObject) {
    auto first = HashAlgorithmFactory::Create(HashAlgorithmKind::SHA1);
    auto second = HashAlgorithmFactory::Create(HashAlgorithmKind::SHA1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    // The calls are interleaved on purpose: if the two objects shared state, "zzz" would fall
    // between "ab" and "c" and spoil both digests.
    first->TransformBlock(Bytes("ab"));
    second->TransformBlock(Bytes("zzz"));
    first->TransformBlock(Bytes("c"));
    EXPECT_EQ(first->Hash(), SHA1().ComputeHash(Bytes("abc")));
    EXPECT_EQ(second->Hash(), SHA1().ComputeHash(Bytes("zzz")));

    EXPECT_NE(dynamic_cast<MD5*>(HashAlgorithmFactory::Create(HashAlgorithmKind::MD5).get()), nullptr);
    EXPECT_NE(dynamic_cast<SHA1*>(HashAlgorithmFactory::CreateSHA1().get()), nullptr);
}

TEST(HashAlgorithmFactoryTest, CreateFromManyThreads) {
    const auto expected = SHA1().ComputeHash(Bytes("piece"));
    std::vector<std::thread> threads;
    std::vector<int> good(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto hasher = HashAlgorithmFactory::CreateSHA1();
                hasher->TransformBlock(Bytes("piece"));
                // Each thread counts in its own element and the vector is never resized meanwhile,
                // so no lock is needed; the counts are read after the joins.
                good[static_cast<std::size_t>(t)] += hasher->Hash() == expected;
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int count : good)
        EXPECT_EQ(count, 200);
}

// A type of its own lets dynamic_cast tell the replacement from the real class.
class Fake : public SHA1 {};

TEST(HashAlgorithmFactoryTest, RegisterReplacesAndRefusesNull) {
    try {
        HashAlgorithmFactory::Register(HashAlgorithmKind::MD5, nullptr);
        ADD_FAILURE() << "null accepted";
    } catch (const ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "specificType");
    }
    EXPECT_NE(dynamic_cast<MD5*>(HashAlgorithmFactory::CreateMD5().get()), nullptr) << "entry kept";

    HashAlgorithmFactory::Register(HashAlgorithmKind::MD5,
                                   [] { return std::unique_ptr<HashAlgorithm>(std::make_unique<Fake>()); });
    EXPECT_NE(dynamic_cast<Fake*>(HashAlgorithmFactory::CreateMD5().get()), nullptr);
    HashAlgorithmFactory::Register(HashAlgorithmKind::MD5,
                                   [] { return std::unique_ptr<HashAlgorithm>(std::make_unique<MD5>()); });
    // MD5 gives 16 bytes and the SHA1-based Fake would give 20, so this shows that the real
    // creator is back.
    EXPECT_EQ(HashAlgorithmFactory::CreateMD5()->HashSize(), 16u);

    // A kind without an entry gives null and no exception, so callers have to check the result.
    EXPECT_EQ(HashAlgorithmFactory::Create(static_cast<HashAlgorithmKind>(9)), nullptr);
}

} // namespace
