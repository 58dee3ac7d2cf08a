// Why a torrent sits in its error state: which kind of disk access failed and
// the failure itself, kept for the app to show until the torrent is stopped.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

namespace Kelvane::Client {

enum class Reason : std::int32_t {
    ReadFailure = 0,  // reads and file-existence tests
    WriteFailure = 1, // writes, flushes and closing of the files
};

class TorrentError {
public:
    TorrentError(Kelvane::Client::Reason reason, std::exception_ptr exception)
        : reason_(reason), exception_(std::move(exception)) {}

    Kelvane::Client::Reason Reason() const { return reason_; }
    const std::exception_ptr& Exception() const { return exception_; }

private:
    Kelvane::Client::Reason reason_;
    std::exception_ptr exception_;
};

} // namespace Kelvane::Client
