// Several named completions that count as one: the stopping mode gathers what
// it waits for (a running hash check, the closing of the files) and polls the
// group at each tick until every member has completed. A member is a
// Platform::Task<>; one without work behind it counts as completed. Members
// complete on other threads; the group itself belongs to its owner's thread.
#pragma once

#include "platform/Task.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace Kelvane::Client {

class WaitHandleGroup {
public:
    WaitHandleGroup() = default;
    ~WaitHandleGroup() { Close(); }
    WaitHandleGroup(const WaitHandleGroup&) = delete;
    WaitHandleGroup& operator=(const WaitHandleGroup&) = delete;

    void AddHandle(Platform::Task<> handle, std::string name);
    // True at once for an empty group; otherwise whether every member
    // completed within the time (0: just look).
    bool WaitOne(std::chrono::milliseconds timeout);
    // Waits for every member.
    bool WaitOne();
    // Forgets every member.
    void Close();

    std::size_t Count() const { return handles_.size(); }
    const std::vector<Platform::Task<>>& Handles() const { return handles_; }
    // One line per member: "WaitHandle: <name>. State: Signalled" (or Unsignalled).
    std::string ToString() const;

private:
    std::vector<Platform::Task<>> handles_;
    std::vector<std::string> names_;
};

} // namespace Kelvane::Client
