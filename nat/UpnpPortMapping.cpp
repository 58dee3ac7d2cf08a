/*
 * Builds SOAP requests for a gateway's port mapping service, sends them, and chains them into one
 * yes-or-no task. EnablePortMappingAsync starts a Mapping, whose steps query a protocol and add
 * its mapping if needed; both kinds of request pass through SendSoapRequestAsync and
 * ReadSoapAnswer. Lower levels report trouble as failed tasks, and Mapping turns those into false.
 * The gateway must come with its ControlUrl and RemoteHost filled in, the first to send to and the
 * second to find our own address.
 */
#include "nat/UpnpPortMapping.hpp"

#include "nat/XmlSearch.hpp"
#include "platform/HttpService.hpp"
#include "platform/IoPool.hpp"

#include <asio/ip/udp.hpp>

#include <pugixml.hpp>

namespace Kelvane::NAT {

namespace {

constexpr const char* Service = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Gateways choose their own prefixes, so elements are compared without them: "u:NewEnabled" and
// "NewEnabled" both give "NewEnabled".
std::string_view LocalName(const char* name) {
    const std::string_view text = name;
    const auto colon = text.find(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

} // namespace

// The body goes in unescaped, so it must be well-formed XML that declares the prefixes it uses, as
// the two body builders do with "u".
std::string UpnpPortMapping::Envelope(const std::string& body) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           body + "</s:Body></s:Envelope>";
}

std::string UpnpPortMapping::AddPortMappingBody(int externalPort, int internalPort, ProtocolType protocol,
                                                const std::string& localAddress,
                                                const std::string& description) {
    // The arguments stand in the order the service defines for this action. An empty remote host
    // means any sender, and a lease of 0 asks for a mapping without expiry. The address and
    // description are inserted as they stand, so they must already be valid XML text, with no bare
    // "<" or "&".
    return std::string("<u:AddPortMapping xmlns:u=\"") + Service +
           "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(externalPort) +
           "</NewExternalPort><NewProtocol>" + ProtocolName(protocol) + "</NewProtocol><NewInternalPort>" +
           std::to_string(internalPort) + "</NewInternalPort><NewInternalClient>" + localAddress +
           "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + description +
           "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration></u:AddPortMapping>";
}

std::string UpnpPortMapping::GetSpecificPortMappingEntryBody(int port, ProtocolType protocol) {
    return std::string("<u:GetSpecificPortMappingEntry xmlns:u=\"") + Service +
           "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(port) +
           "</NewExternalPort><NewProtocol>" + ProtocolName(protocol) +
           "</NewProtocol></u:GetSpecificPortMappingEntry>";
}

std::optional<std::string> UpnpPortMapping::GetLocalAddress(const UpnpGateway& gateway) {
    try {
        // Connecting a datagram socket sends nothing; it only asks the
        // routing table which of our addresses faces the gateway.
        asio::ip::udp::socket probe(Platform::IoPool::Instance().Context());
        // The port merely completes the endpoint, as nothing is sent to it. RemoteHost must be a
        // numeric address: make_address throws on a name or an empty string, and the caller then
        // gets none, just as when no route exists.
        const asio::ip::udp::endpoint remote(asio::ip::make_address(gateway.RemoteHost), 1900);
        probe.connect(remote);
        return probe.local_endpoint().address().to_string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Platform::Task<std::shared_ptr<pugi::xml_document>>
UpnpPortMapping::SendSoapRequestAsync(const std::string& controlUrl, const std::string& body,
                                      const std::string& actionName) {
    Platform::TaskCompletionSource<std::shared_ptr<pugi::xml_document>> result;
    Platform::HttpRequest request;
    request.Url = controlUrl;
    request.Method = "POST";
    request.Body = Envelope(body);
    // The header names the action as the quoted service type, "#" and the action, so actionName
    // must agree with the element in body, and both use the same Service constant.
    request.Headers = {{"SOAPACTION", std::string("\"") + Service + "#" + actionName + "\""},
                       {"Content-Type", "text/xml; charset=\"utf-8\""}};
    request.MaxBodyBytes = MaxAnswerBytes;
    request.MaxRedirects = 0;
    request.ConnectTimeout = std::chrono::milliseconds(3000);
    // This limit is per request. Mapping sends at most four, a query and an addition for each of
    // two protocols, so a slow gateway can hold its task for about 40 seconds.
    request.TotalTimeout = std::chrono::milliseconds(10000);
    Platform::HttpService::Shared().Begin(std::move(request), [result](Platform::HttpResponse response) {
        try {
            // Thrown inside the try so that a transport failure reaches the task by the same path
            // as a SOAP fault or unreadable XML. IOException also keeps it apart from
            // SoapFaultException, which the query reads as "no mapping".
            if (!response.Completed())
                throw Platform::IOException("The gateway could not be reached: " + response.ErrorText);
            result.TrySetResult(ReadSoapAnswer(response.Status, response.BodyText()));
        } catch (...) {
            result.TrySetException(std::current_exception());
        }
    });
    return result.GetTask();
}

std::shared_ptr<pugi::xml_document> UpnpPortMapping::ReadSoapAnswer(int status, const std::string& body) {
    // The status is tested before parsing, so an error page that is not XML still becomes a
    // SoapFaultException.
    if (status >= 300)
        throw SoapFaultException(body, status);
    auto document = std::make_shared<pugi::xml_document>();
    if (!document->load_buffer(body.data(), body.size()))
        throw Platform::FormatException("The gateway's answer is not XML");
    return document;
}

bool UpnpPortMapping::IsMappingEnabled(const pugi::xml_document& answer) {
    const auto enabled = FindFirstElement(
        answer, [](const pugi::xml_node& node) { return LocalName(node.name()) == "NewEnabled"; });
    // The text must be exactly "1". A missing element or other text gives false, which makes
    // Mapping go on to add the mapping.
    return enabled && std::string_view(enabled.text().get()) == "1";
}

Platform::Task<bool> UpnpPortMapping::GetSpecificPortMappingEntryAsync(UpnpGateway gateway, int port,
                                                                       ProtocolType protocol) {
    return SendSoapRequestAsync(gateway.ControlUrl, GetSpecificPortMappingEntryBody(port, protocol),
                                "GetSpecificPortMappingEntry")
        .ContinueWith([](const Platform::Task<std::shared_ptr<pugi::xml_document>>& done) {
            // Get rethrows the request's failure. The SOAP fault alone is turned into an answer
            // here; a transport or format error passes through, so Mapping stops instead of adding
            // blindly.
            try {
                return IsMappingEnabled(*done.Get());
            } catch (const SoapFaultException&) {
                // The gateway's way of saying it has no such mapping.
                return false;
            }
        });
}

Platform::Task<> UpnpPortMapping::AddPortMappingAsync(UpnpGateway gateway, int externalPort, int internalPort,
                                                      ProtocolType protocol, std::string description) {
    // Both preconditions are reported through a failed task rather than a throw, so callers have
    // one place to look for errors.
    if (gateway.ControlUrl.empty())
        return Platform::Task<>::FromException(std::make_exception_ptr(Platform::InvalidOperationException(
            "No UPnP service available or Discover() has not been called")));
    const auto local = GetLocalAddress(gateway);
    if (!local)
        return Platform::Task<>::FromException(std::make_exception_ptr(
            Platform::InvalidOperationException("No local address faces the gateway")));
    return SendSoapRequestAsync(gateway.ControlUrl,
                                AddPortMappingBody(externalPort, internalPort, protocol, *local, description),
                                "AddPortMapping")
        .ContinueWith([](const Platform::Task<std::shared_ptr<pugi::xml_document>>& done) { done.Get(); });
}

namespace {

// The steps of a mapping, one after the other, without a thread waiting
// for any of them.
struct Mapping : std::enable_shared_from_this<Mapping> {
    UpnpGateway gateway;
    int port = 0;
    Platform::TaskCompletionSource<bool> result;

    // Index 0 handles TCP, 1 handles UDP, and 2, the end of the table, completes the task with
    // true. With TCP already mapped and UDP not, the run is query TCP, Step(1), query UDP, add
    // UDP, Step(2).
    void Step(std::size_t index) {
        static constexpr ProtocolType Protocols[] = {ProtocolType::Tcp, ProtocolType::Udp};
        if (index == std::size(Protocols)) {
            result.TrySetResult(true);
            return;
        }
        const auto protocol = Protocols[index];
        // Each callback holds self, since nothing else keeps the Mapping alive between requests
        // once EnablePortMappingAsync has returned.
        auto self = shared_from_this();
        UpnpPortMapping::GetSpecificPortMappingEntryAsync(gateway, port, protocol)
            .OnCompleted([self, index, protocol](const Platform::Task<bool>& present) {
                if (present.IsFaulted()) {
                    // A failed query ends the run with false, not an exception, and the remaining
                    // protocol is not attempted.
                    self->result.TrySetResult(false);
                } else if (present.Get()) {
                    self->Step(index + 1);
                } else {
                    UpnpPortMapping::AddPortMappingAsync(self->gateway, self->port, self->port, protocol,
                                                         UpnpPortMapping::Description)
                        .OnCompleted([self, index](const Platform::Task<>& added) {
                            if (added.IsFaulted())
                                self->result.TrySetResult(false);
                            else
                                self->Step(index + 1);
                        });
                }
            });
    }
};

} // namespace

Platform::Task<bool> UpnpPortMapping::EnablePortMappingAsync(UpnpGateway gateway, int port) {
    auto mapping = std::make_shared<Mapping>();
    mapping->gateway = std::move(gateway);
    mapping->port = port;
    mapping->Step(0);
    return mapping->result.GetTask();
}

Platform::Task<bool> UpnpPortMapping::SetPortMappingAsync(bool enabled, UpnpGateway gateway, int port) {
    if (!enabled)
        return Platform::Task<bool>::FromResult(false);
    return EnablePortMappingAsync(std::move(gateway), port);
}

} // namespace Kelvane::NAT
