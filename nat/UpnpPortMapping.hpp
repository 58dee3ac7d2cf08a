// Maps the listen port on a gateway found by UpnpDiscovery, for TCP and UDP,
// with the WAN IP connection service's SOAP actions: for each protocol,
// GetSpecificPortMappingEntry first, and AddPortMapping when it reports no
// enabled mapping. A SOAP fault to GetSpecificPortMappingEntry (what a
// gateway answers for a port without mapping) means "no mapping". Answers are
// read up to MaxAnswerBytes. Everything is asynchronous; nothing runs on the
// engine loop.
#pragma once

#include "nat/ProtocolType.hpp"
#include "nat/UpnpGateway.hpp"
#include "platform/Exceptions.hpp"
#include "platform/Task.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace pugi {
class xml_document;
}

namespace Kelvane::NAT {

// A gateway answered a SOAP request with an HTTP error status; the message
// is the answer's body.
class SoapFaultException : public Platform::Exception {
public:
    SoapFaultException(const std::string& message, int status) : Exception(message), status_(status) {}
    int Status() const { return status_; }

private:
    int status_;
};

class UpnpPortMapping {
public:
    static constexpr std::size_t MaxAnswerBytes = 64 * 1024;
    static constexpr const char* Description = "torrent udp";

    // Both mappings; true when every step succeeded. A failure ends it with
    // false (a TCP mapping already made stays).
    static Platform::Task<bool> EnablePortMappingAsync(UpnpGateway gateway, int port);
    // The settings switch: on maps as above; off sends nothing and adds no
    // mapping (false).
    static Platform::Task<bool> SetPortMappingAsync(bool enabled, UpnpGateway gateway, int port);
    // Fails with "No UPnP service available or Discover() has not been
    // called" without a control URL, before any traffic.
    static Platform::Task<> AddPortMappingAsync(UpnpGateway gateway, int externalPort, int internalPort,
                                                ProtocolType protocol, std::string description);
    // True for an existing, enabled mapping; a SOAP fault is false.
    static Platform::Task<bool> GetSpecificPortMappingEntryAsync(UpnpGateway gateway, int port,
                                                                 ProtocolType protocol);
    static Platform::Task<std::shared_ptr<pugi::xml_document>>
    SendSoapRequestAsync(const std::string& controlUrl, const std::string& body,
                         const std::string& actionName);
    // A gateway's answer as SendSoapRequestAsync reads it: the document for a
    // success, SoapFaultException (the body as message) for a status of 300
    // and above, FormatException for a body that is not XML.
    static std::shared_ptr<pugi::xml_document> ReadSoapAnswer(int status, const std::string& body);
    // Whether a GetSpecificPortMappingEntry answer reports an enabled mapping.
    static bool IsMappingEnabled(const pugi::xml_document& answer);
    // Our address on the way to the gateway: the internal client of the mapping.
    static std::optional<std::string> GetLocalAddress(const UpnpGateway& gateway);

    static std::string AddPortMappingBody(int externalPort, int internalPort, ProtocolType protocol,
                                          const std::string& localAddress, const std::string& description);
    static std::string GetSpecificPortMappingEntryBody(int port, ProtocolType protocol);
    static std::string Envelope(const std::string& body);
};

} // namespace Kelvane::NAT
