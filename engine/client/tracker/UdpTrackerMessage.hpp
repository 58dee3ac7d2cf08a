// The UDP tracker protocol's messages (connect, announce, scrape and error, a
// request and a response each): the action and transaction id every one of
// them carries, and DecodeMessage, which picks the class from the action.
// They live beside the UDP tracker, whose wire they are, in the messages'
// namespace. All integers are big-endian.
#pragma once

#include "engine/client/messages/Message.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace Kelvane::Client::Messages::UdpTracker {

enum class MessageType { Request = 0, Response = 1 };

class UdpTrackerMessage : public Messages::Message {
public:
    // The connect request's fixed connection id, the protocol's magic number.
    static constexpr std::int64_t ConnectMagic = 0x41727101980LL;

    std::int32_t Action() const { return action_; }
    std::int32_t TransactionId() const { return transactionId_; }
    void SetTransactionId(std::int32_t value) { transactionId_ = value; }

    // The message the bytes hold, by its action (read at offset + 8 for a
    // request, at offset for a response). An unknown action is a
    // ProtocolException "Invalid udp message received: {0}" (its first byte);
    // bytes that do not decode give an ErrorMessage with transaction id 0 and
    // "Couldn't decode the tracker response".
    static std::shared_ptr<UdpTrackerMessage> DecodeMessage(std::span<const std::uint8_t> buffer, int offset,
                                                            int count, MessageType type);

protected:
    UdpTrackerMessage(std::int32_t action, std::int32_t transactionId)
        : action_(action), transactionId_(transactionId) {}

    // MessageException "Invalid value for 'Action'" unless the field holds ours.
    void CheckAction(std::int32_t action, const char* text = "Invalid value for 'Action'") const;
    void SetAction(std::int32_t value) { action_ = value; }

private:
    std::int32_t action_;
    std::int32_t transactionId_;
};

} // namespace Kelvane::Client::Messages::UdpTracker
