// What a counted byte carried: piece data, or the protocol around it (messages,
// handshakes, small transfers). Only data bytes count as downloaded or
// uploaded for trackers and the choke review.
#pragma once

namespace Kelvane::Client {

enum class TransferType {
    Protocol,
    Data,
};

} // namespace Kelvane::Client
