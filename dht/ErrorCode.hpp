// The KRPC error codes. We send GenericError and ProtocolError only.
#pragma once

namespace Kelvane::Dht {

enum class ErrorCode : int {
    GenericError = 201,
    ServerError = 202,
    ProtocolError = 203,
    MethodUnknown = 204,
};

} // namespace Kelvane::Dht
