// The engine's own log lines. Logger::Log writes one line, "<ms tick>: [uri ]
// text", to every trace listener the app registered (the log console); the
// per-class loggers from GetLogger take diagnostic texts and write nothing.
// Lines that must reach the log file go through VidavOvudaDirovo instead.
//
// Any thread may log. The listeners are called on a snapshot of the list, with
// no lock held, so a listener may log or unregister itself.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace Framework::Log {
class TraceListener;
}

namespace Kelvane::Client {

namespace Connections {
class IConnection;
}

// A class's logger: every level discards its text (and never formats it).
class ClassLogger {
public:
    template <typename... Args> void Debug(std::string_view, const Args&...) const {}
    template <typename... Args> void Info(std::string_view, const Args&...) const {}
    template <typename... Args> void Error(std::string_view, const Args&...) const {}
};

class Logger {
public:
    // Each listener once; null is an ArgumentNullException "listener".
    static void AddListener(std::shared_ptr<Framework::Log::TraceListener> listener);
    static void RemoveListener(const std::shared_ptr<Framework::Log::TraceListener>& listener);

    // One line: a millisecond tick that never goes back, ": ", the connection's
    // URI text and a blank when a connection is given, then the text.
    static void Log(const Connections::IConnection* connection, std::string_view text);
    template <typename... Args>
    static void Log(const Connections::IConnection* connection, fmt::format_string<Args...> format,
                    Args&&... args) {
        if (Listening())
            Log(connection, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
    }
    // Whether any listener is registered: a caller that builds its text first
    // skips the work when nobody would read it.
    static bool Listening() noexcept;

    // The same discarding logger for every class.
    static const ClassLogger& GetLogger() {
        static const ClassLogger logger;
        return logger;
    }
};

} // namespace Kelvane::Client
