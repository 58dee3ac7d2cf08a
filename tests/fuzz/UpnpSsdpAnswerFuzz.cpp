// SSDP answers as any host on the local network may send them to our search:
// an answer names a description's location or nothing, never an exception;
// a location is followed only when it is an http URL on the answering host.
#include "tests/fuzz/FuzzTarget.hpp"

#include "nat/UpnpDiscovery.hpp"
#include "platform/Uri.hpp"

using namespace Kelvane;
using NAT::UpnpDiscovery;

HALVORN_FUZZ_TARGET(UpnpSsdpAnswer) {
    const std::string answer(reinterpret_cast<const char*>(data.data()), data.size());
    const auto location = UpnpDiscovery::ReadLocation(answer);
    if (!location)
        return;
    FUZZ_CHECK(!location->empty());
    FUZZ_CHECK(location->find('\r') == std::string::npos);
    FUZZ_CHECK(answer.find("upnp:rootdevice") != std::string::npos);
    if (const auto followed = UpnpDiscovery::GetBaseUrl(*location, *location, "192.168.1.1")) {
        const auto uri = Platform::Uri::Parse(*followed);
        FUZZ_CHECK(uri.Scheme() == "http");
        FUZZ_CHECK(uri.Host() == "192.168.1.1");
    }
}
