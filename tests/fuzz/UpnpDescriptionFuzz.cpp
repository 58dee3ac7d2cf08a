// A gateway's device description as the host that answered our search serves
// it: the text gives the absolute control URL of a WANIPConnection:1 service
// or nothing, never an exception, and every URL taken from it (control and
// event) is an http URL on the answering host, whatever the description or
// the location says. The input's first line is the location the answer
// named, the rest the description.
#include "tests/fuzz/FuzzTarget.hpp"

#include "nat/UpnpDiscovery.hpp"
#include "platform/Uri.hpp"

using namespace Kelvane;
using NAT::UpnpDiscovery;

namespace {

constexpr const char* Host = "192.168.1.1";

void CheckOnHost(const std::string& url) {
    const auto uri = Platform::Uri::Parse(url);
    FUZZ_CHECK(uri.Scheme() == "http");
    FUZZ_CHECK(uri.Host() == Host);
}

} // namespace

HALVORN_FUZZ_TARGET(UpnpDescription) {
    const auto [location, description] = Fuzz::SplitFirstLine(data);
    NAT::UpnpGateway gateway;
    gateway.RemoteHost = Host;
    const auto control = UpnpDiscovery::ReadControlUrl(gateway, location, description);
    if (!control) {
        FUZZ_CHECK(gateway.EventSubUrl.empty());
        return;
    }
    CheckOnHost(*control);
    if (!gateway.EventSubUrl.empty())
        CheckOnHost(gateway.EventSubUrl);
}
