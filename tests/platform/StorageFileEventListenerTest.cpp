/*
 * Checks how a log listener turns events into lines in a file: line format, file names, batched
 * writing, rotation into a backup and disposal. The tests that write events create a
 * TempDataFolder first, then a listener, then enable it for the shared log at Critical level, so
 * lesser events stay out. Lines are queued and written by a timer, so a test has to wait for the
 * flush or dispose the listener before it reads the file back and takes the lines apart with the
 * helpers.
 */
#include "platform/StorageFileEventListener.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include "tests/support/TempDataFolder.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <thread>

using namespace Framework::Log;
using Kelvane::Testing::TempDataFolder;
using namespace std::chrono;

namespace {

// "yyyy-MM-dd HH:mm:ss:ffff": the time stamp that opens every log line.
bool IsStamp(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd:dddd";
    if (text.size() != shape.size())
        return false;
    // A 'd' in the shape stands for a digit and other characters must match exactly, so
    // "2016-03-07 14:05:09:1234" passes and a 'T' between date and time fails. The cast is needed
    // because isdigit is undefined for negative char values.
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    return true;
}

// The line after its stamp, or "" when the stamp is malformed.
std::string AfterStamp(const std::string& line) {
    // The size test comes first, so a line that is too short, or a bare stamp with nothing after
    // it, also gives "".
    return line.size() > 24 && IsStamp(std::string_view(line).substr(0, 24)) ? line.substr(24)
                                                                             : std::string();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Message(const std::string& line) {
    const auto start = line.find("\tMessage: '");
    // The searched prefix is 11 characters long; the 12 also counts the closing quote. For
    // "\tMessage: 'M'" found at 0 the size is 13, so one character is taken from position 11: M.
    // Quotes inside the message survive, as just the last character is dropped.
    return start == std::string::npos ? std::string() : line.substr(start + 11, line.size() - start - 12);
}

// Waits, with a hard bound, for the listener's timer to write what is queued.
bool WaitForFlush(const StorageFileEventListener& listener) {
    const auto deadline = steady_clock::now() + seconds(10);
    while (listener.InProgress() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    // Asks again instead of reporting how the loop ended, so a flush that finishes right at the
    // deadline still counts as done.
    return !listener.InProgress();
}

system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second,
                                   microseconds fraction) {
    std::tm local{};
    // tm counts years from 1900 and months from 0, so March 2016 is stored as 116 and 2.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value makes mktime work out whether daylight saving time applies on that date, so
    // the expected local hours hold in whatever time zone the test runs.
    local.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&local)) + fraction;
}

