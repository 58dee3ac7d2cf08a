/*
 * Checks a listener that appends log events to a file, and how a subclass supplies its own line
 * output. The file test goes from the shared log through an enabled listener into a temporary
 * folder, and reads the result only after Dispose.
 */
#include "platform/TraceListener.hpp"
#include "platform/Exceptions.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include "tests/support/TempDataFolder.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string_view>
#include <vector>

using namespace Framework::Log;
using Kelvane::Testing::TempDataFolder;

namespace {

// "yyyy-MM-dd HH:mm:ss:ffff": the time stamp that opens every log line.
bool IsStamp(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd:dddd";
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    return true;
}

// The line after its stamp, or "" when the stamp is malformed.
std::string AfterStamp(const std::string& line) {
    // Both the length and the shape must hold; otherwise the empty result makes the comparison in
    // the test fail.
    return line.size() > 24 && IsStamp(std::string_view(line).substr(0, 24)) ? line.substr(24)
                                                                             : std::string();
}

class Console : public TraceListener {
public:
    // Disposes here, while the lines member and this class's WriteLine still exist; in the base
    // destructor both would already be gone.
    ~Console() override { Dispose(); }
    void WriteLine(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

TEST(TraceListenerTest, AppendsEachEventToItsOwnFile) {
    TempDataFolder folder;
    // Text already in the file must survive, so this line is expected first in the result.
    TempDataFolder::Write(folder / "LogFile.log.log", "earlier\n");
    {
        TraceListener listener;
        // Warning admits that level and the more severe ones: the Info event is skipped, while
        // Warn and Critical pass with ids 3 and 5.
        listener.EnableEvents(VidavOvudaDirovo::Log, EventLevel::Warning);
        VidavOvudaDirovo::Log.Info("skipped");
        VidavOvudaDirovo::Log.Warn("first");
        VidavOvudaDirovo::Log.Critical("second");
        listener.Dispose();
    }
    std::istringstream text(TempDataFolder::Read(folder / "LogFile.log.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(AfterStamp(lines[1]), "\tType: Warning\tId: 3\tMessage: 'first'");
    EXPECT_EQ(AfterStamp(lines[2]), "\tType: Critical\tId: 5\tMessage: 'second'");
}

TEST(TraceListenerTest, WriteLineIsTheSubclassesBusiness) {
    TempDataFolder folder;
    TraceListener base;
    // The base class has no output of its own for WriteLine, so calling it there throws; Console
    // overrides it and collects the text.
    EXPECT_THROW(base.WriteLine("x"), Kelvane::Platform::NotImplementedException);
    Console console;
    console.WriteLine("shown");
    EXPECT_EQ(console.lines, std::vector<std::string>{"shown"});
}

} // namespace
