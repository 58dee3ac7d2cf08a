/*
 * Drives a log writer that queues lines from any thread and hands them to a sink in batches from a
 * background thread. A recording sink stands in for the disk and can be made to block, which lets
 * the tests observe ordering, batching and shutdown. Stop is expected to flush the queue, close
 * the sink and refuse later lines, but to return at its time limit if the sink hangs.
 */
#include "platform/LogWriter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Framework::Log;
using namespace std::chrono;

namespace {

// Keeps what it is handed; while held, Write blocks (a disk that hangs).
class RecordingSink : public LogWriter::Sink {
public:
    void Write(const std::vector<std::string>& batch) override {
        std::unique_lock lock(mutex_);
        // The wait gives up the mutex while blocked, so the test thread can still call Release or
        // read the sink.
        released_.wait(lock, [&] { return !held_; });
        batches_.push_back(batch);
    }
    void Close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void Hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void Release() {
        {
            // The lock ends before the notify, so the woken writer does not run straight into a
            // mutex that is still held.
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    // Joins the batches in arrival order, so callers can check lines without caring where batches
    // were cut.
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines;
        for (const auto& batch : batches_)
            lines.insert(lines.end(), batch.begin(), batch.end());
        return lines;
    }
    std::size_t Batches() const {
        std::lock_guard lock(mutex_);
        return batches_.size();
    }
    bool Closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    bool closed_ = false;
    // One entry per Write call, which is what lets Batches count the calls.
    std::vector<std::vector<std::string>> batches_;
};

// Polls for at most ten seconds, then asks once more, so the result reflects the final state and
// not merely the timeout.
bool WaitIdle(const LogWriter& writer) {
    const auto deadline = steady_clock::now() + seconds(10);
    while (writer.InProgress() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    return !writer.InProgress();
}

// Order is promised only within a thread; lines of different threads may interleave freely. For "3
// 17" the first character gives thread 3, and the text from index 2, "17", must equal that
// thread's next expected number.
TEST(LogWriterTest, LinesFromManyThreadsReachTheSinkInTheOrderQueued) {
    auto sink = std::make_shared<RecordingSink>();
    LogWriter writer(sink, milliseconds(0));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                writer.Enqueue(std::to_string(t) + " " + std::to_string(i));
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(WaitIdle(writer));
    const auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), 800u);
    std::vector<int> next(4, 0);
    for (const auto& line : lines) {
        const int t = line[0] - '0';
        EXPECT_EQ(line.substr(2), std::to_string(next[t]++)) << "each thread's lines keep their order";
    }
    writer.Stop(seconds(5));
    EXPECT_TRUE(sink->Closed());
}

TEST(LogWriterTest, ABatchDelayGathersTheLinesOfItsWindow) {
    constexpr auto delay = seconds(2);
    auto sink = std::make_shared<RecordingSink>();
    LogWriter writer(sink, delay);
    const auto started = steady_clock::now();
    for (int i = 0; i < 50; ++i)
        writer.Enqueue("line " + std::to_string(i));
    // Taken after the last Enqueue: under two seconds means the 50 lines were queued within one
    // window and must share a batch.
    const bool withinTheWindow = steady_clock::now() - started < delay;
    ASSERT_TRUE(WaitIdle(writer));
    EXPECT_EQ(sink->Lines().size(), 50u);
    // A machine that stalled the loop past the window may split it in two.
    if (withinTheWindow) {
        EXPECT_EQ(sink->Batches(), 1u);
    }
}

TEST(LogWriterTest, StopWritesWhatIsQueuedThenRefusesLines) {
    auto sink = std::make_shared<RecordingSink>();
    // With a 60-second delay, the line can reach the sink within the 5-second limit only if Stop
    // cuts the delay short.
    LogWriter writer(sink, seconds(60));
    writer.Enqueue("queued");
    writer.Stop(seconds(5)); // does not wait for the batch delay
    EXPECT_EQ(sink->Lines(), std::vector<std::string>{"queued"});
    EXPECT_TRUE(sink->Closed());
    EXPECT_FALSE(writer.Enqueue("late"));
    EXPECT_FALSE(writer.InProgress());
}

// A sink that hangs: Stop returns at its bound, and the thread, still
// holding the sink, finishes alone once the sink lets go.
TEST(LogWriterTest, StopIsBoundedWhenTheSinkHangs) {
    auto sink = std::make_shared<RecordingSink>();
    sink->Hold();
    {
        LogWriter writer(sink, milliseconds(0));
        writer.Enqueue("stuck");
        auto stop = std::async(std::launch::async, [&] { writer.Stop(milliseconds(200)); });
        ASSERT_EQ(stop.wait_for(seconds(30)), std::future_status::ready);
        // The line is still stuck in Write, so the writer counts as busy although Stop has
        // returned.
        EXPECT_TRUE(writer.InProgress());
    }
    // The writer is already destroyed here, so the write and the close must be finished by the
    // background thread alone.
    sink->Release();
    const auto deadline = steady_clock::now() + seconds(10);
    while (!sink->Closed() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(sink->Closed());
    // Read after the close has been seen, so the stuck line has had its chance to be written.
    EXPECT_EQ(sink->Lines(), std::vector<std::string>{"stuck"});
}

} // namespace
