// How one of our queries ended: answered (Response), refused by an error
// reply (Error), or timed out (neither).
#pragma once

#include "dht/messages/ErrorMessage.hpp"
#include "dht/messages/QueryMessage.hpp"
#include "dht/messages/ResponseMessage.hpp"
#include "platform/IPEndPoint.hpp"

#include <functional>
#include <memory>

namespace Kelvane::Dht {

struct SendQueryEventArgs {
    Platform::IPEndPoint EndPoint;
    std::shared_ptr<Messages::QueryMessage> Query;
    std::shared_ptr<Messages::ResponseMessage> Response;
    std::shared_ptr<Messages::ErrorMessage> Error;

    bool TimedOut() const { return !Response && !Error; }
};

using QueryCallback = std::function<void(const SendQueryEventArgs&)>;

} // namespace Kelvane::Dht
