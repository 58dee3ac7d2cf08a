/*
 * Checks that posted work runs on the shared pool's own threads, that an exception escaping an
 * item is logged without stopping later work, and that the pool refuses a new size once it exists.
 */
#include "platform/IoPool.hpp"
#include "platform/Exceptions.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace {

using Kelvane::Platform::IoPool;

TEST(IoPoolTest, RunsWorkOnItsThreadsAndSurvivesAFailingItem) {
    Kelvane::Testing::LogCapture log;
    IoPool& pool = IoPool::Instance();
    EXPECT_EQ(&pool, &IoPool::Instance());
    EXPECT_GE(pool.ThreadCount(), 1u);
    EXPECT_FALSE(IoPool::IsPoolThread());

    pool.Post([] { throw std::runtime_error("escaped from a work item"); });
    // Shared with the work item, so the promise stays alive even if the wait below gives up first.
    auto ran = std::make_shared<std::promise<bool>>();
    auto future = ran->get_future();
    pool.Post([ran] { ran->set_value(IoPool::IsPoolThread()); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_TRUE(log.WaitFor("escaped from a work item", std::chrono::seconds(10)));
}

TEST(IoPoolTest, CannotBeResizedOnceRunning) {
    // Makes sure the pool exists, so the test does not depend on another having run first.
    IoPool::Instance();
    EXPECT_THROW(IoPool::Configure(4), Kelvane::Platform::InvalidOperationException);
}

} // namespace
