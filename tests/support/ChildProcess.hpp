// A program a test runs beside itself (a reference peer, a tool), read line by
// line from its stdout and always stopped by its own process id: by Kill(), by
// the destructor, by Watchdog when a test overruns, and by the kernel when the
// test process dies first (PR_SET_PDEATHSIG). Nothing is ever stopped by name.
//
// The child keeps only stdin, stdout and stderr: the sockets and files of the
// engine under test must not live on in a process that outlasts it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Kelvane::Testing {

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts argv[0] (a path, not looked up on PATH). stderr goes to
    // stderrPath, or stays the test's own when it is empty.
    ChildProcess(const std::vector<std::string>& argv, const std::string& stderrPath = {}) {
        if (argv.empty())
            throw std::invalid_argument("argv");
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        // Everything the child needs is prepared here: after fork only
        // async-signal-safe calls are allowed (the engine's threads run on).
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const int errFd = stderrPath.empty()
                              ? -1
                              : ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            if (errFd >= 0)
                ::close(errFd);
            throw std::runtime_error("fork failed");
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::dup2(pipeFds[1], STDOUT_FILENO);
            if (errFd >= 0)
                ::dup2(errFd, STDERR_FILENO);
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        if (errFd >= 0)
            ::close(errFd);
        pid_ = pid;
        out_ = pipeFds[0];
        Registry().Add(pid_);
    }

    ~ChildProcess() {
        Kill();
        if (out_ >= 0)
            ::close(out_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // The next line of stdout; none at end of output or at the deadline.
    std::optional<std::string> ReadLine(Clock::time_point deadline) {
        for (;;) {
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                lines_.push_back(line);
                return line;
            }
            if (out_ < 0)
                return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd{out_, POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (ready < 0 && errno != EINTR)
                return std::nullopt;
            if (ready <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(out_, buffer, sizeof buffer);
            if (got > 0) {
                pending_.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(out_);
                out_ = -1;
            }
        }
    }

    // Reads until a line whose first word is `word` and returns its words;
    // none when the output ends or the deadline passes first.
    std::optional<std::vector<std::string>> WaitForLine(std::string_view word, Clock::time_point deadline) {
        while (auto line = ReadLine(deadline)) {
            auto words = Split(*line);
            if (!words.empty() && words.front() == word)
                return words;
        }
        return std::nullopt;
    }

    // Every line read so far.
    const std::vector<std::string>& Lines() const { return lines_; }

    // Everything stdout still gives until it ends or the deadline passes,
    // with a last line that has no newline.
    std::string ReadToEnd(Clock::time_point deadline) {
        std::string text;
        while (auto line = ReadLine(deadline))
            text += *line + "\n";
        if (out_ < 0) {
            text += pending_;
            pending_.clear();
        }
        return text;
    }

    // How a tool run to its end finished: its exit code (none when the time
    // limit stopped it) and its stdout.
    struct Finished {
        std::optional<int> ExitCode;
        std::string Output;
    };

    // Runs argv to its end within the limit, killed past it.
    static Finished Run(const std::vector<std::string>& argv, std::chrono::seconds limit,
                        const std::string& stderrPath = {}) {
        ChildProcess child(argv, stderrPath);
        const auto deadline = Clock::now() + limit;
        Finished finished;
        finished.Output = child.ReadToEnd(deadline);
        finished.ExitCode = child.WaitExit(deadline);
        return finished;
    }

    // The exit code once the child has ended (-signal when killed); none at the deadline.
    std::optional<int> WaitExit(Clock::time_point deadline) {
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                Registry().Remove(pid_);
                pid_ = -1;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                break;
            }
            if (done < 0 && errno != EINTR)
                break;
            if (Clock::now() >= deadline)
                return std::nullopt;
            ::usleep(20000);
        }
        return exitCode_;
    }

    // SIGKILL to this child's pid, then reaps it.
    void Kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        Registry().Remove(pid_);
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    // SIGKILL to every child still running; for a watchdog about to end the
    // test process. Only pids this process spawned are touched.
    static void KillAllStarted() { Registry().KillAll(); }

    static std::vector<std::string> Split(std::string_view line) {
        std::vector<std::string> words;
        std::istringstream stream{std::string(line)};
        std::string word;
        while (stream >> word)
            words.push_back(word);
        return words;
    }

private:
    class PidRegistry {
    public:
        void Add(pid_t pid) {
            std::lock_guard lock(mutex_);
            pids_.push_back(pid);
        }
        void Remove(pid_t pid) {
            std::lock_guard lock(mutex_);
            pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
        }
        void KillAll() {
            std::lock_guard lock(mutex_);
            for (const pid_t pid : pids_)
                ::kill(pid, SIGKILL);
        }

    private:
        std::mutex mutex_;
        std::vector<pid_t> pids_;
    };

    static PidRegistry& Registry() {
        static PidRegistry registry;
        return registry;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> exitCode_;
    std::string pending_;
    std::vector<std::string> lines_;
};

} // namespace Kelvane::Testing
