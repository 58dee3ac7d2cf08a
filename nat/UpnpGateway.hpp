// One home gateway found by UpnpDiscovery: where its description lies, the
// absolute control and event URLs of its WAN IP connection service, and the
// address that answered.
#pragma once

#include <string>

namespace Kelvane::NAT {

struct UpnpGateway {
    std::string Location;
    std::string ControlUrl;
    std::string EventSubUrl;
    std::string RemoteHost;
};

} // namespace Kelvane::NAT
