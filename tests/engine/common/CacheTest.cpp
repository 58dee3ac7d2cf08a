/*
 * Exercises a pool of reusable records, first on one thread and then through its synchronized
 * wrapper. A record goes in by Enqueue, comes out by Dequeue in the same order, and is reset on
 * the way, which Record makes visible. The threaded test has workers mark the records they hold,
 * so two holders of one record would see each other's mark.
 */
#include "engine/common/Cache.hpp"
#include "engine/common/SynchronizedCache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using Kelvane::Common::Cache;
using Kelvane::Common::ICacheable;
using Kelvane::Common::SynchronizedCache;

namespace {

// Counts its resets besides clearing value, so a test can tell one reset from none or from two.
struct Record : ICacheable {
    int value = 0;
    int resets = 0;
    void Initialise() override {
        value = 0;
        ++resets;
    }
};

} // namespace

TEST(CacheTest, EmptyPoolCreatesOnlyWhenAskedTo) {
    Cache<Record> plain(false);
    EXPECT_EQ(plain.Dequeue(), nullptr);

    Cache<Record> creating(true);
    auto first = creating.Dequeue();
    auto second = creating.Dequeue();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
}

TEST(CacheTest, GivesBackInOrderAndResetBeforeReuse) {
    auto cache = std::make_shared<Cache<Record>>(false);
    std::vector<std::shared_ptr<Record>> records;
    // Values start at 1 because 0 is what a reset leaves; a skipped reset would otherwise go
    // unnoticed.
    for (int i = 1; i <= 3; ++i) {
        records.push_back(std::make_shared<Record>());
        records.back()->value = i;
        cache->Enqueue(records.back());
    }
    cache->Enqueue(nullptr); // never handed out later as a record

    for (const auto& expected : records) {
        auto taken = cache->Dequeue();
        ASSERT_EQ(taken, expected);
        EXPECT_EQ(taken->value, 0);
        EXPECT_EQ(taken->resets, 1);
    }
    EXPECT_EQ(cache->Dequeue(), nullptr);
}

TEST(CacheTest, SynchronizedCacheRejectsNullCache) {
    try {
        SynchronizedCache<Record> cache(nullptr);
        FAIL() << "expected ArgumentNullException";
    } catch (const Kelvane::Platform::ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "cache");
    }
}

// Threads taking and giving back at once must never share a record, and the
// pool grows only to the number of records out at one time.
TEST(CacheTest, SynchronizedCacheNeverHandsOneRecordToTwoTakers) {
    // The pool creates a record when it is empty, so a worker can use what Dequeue returns without
    // a null check.
    auto pool = std::make_shared<Cache<Record>>(true)->Synchronize();
    constexpr int Threads = 6;
    constexpr int Rounds = 2000;
    std::vector<std::thread> workers;
    std::atomic<int> shared{0};
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) {
                auto record = pool->Dequeue();
                // A fresh or reset record holds 0. Any other value is the mark of a worker still
                // using it, or a missed reset.
                if (record->value != 0)
                    shared.fetch_add(1);
                record->value = t + 1;
                // Gives other threads a chance to run while the record is held, which makes an
                // overlap more likely to show.
                std::this_thread::yield();
                if (record->value != t + 1)
                    shared.fetch_add(1);
                pool->Enqueue(std::move(record));
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(shared.load(), 0);
    // Each worker holds one record at a time and a new one is made only when the pool is empty, so
    // six threads need at most six.
    EXPECT_LE(pool->Count(), static_cast<std::size_t>(Threads));

    const std::size_t pooled = pool->Count();
    std::set<Record*> distinct;
    // Takes exactly as many as are pooled, since one more would create a record. The pointers are
    // only compared, not followed, and a record pooled twice would make the set smaller than the
    // count.
    for (std::size_t n = 0; n < pooled; ++n)
        distinct.insert(pool->Dequeue().get());
    EXPECT_EQ(distinct.size(), pooled);
    EXPECT_FALSE(distinct.contains(nullptr));
}
