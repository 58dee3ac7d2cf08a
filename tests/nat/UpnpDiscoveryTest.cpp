// The reading of a gateway's answers without the network: a description and
// a SOAP answer nested as deep as their size caps allow are searched like any
// other (anyone on the local network can answer a search and serve them).
#include "nat/UpnpDiscovery.hpp"
#include "nat/UpnpPortMapping.hpp"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace {

using namespace Kelvane;
using NAT::UpnpDiscovery;
using NAT::UpnpPortMapping;

// Builds as many nested empty elements as fit into the given size. The division rounds down, so
// the text is never longer than asked: for "a" a level costs 3 + 4 = 7 bytes, so 100 bytes give 14
// levels and 98 characters.
std::string Nested(const std::string& name, std::size_t bytes) {
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const std::size_t depth = bytes / (open.size() + close.size());
    std::string text;
    text.reserve(depth * (open.size() + close.size()));
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

// A search that calls itself for each level would need a stack frame per element, and a
// description near the cap has one level for every 7 bytes.
TEST(UpnpDiscoveryTest, DeeplyNestedAnswersAreSearchedWithoutExhaustingTheStack) {
    const std::string device =
        "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
        "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device>";
    // The device comes after the nest as its sibling, so the search has to go to the bottom and
    // back out to find it. The 1024 bytes held back make room for the device and the root element,
    // and the assertion below confirms it.
    const std::string description =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
        Nested("a", UpnpDiscovery::MaxDescriptionBytes - 1024) + device + "</root>";
    ASSERT_LE(description.size(), UpnpDiscovery::MaxDescriptionBytes);
    NAT::UpnpGateway gateway;
    gateway.RemoteHost = "192.168.1.1";
    EXPECT_EQ(UpnpDiscovery::ReadControlUrl(gateway, "http://192.168.1.1:5000/rootDesc.xml", description),
              std::optional<std::string>("http://192.168.1.1:5000/ctl/IPConn"));

    // The text around the nest takes 68 bytes, which the 128 held back cover.
    const std::string answer = "<s:Envelope><s:Body>" + Nested("x", UpnpPortMapping::MaxAnswerBytes - 128) +
                               "<NewEnabled>1</NewEnabled></s:Body></s:Envelope>";
    ASSERT_LE(answer.size(), UpnpPortMapping::MaxAnswerBytes);
    EXPECT_TRUE(UpnpPortMapping::IsMappingEnabled(*UpnpPortMapping::ReadSoapAnswer(200, answer)));
    EXPECT_FALSE(UpnpPortMapping::IsMappingEnabled(
        *UpnpPortMapping::ReadSoapAnswer(200, "<s:Envelope><NewEnabled>0</NewEnabled></s:Envelope>")));
    // Status 500 gives a SOAP fault even when the body has no error code, while a broken body
    // under status 200 is a format error.
    EXPECT_THROW(UpnpPortMapping::ReadSoapAnswer(500, "<fault/>"), NAT::SoapFaultException);
    EXPECT_THROW(UpnpPortMapping::ReadSoapAnswer(200, "<unclosed"), Platform::FormatException);
}

} // namespace
