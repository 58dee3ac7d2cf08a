// A gateway's answers to our SOAP requests: any status and body give the
// answer's document, a SoapFaultException (an error status; for
// GetSpecificPortMappingEntry "no mapping") or a FormatException, and a
// document tells whether a mapping is enabled without an exception. The
// input's first two bytes are the HTTP status, the rest the body.
#include "tests/fuzz/FuzzTarget.hpp"

#include "nat/UpnpPortMapping.hpp"

#include <pugixml.hpp>

using namespace Kelvane;
using NAT::UpnpPortMapping;

HALVORN_FUZZ_TARGET(UpnpSoapAnswer) {
    Fuzz::Input input(data);
    const int status = input.UInt16() % 600;
    const auto rest = input.Rest();
    const std::string body(rest.begin(), rest.end());
    std::shared_ptr<pugi::xml_document> document;
    try {
        document = UpnpPortMapping::ReadSoapAnswer(status, body);
    } catch (const NAT::SoapFaultException& fault) {
        FUZZ_CHECK(status >= 300);
        FUZZ_CHECK(fault.Status() == status);
        return;
    } catch (const Platform::FormatException&) {
        FUZZ_CHECK(status < 300);
        return;
    }
    FUZZ_CHECK(status < 300);
    FUZZ_CHECK(document != nullptr);
    (void)UpnpPortMapping::IsMappingEnabled(*document);
}