TEST(StorageFileEventListenerTest, LineFormat) {
    struct Case {
        system_clock::time_point time;
        EventLevel level;
        int id;
        std::string message;
        std::string line;
    };
    // The fraction is cut to four digits, not rounded: 123456 microseconds print as 1234, 999999
    // stay 9999 without carrying into the next second, and 99 give 0000. The message goes in
    // unescaped, with its own quotes and tabs.
    const Case cases[] = {
        {LocalTime(2016, 3, 7, 14, 5, 9, microseconds(123456)), EventLevel::Critical, 5, "M",
         "2016-03-07 14:05:09:1234\tType: Critical\tId: 5\tMessage: 'M'"},
        {LocalTime(2016, 3, 7, 9, 3, 4, microseconds(500000)), EventLevel::Verbose, 1, "half",
         "2016-03-07 09:03:04:5000\tType: Verbose\tId: 1\tMessage: 'half'"},
        {LocalTime(1999, 12, 31, 23, 59, 59, microseconds(999999)), EventLevel::Informational, 2,
         "it's\there", "1999-12-31 23:59:59:9999\tType: Informational\tId: 2\tMessage: 'it's\there'"},
        {LocalTime(2024, 1, 2, 0, 0, 0, microseconds(0)), EventLevel::Warning, 3, "",
         "2024-01-02 00:00:00:0000\tType: Warning\tId: 3\tMessage: ''"},
        {LocalTime(2024, 1, 2, 0, 0, 0, microseconds(99)), EventLevel::Error, 4, "e",
         "2024-01-02 00:00:00:0000\tType: Error\tId: 4\tMessage: 'e'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StorageFileEventListener::FormatLine(c.time, c.level, c.id, c.message), c.line);
}

TEST(StorageFileEventListenerTest, FileNamesReplaceBlanks) {
    TempDataFolder folder;
    // The blank in the name becomes an underscore before the extensions are added, so both file
    // names derive from "my_log".
    StorageFileEventListener listener("my log");
    EXPECT_EQ(listener.GetLogFileName(), "my_log.log");
    EXPECT_EQ(listener.GetBackupFileName(), "my_log.log.bak");
}

TEST(StorageFileEventListenerTest, CriticalLinesReachTheLogFileInOneBatch) {
    TempDataFolder folder;
    StorageFileEventListener listener("Logfile");
    listener.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Critical);
    // Enabling alone queues nothing, so the listener must not count as busy yet; WaitForFlush
    // relies on this flag turning true with the first queued line.
    EXPECT_FALSE(listener.InProgress());

    auto& log = VidavOvudaDirovo::Log;
    log.Debug("debug");
    log.Info("info");
    log.Warn("warn");
    log.Error("error");
    for (int i = 0; i < 100; ++i)
        log.Critical("line " + std::to_string(i));
    log.Critical("quote ' and\ttab");

    ASSERT_TRUE(WaitForFlush(listener));
    const auto lines = Lines(TempDataFolder::Read(folder / "Logfile.log"));
    // 100 numbered lines plus the one with the quote make 101. The four lesser events sent first
    // would raise the count if the level filter let them through.
    ASSERT_EQ(lines.size(), 101u) << "only the Critical lines";
    for (std::size_t i = 0; i < 100; ++i)
        EXPECT_EQ(AfterStamp(lines[i]), "\tType: Critical\tId: 5\tMessage: 'line " + std::to_string(i) + "'");
    EXPECT_EQ(Message(lines[100]), "quote ' and\ttab");

    // A later line arms a new timer and is appended to the same file.
    log.Critical("second batch");
    ASSERT_TRUE(WaitForFlush(listener));
    const auto more = Lines(TempDataFolder::Read(folder / "Logfile.log"));
    ASSERT_EQ(more.size(), 102u);
    EXPECT_EQ(Message(more.back()), "second batch");
}

TEST(StorageFileEventListenerTest, RotatesOnlyAboveTheLimit) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // The limit itself is still allowed: a file of 1024000 bytes is kept and one byte more rotates
    // it. The size that counts is the one before the new line is added.
    for (const Case c : {Case{1024000, false}, Case{1024001, true}}) {
        TempDataFolder folder;
        const std::string old(c.size, 'o');
        TempDataFolder::Write(folder / "Logfile.log", old);
        TempDataFolder::Write(folder / "Logfile.log.bak", "older backup");
        {
            // The inner scope destroys the listener before the files are read, while the folder
            // still exists.
            StorageFileEventListener listener("Logfile");
            listener.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Critical);
            VidavOvudaDirovo::Log.Critical("new");
            ASSERT_TRUE(WaitForFlush(listener));
        }
        const auto log = TempDataFolder::Read(folder / "Logfile.log");
        const auto backup = TempDataFolder::Read(folder / "Logfile.log.bak");
        if (c.rotated) {
            EXPECT_EQ(backup, old) << "the backup is replaced by the full log";
            ASSERT_EQ(Lines(log).size(), 1u) << "the log was emptied before the append";
            EXPECT_EQ(Message(Lines(log)[0]), "new");
        } else {
            EXPECT_EQ(backup, "older backup");
            ASSERT_GT(log.size(), c.size);
            EXPECT_EQ(log.compare(0, c.size, old), 0) << "kept, with the new line after it";
            // The old text has no line break at its end, so the new part is cut off by size rather
            // than by line. Taking the last line works whether or not a break was put in front of
            // it.
            EXPECT_EQ(Message(Lines(log.substr(c.size)).back()), "new");
        }
    }
}

TEST(StorageFileEventListenerTest, DisposeWritesWhatIsQueued) {
    TempDataFolder folder;
    {
        StorageFileEventListener listener("Logfile");
        listener.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Critical);
        VidavOvudaDirovo::Log.Critical("queued before dispose");
        // No wait comes before this call: Dispose itself has to write the queued line, and the
        // listener must not be busy once it returns.
        listener.Dispose();
        EXPECT_FALSE(listener.InProgress());
        VidavOvudaDirovo::Log.Critical("after dispose");
    }
    const auto lines = Lines(TempDataFolder::Read(folder / "Logfile.log"));
    // Exactly one line proves both halves: the queued event was written and the one logged after
    // Dispose was not.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Message(lines[0]), "queued before dispose");
}

TEST(StorageFileEventListenerTest, DisposeOfAnUnusedListenerOpensNothing) {
    TempDataFolder folder;
    StorageFileEventListener listener("Logfile");
    listener.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Critical);
    // With nothing queued, Dispose must not create an empty log file as a side effect.
    listener.Dispose();
    EXPECT_FALSE(std::filesystem::exists(folder / "Logfile.log"));
}

// The file cannot be opened (a folder stands in its place): the batch is tried
// three times, then dropped, and the listener is no longer busy.
TEST(StorageFileEventListenerTest, AnUnwritableBatchIsDroppedAndLoggingGoesOn) {
    TempDataFolder folder;
    std::filesystem::create_directory(folder / "Logfile.log");
    StorageFileEventListener listener("Logfile");
    listener.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Critical);
    EXPECT_NO_THROW(VidavOvudaDirovo::Log.Critical("lost"));
    EXPECT_TRUE(WaitForFlush(listener));
    // Disposing after a dropped batch must also come to an end; the folder in the file's place is
    // still there at this point.
    listener.Dispose();
}

} // namespace
