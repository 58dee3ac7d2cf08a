// The stop's wait: every member must complete, a look with no time never
// blocks, and the text form tells which member is still pending.
#include "engine/client/runtime/WaitHandleGroup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Kelvane::Client {
namespace {

using namespace std::chrono_literals;

TEST(WaitHandleGroupTest, IsSignalledOnlyOnceEveryMemberHasCompleted) {
    WaitHandleGroup group;
    EXPECT_TRUE(group.WaitOne(0ms)); // nothing to wait for

    Platform::TaskCompletionSource<> hashing;
    Platform::TaskCompletionSource<> disk;
    group.AddHandle(hashing.GetTask(), "Hashing");
    group.AddHandle(disk.GetTask(), "DiskManager");
    group.AddHandle(Platform::Task<>(), "Nothing"); // no work behind it: done
    EXPECT_FALSE(group.WaitOne(0ms));
    EXPECT_EQ(group.ToString(), "WaitHandle: Hashing. State: Unsignalled\n"
                                "WaitHandle: DiskManager. State: Unsignalled\n"
                                "WaitHandle: Nothing. State: Signalled\n");
    disk.TrySetResult();
    EXPECT_FALSE(group.WaitOne(0ms));
    EXPECT_NE(group.ToString().find("DiskManager. State: Signalled"), std::string::npos);

    std::thread finisher([&hashing] { hashing.TrySetResult(); });
    EXPECT_TRUE(group.WaitOne());
    finisher.join();
    EXPECT_TRUE(group.WaitOne(0ms));

    group.Close();
    EXPECT_EQ(group.Count(), 0u);
    EXPECT_EQ(group.ToString(), "");
}

TEST(WaitHandleGroupTest, AFailedMemberCountsAsCompleted) {
    // A close of the files that failed has still ended: the stop goes on.
    WaitHandleGroup group;
    group.AddHandle(Platform::Task<>::FromException(std::make_exception_ptr(std::runtime_error("disk"))),
                    "DiskManager");
    EXPECT_TRUE(group.WaitOne(0ms));
}

} // namespace
} // namespace Kelvane::Client
