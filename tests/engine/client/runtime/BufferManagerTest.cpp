/*
 * Checks a pool that hands out byte buffers in fixed size classes. A request is rounded up to a
 * class, the buffer travels in a move-only style handle, and releasing, overwriting or destroying
 * that handle returns it to the idle list of its class. IdleCount makes these returns visible, so
 * the tests compare counts before and after each step. The rest covers the bounds on idle buffers,
 * the refill of an empty class and the refusal of misuse.
 */
#include "engine/client/runtime/BufferManager.hpp"

#include "engine/common/Exceptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using Kelvane::Client::BufferManager;
using Kelvane::Client::BufferType;
using Kelvane::Client::PooledBuffer;

namespace {

struct SizeCase {
    std::size_t asked;
    std::size_t size;
};

} // namespace

TEST(BufferManagerTest, RequestsGetTheSmallestClassThatHoldsThem) {
    auto manager = BufferManager::Create();
    // Pairs on both sides of a class border: 256 still fits the first class, while 257 moves up to
    // 2048. Even a request for 0 bytes gets a real buffer of 256.
    const SizeCase cases[] = {
        {0, 256},
        {4, 256},
        {256, 256},
        {257, 2048},
        {2048, 2048},
        {2049, 16416},
        {16416, 16416},
        {16417, 32768 + 64},
        {65536 + 4, 65536 + 64}, // the largest default frame fits one class
        {(1u << 20) + 64, (1u << 20) + 64},
        {(1u << 20) + 65, (1u << 20) + 65}, // beyond the classes: made to measure
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto buffer = manager->GetBuffer(c.asked);
        EXPECT_EQ(buffer.Size(), c.size);
        EXPECT_EQ(BufferManager::ClassSize(c.asked), c.size);
        // First gives a view of the bytes asked for, though the buffer may be larger. Its limit is
        // the buffer's size, so one byte more throws.
        EXPECT_EQ(buffer.First(c.asked).size(), c.asked);
        EXPECT_THROW(buffer.First(c.size + 1), Kelvane::Platform::ArgumentOutOfRangeException);
    }
}

TEST(BufferManagerTest, ABufferGoesBackExactlyOnceWhateverItsOwnerDoes) {
    auto manager = BufferManager::Create();
    // IdleCount takes a request size, not a class size: 100 stands for the class of 256.
    const std::size_t idle = manager->IdleCount(100);
    {
        PooledBuffer first = manager->GetBuffer(100);
        EXPECT_EQ(manager->IdleCount(100), idle - 1);
        PooledBuffer second(std::move(first)); // moved: one owner still
        EXPECT_TRUE(first.Empty());
        PooledBuffer third;
        third = std::move(second);
        // An assignment that released its target first would lose the buffer here.
        third = std::move(third); // self-move keeps it
        EXPECT_FALSE(third.Empty());
        third.Release();
        // The second Release finds an empty handle. If it returned the buffer again, the count
        // would be one too high and two owners could later share the same bytes.
        third.Release();
        EXPECT_EQ(manager->IdleCount(100), idle);
        manager->FreeBuffer(third); // an empty handle: nothing happens
        PooledBuffer fourth = manager->GetBuffer(100);
        PooledBuffer fifth = manager->GetBuffer(100);
        // Two buffers are out, which leaves idle - 2. The assignment gives back the one fourth
        // held, making idle - 1, and the end of the scope returns the other.
        fourth = std::move(fifth); // overwriting gives the old one back
        EXPECT_EQ(manager->IdleCount(100), idle - 1);
    }
    EXPECT_EQ(manager->IdleCount(100), idle);

    // A handle may outlive its pool (program end): its bytes are just freed.
    PooledBuffer orphan = manager->GetBuffer(100);
    manager.reset();
    orphan.Release();
}

TEST(BufferManagerTest, PoolsStayBoundedHoweverManyBuffersComeBack) {
    auto manager = BufferManager::Create();
    for (std::size_t size :
         {std::size_t{100}, std::size_t{16384}, std::size_t{65540}, std::size_t{1u << 20}}) {
        SCOPED_TRACE(size);
        std::vector<PooledBuffer> out;
        const int count = size <= 256 ? 1100 : 300; // past every class's bound
        for (int i = 0; i < count; ++i)
            out.push_back(manager->GetBuffer(size));
        // Destroying the handles sends all the buffers back at once, more than the class may keep.
        out.clear();
        const std::size_t idle = manager->IdleCount(size);
        EXPECT_LE(idle, BufferManager::MaxIdlePerClass);
        // The byte bound gives way to a single buffer, so a class whose buffers exceed it may
        // still keep one.
        EXPECT_LE(idle * BufferManager::ClassSize(size),
                  std::max(BufferManager::MaxIdleBytesPerClass, BufferManager::ClassSize(size)));
        EXPECT_GE(idle, 1u);
    }
    // Sizes beyond the classes are never kept.
    { auto huge = manager->GetBuffer(3u << 20); }
    EXPECT_EQ(manager->IdleCount(3u << 20), 0u);
}

TEST(BufferManagerTest, MisuseIsRefusedWithTheEngineTexts) {
    auto manager = BufferManager::Create();
    auto other = BufferManager::Create();
    PooledBuffer held = manager->GetBuffer(10);
    // Takes any callable and compares the whole message, so changing a text in the manager breaks
    // this test.
    auto expectTorrentError = [](auto&& call, const char* text) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const Kelvane::Common::TorrentException& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    // The target handle still owns a buffer. Overwriting it is refused here, unlike a move
    // assignment, which gives the old buffer back.
    expectTorrentError([&] { manager->GetBuffer(held, 10); },
                       "The old Buffer should have been recovered before getting a new buffer");
    expectTorrentError([&] { manager->GetBufferOfType(held, BufferType::SmallMessageBuffer); },
                       "The old Buffer should have been recovered before getting a new buffer");
    PooledBuffer empty;
    expectTorrentError([&] { manager->GetBufferOfType(empty, BufferType::MassiveBuffer); },
                       "You cannot directly request a massive buffer");
    // The refusal must leave the handle untouched, or the buffer could no longer go back to its
    // own manager.
    expectTorrentError([&] { other->FreeBuffer(held); }, "That buffer wasn't created by this manager");
    EXPECT_FALSE(held.Empty());
    EXPECT_THROW(manager->AllocateBuffers(1, BufferType::MassiveBuffer),
                 Kelvane::Platform::ArgumentException);

    // Once freed, the same handle is empty and may be the target of a new request.
    manager->FreeBuffer(held);
    EXPECT_TRUE(held.Empty());
    manager->GetBufferOfType(held, BufferType::LargeMessageBuffer);
    EXPECT_EQ(held.Size(), BufferManager::LargeMessageBufferSize);
}

TEST(BufferManagerTest, AnEmptyClassIsRefilledWithFiveBuffers) {
    auto manager = BufferManager::Create();
    EXPECT_EQ(manager->IdleCount(1), 4u); // the four made at the start
    std::vector<PooledBuffer> out;
    // Four requests use up the initial buffers. The fifth finds none, five are made, and one of
    // them is handed out: 0 + 5 - 1 = 4.
    for (int i = 0; i < 5; ++i)
        out.push_back(manager->GetBuffer(1));
    EXPECT_EQ(manager->IdleCount(1), 4u); // the fifth refilled the class with five and took one
}
