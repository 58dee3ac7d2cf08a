/*
 * Checks that a ConnectionMonitor keeps four byte totals, by direction and by kind, and derives
 * one speed per direction from them. Totals change as soon as bytes are counted, speeds only with
 * Tick, which takes the time as an argument so that the tests can simulate it.
 */
#include "engine/client/rates/ConnectionMonitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace Kelvane::Client;
using namespace std::chrono_literals;

TEST(ConnectionMonitorTest, SplitsByDirectionAndKindAndSumsTheSpeeds) {
    SpeedMonitor::Clock::time_point now{};
    ConnectionMonitor monitor(12, now);
    monitor.BytesReceived(16384, TransferType::Data);
    monitor.BytesReceived(68, TransferType::Protocol);
    monitor.BytesSent(4000, TransferType::Data);
    monitor.BytesSent(17, TransferType::Protocol);
    monitor.BytesSent(3, TransferType::Protocol);

    EXPECT_EQ(monitor.DataBytesDownloaded(), 16384);
    EXPECT_EQ(monitor.ProtocolBytesDownloaded(), 68);
    EXPECT_EQ(monitor.DataBytesUploaded(), 4000);
    EXPECT_EQ(monitor.ProtocolBytesUploaded(), 20);
    EXPECT_EQ(monitor.DownloadSpeed(), 0); // nothing until a tick

    monitor.Tick(now + 1000ms);
    // One second passed between creation and tick, so the speed equals the bytes of both kinds:
    // 16452 down, and 4000 + 17 + 3 = 4020 up.
    EXPECT_EQ(monitor.DownloadSpeed(), 16384 + 68);
    EXPECT_EQ(monitor.UploadSpeed(), 4020);

    monitor.Reset();
    EXPECT_EQ(monitor.DownloadSpeed(), 0);
    EXPECT_EQ(monitor.UploadSpeed(), 0);
    EXPECT_EQ(monitor.DataBytesDownloaded() + monitor.ProtocolBytesDownloaded() +
                  monitor.DataBytesUploaded() + monitor.ProtocolBytesUploaded(),
              0);
}

// Peers count into their torrent's monitor from several network threads while
// the engine loop ticks it.
TEST(ConnectionMonitorTest, CountsFromManyThreadsWhileTicking) {
    ConnectionMonitor monitor(12);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                monitor.BytesReceived(3, TransferType::Data);
                monitor.BytesSent(1, TransferType::Protocol);
            }
        });
    auto now = SpeedMonitor::Clock::now();
    // Each tick moves the simulated time on by a second without sleeping, so ticks can overlap
    // with the counting threads.
    for (int i = 0; i < 50; ++i)
        monitor.Tick(now += 1000ms);
    // Totals are final only after every thread has been joined; a lost update would then show as
    // less than 120000 or 40000.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(monitor.DataBytesDownloaded(), 4 * 10000 * 3);
    EXPECT_EQ(monitor.ProtocolBytesUploaded(), 4 * 10000);
}
