// Finds the home gateway with SSDP: three M-SEARCH datagrams for
// "upnp:rootdevice" to 239.255.255.250:1900, then, for each answer within the
// wait, the device description its "location:" names. The first answer whose
// description is an InternetGatewayDevice with a WANIPConnection:1 service
// gives the gateway; a wait that ends without one fails with
// TimeoutException.
//
// Only what the answering host itself serves is trusted: the location and
// the control URL (resolved by RFC 3986 against the location) must be http
// URLs on the answer's own address, and descriptions are read up to
// MaxDescriptionBytes. Everything runs on the I/O pool and the shared HTTP
// service; nothing touches the engine loop.
#pragma once

#include "nat/UpnpGateway.hpp"
#include "platform/IPEndPoint.hpp"
#include "platform/Task.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace Kelvane::NAT {

class UpnpDiscovery {
public:
    static constexpr std::size_t MaxDescriptionBytes = 256 * 1024;
    static constexpr const char* SearchRequest =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
        "ST:upnp:rootdevice\r\nMAN:\"ssdp:discover\"\r\nMX:3\r\n\r\n";

    struct Options {
        // Where the search goes; tests aim it at a gateway on loopback.
        Platform::IPEndPoint SearchTarget{Platform::IPAddress(0xFAFFFFEFu), 1900}; // 239.255.255.250
        // The address to search from; the any-address lets the system choose.
        Platform::IPAddress LocalAddress = Platform::IPAddress::Any;
        std::chrono::milliseconds Wait{3000};
    };

    static Platform::Task<UpnpGateway> DiscoverGatewayAsync();
    static Platform::Task<UpnpGateway> DiscoverGatewayAsync(const Options& options);

    // The gateway's absolute control URL from its description (and its
    // EventSubUrl filled in), or none when the description is not a usable
    // gateway's. The gateway's RemoteHost must be set: URLs elsewhere are refused.
    static Platform::Task<std::optional<std::string>> GetControlUrlAsync(std::shared_ptr<UpnpGateway> gateway,
                                                                         std::string location);
    // Of a description's text (the parsing half of GetControlUrlAsync).
    static std::optional<std::string> ReadControlUrl(UpnpGateway& gateway, const std::string& location,
                                                     const std::string& description);
    // The location of an SSDP answer for upnp:rootdevice; none otherwise.
    static std::optional<std::string> ReadLocation(const std::string& answer);
    // RFC 3986 resolution of path against url; none unless the result is an
    // http URL on host.
    static std::optional<std::string> GetBaseUrl(const std::string& url, const std::string& path,
                                                 const std::string& host);
};

} // namespace Kelvane::NAT
