// The common base of network endpoints, kept so that code can speak of "an
// endpoint" as the classic socket API does. It has no members; the only kind
// the system uses is IPEndPoint.
#pragma once

namespace Kelvane::Platform {

class EndPoint {
protected:
    EndPoint() = default;
    EndPoint(const EndPoint&) = default;
    EndPoint& operator=(const EndPoint&) = default;
    ~EndPoint() = default; // never deleted through the base
};

} // namespace Kelvane::Platform
