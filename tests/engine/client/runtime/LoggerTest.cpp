/*
 * Checks that a log line reaches each registered listener once, with its arguments filled in and a
 * number in front, even if one listener throws. The listener list is shared by the whole process,
 * so each test line carries a marker and the listeners are removed again.
 */
#include "engine/client/runtime/Logger.hpp"

#include "platform/Exceptions.hpp"
#include "platform/TraceListener.hpp"
#include "tests/support/TempDataFolder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Kelvane;
using Client::Logger;

// Keeps the engine's lines that carry this test's marker: other tests' work
// may log meanwhile.
class CollectingListener : public Framework::Log::TraceListener {
public:
    explicit CollectingListener(bool fail = false) : fail_(fail) {}
    ~CollectingListener() override { Dispose(); }

    // Stores the line before throwing, so that a failing listener can still prove it was called.
    // The lock is released by then.
    void WriteLine(const std::string& line) override {
        if (line.find("logger-test") == std::string::npos)
            return;
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        }
        if (fail_)
            throw std::runtime_error("listener failed");
    }
    // Returns a copy made under the lock, since other threads may log while the caller reads.
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    bool fail_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(LoggerTest, EveryListenerGetsEachLineOnceWithItsTickCount) {
    Testing::TempDataFolder data; // the base listener opens its file there
    auto failing = std::make_shared<CollectingListener>(true);
    auto listener = std::make_shared<CollectingListener>();
    Logger::AddListener(failing);
    Logger::AddListener(listener);
    // A second registration must not double the output: one Log call has to leave exactly one
    // line.
    Logger::AddListener(listener); // once only

    Logger::Log(nullptr, "logger-test {0} of {1}", 1, "two");
    const auto lines = listener->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d+: logger-test 1 of two)"))) << lines[0];
    EXPECT_EQ(failing->Lines().size(), 1u); // its failure stopped nobody

    Logger::RemoveListener(listener);
    Logger::RemoveListener(failing);
    // Both listeners are gone, so the count below stays at 1.
    Logger::Log(nullptr, std::string_view("logger-test gone"));
    EXPECT_EQ(listener->Lines().size(), 1u);
}

TEST(LoggerTest, NullListenerIsRefused) {
    try {
        Logger::AddListener(nullptr);
        ADD_FAILURE();
    } catch (const Platform::ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "listener");
    }
}

} // namespace
