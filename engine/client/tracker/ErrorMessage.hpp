// A tracker's refusal: action 3, the transaction id and a UTF-8 text to the
// end of the datagram.
#pragma once

#include "engine/client/tracker/UdpTrackerMessage.hpp"

#include <string>

namespace Kelvane::Client::Messages::UdpTracker {

class ErrorMessage final : public UdpTrackerMessage {
public:
    ErrorMessage() : UdpTrackerMessage(3, 0) {}
    ErrorMessage(std::int32_t transactionId, std::string error)
        : UdpTrackerMessage(3, transactionId), error_(std::move(error)) {}

    const std::string& Error() const { return error_; }

    int ByteLength() const override { return 8 + static_cast<int>(error_.size()); }
    void Decode(std::span<const std::uint8_t> buffer, int offset, int length) override;
    int Encode(std::span<std::uint8_t> buffer, int offset) const override;

private:
    std::string error_;
};

} // namespace Kelvane::Client::Messages::UdpTracker
