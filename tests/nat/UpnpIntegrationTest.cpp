// UPnP against a small fake gateway on loopback: an SSDP answer, a device
// description with the WAN IP connection service in the device namespace,
// and a control point that answers GetSpecificPortMappingEntry with a SOAP
// fault (714, no such mapping) and AddPortMapping with success. The search
// is aimed at the fake's loopback address: multicast never leaves the test.
#include "nat/UpnpDiscovery.hpp"
#include "nat/UpnpPortMapping.hpp"
#include "tests/engine/client/tracker/FakeUdpTracker.hpp"
#include "tests/support/HttpFixtureServer.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace Kelvane;
using namespace std::chrono_literals;
using NAT::ProtocolType;
using NAT::UpnpDiscovery;
using NAT::UpnpGateway;
using NAT::UpnpPortMapping;
using Testing::FakeUdpTracker;
using Testing::HttpFixtureServer;

// Shared by the description, the SOAP answers and the expected request headers, which must all
// name the same service.
const std::string Service = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Builds a gateway device that holds a WANDevice with two services. WANCommonInterfaceConfig comes
// first with its own control URL, so code that simply takes the first controlURL ends up with
// /ctl/Common and fails the tests. The device type and the prefix are parameters so that the table
// test can ask for a device that is no gateway, or for another spelling of the namespace.
std::string Description(const std::string& controlUrl,
                        const std::string& deviceType = "InternetGatewayDevice",
                        const std::string& prefix = "") {
    // With the prefix "tns", "root" becomes "tns:root" and the declaration becomes "xmlns:tns".
    // The elements are then in the same namespace as without a prefix, so a reader has to find
    // them both ways.
    const auto tag = [&](const std::string& name) { return prefix.empty() ? name : prefix + ":" + name; };
    const std::string xmlns = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
    return "<?xml version=\"1.0\"?><" + tag("root") + " " + xmlns + "=\"urn:schemas-upnp-org:device-1-0\"><" +
           tag("device") + "><" + tag("deviceType") + ">urn:schemas-upnp-org:device:" + deviceType + ":1</" +
           tag("deviceType") + "><" + tag("deviceList") + "><" + tag("device") + "><" + tag("deviceType") +
           ">urn:schemas-upnp-org:device:WANDevice:1</" + tag("deviceType") + "><" + tag("serviceList") +
           "><" + tag("service") + "><" + tag("serviceType") +
           ">urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</" + tag("serviceType") + "><" +
           tag("controlURL") + ">/ctl/Common</" + tag("controlURL") + "></" + tag("service") + "><" +
           tag("service") + "><" + tag("serviceType") + ">" + Service + "</" + tag("serviceType") + "><" +
           tag("controlURL") + ">" + controlUrl + "</" + tag("controlURL") + "><" + tag("eventSubURL") +
           ">/evt/IPConn</" + tag("eventSubURL") + "></" + tag("service") + "></" + tag("serviceList") +
           "></" + tag("device") + "></" + tag("deviceList") + "></" + tag("device") + "></" + tag("root") +
           ">";
}

// Sent with HTTP status 500 by the gateway below. The client has to read it as "not mapped yet"
// and go on to add the mapping, not give up.
const std::string Fault714 =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>s:Client</"
    "faultcode>"
    "<faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
    "<errorCode>714</errorCode><errorDescription>NoSuchEntryInArray</errorDescription></UPnPError></detail>"
    "</s:Fault></s:Body></s:Envelope>";

// Wraps the output arguments in the response element that belongs to the action: "AddPortMapping"
// gives u:AddPortMappingResponse. The inner text stays empty for an action that returns no values.
std::string Answer(const std::string& action, const std::string& inner = "") {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
           action + "Response xmlns:u=\"" + Service + "\">" + inner + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

// The fake gateway: SSDP on one loopback socket, HTTP on 127.0.0.5.
class FakeGateway {
public:
    // tcpMapped: GetSpecificPortMappingEntry reports an enabled TCP mapping.
    explicit FakeGateway(bool tcpMapped = false)
        : http_(
              [this, tcpMapped](const HttpFixtureServer::Request& request) {
                  if (request.Method == "GET" && request.Target == "/rootDesc.xml")
                      return HttpFixtureServer::Reply{
                          200,   "OK", {{"Content-Type", "text/xml"}}, Description("/ctl/IPConn"), 0,
                          false, {}};
                  // Requests are told apart by the SOAPACTION header alone, whose value ends in
                  // "#" and the action name. The path they are posted to is not looked at here;
                  // the discovery test compares the control URL instead.
                  const auto action = request.Header("SOAPACTION");
                  if (action.find("#GetSpecificPortMappingEntry") != std::string::npos) {
                      // Only the query for TCP is answered as mapped. The one for UDP falls
                      // through to the fault, so a gateway made with tcpMapped still needs its UDP
                      // mapping added.
                      if (tcpMapped &&
                          request.Body.find("<NewProtocol>TCP</NewProtocol>") != std::string::npos)
                          return HttpFixtureServer::Reply{
                              200, "OK",
                              {},  Answer("GetSpecificPortMappingEntry", "<NewEnabled>1</NewEnabled>"),
                              0,   false,
                              {}};
                      return HttpFixtureServer::Reply{500, "Internal Server Error", {}, Fault714, 0, false,
                                                      {}};
                  }
                  if (action.find("#AddPortMapping") != std::string::npos)
                      return HttpFixtureServer::Reply{200, "OK", {}, Answer("AddPortMapping"), 0, false, {}};
                  return HttpFixtureServer::Reply{404, "Not Found", {}, "", 0, false, {}};
              },
              "127.0.0.5"),
          ssdp_("127.0.0.5", "127.0.0.6") {
        // The HTTP server is built before this body runs, so its URL with the real port is known
        // here. The script keeps its own copy of the text.
        const std::string location = http_.Url("/rootDesc.xml");
        ssdp_.SetScript([location](const std::vector<std::uint8_t>& datagram) {
            const std::string text(datagram.begin(), datagram.end());
            if (text.find("ssdp:discover") == std::string::npos)
                return std::vector<FakeUdpTracker::Reply>{};
            // First an answer for another search target, which must be ignored.
            const std::string other = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
                                      "LOCATION: http://127.0.0.5:1/nothing.xml\r\n\r\n";
            // The ST line is what sets this answer apart from the one before it, and its LOCATION
            // leads to the description served over HTTP.
            const std::string answer =
                "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n"
                "USN: uuid:fake::upnp:rootdevice\r\nLOCATION: " +
                location + "\r\n\r\n";
            // Both answers go out for each search, the one to be ignored first, so a client that
            // takes whatever comes first ends up at an address that serves no description.
            return std::vector<FakeUdpTracker::Reply>{
                {std::vector<std::uint8_t>(other.begin(), other.end())},
                {std::vector<std::uint8_t>(answer.begin(), answer.end())}};
        });
    }

    // Points the search straight at the fake's SSDP socket, so one ordinary datagram reaches it
    // without a group. A test may change the other options before it uses the result.
    UpnpDiscovery::Options Search() const {
        UpnpDiscovery::Options options;
        options.SearchTarget = Platform::IPEndPoint(Platform::IPAddress::Parse("127.0.0.5"), ssdp_.Port());
        options.LocalAddress = Platform::IPAddress::Loopback;
        return options;
    }
    // Picks out the requests for one action in the order the server lists them. Tests rely on that
    // order when they take the first AddPortMapping as the TCP one.
    std::vector<HttpFixtureServer::Request> SoapRequests(const std::string& action) const {
        std::vector<HttpFixtureServer::Request> found;
        for (const auto& request : http_.Requests())
            if (request.Header("SOAPACTION").find("#" + action) != std::string::npos)
                found.push_back(request);
        return found;
    }
    const HttpFixtureServer& Http() const { return http_; }
    const FakeUdpTracker& Ssdp() const { return ssdp_; }

private:
    // Declared before the SSDP socket because members are built in this order, and destroyed in
    // reverse: the gateway stops answering searches before the server they point to goes away.
    HttpFixtureServer http_;
    FakeUdpTracker ssdp_;
};

// Follows the whole way: the search gives the location, the description gives the control URL, and
// for each protocol a query comes back as not mapped and is followed by an add.
TEST(UpnpIntegrationTest, DiscoversTheGatewayAndMapsTcpAndUdpOnce) {
    FakeGateway gateway;
    const auto found = UpnpDiscovery::DiscoverGatewayAsync(gateway.Search()).Get();
    EXPECT_EQ(found.RemoteHost, "127.0.0.5");
    // The description holds only the paths; discovery has to complete them with the host and port
    // of the location.
    EXPECT_EQ(found.ControlUrl, gateway.Http().Url("/ctl/IPConn"));
    EXPECT_EQ(found.EventSubUrl, gateway.Http().Url("/evt/IPConn"));
    const auto searches = gateway.Ssdp().Datagrams();
    // One discovery sends the search three times, as UDP does not promise that a datagram arrives.
    // The fake answers all of them, and the result is still a single gateway.
    ASSERT_EQ(searches.size(), 3u);
    EXPECT_EQ(std::string(searches[0].Bytes.begin(), searches[0].Bytes.end()), UpnpDiscovery::SearchRequest);

    ASSERT_TRUE(UpnpPortMapping::EnablePortMappingAsync(found, 6881).Get());
    // The internal client is the address of this machine as seen towards the gateway, so the test
    // asks for it rather than writing it into the expected body.
    const auto local = UpnpPortMapping::GetLocalAddress(found);
    ASSERT_TRUE(local);
    const auto adds = gateway.SoapRequests("AddPortMapping");
    ASSERT_EQ(adds.size(), 2u);
    // The body is compared as a whole, so the order of the arguments counts as well as their
    // values. External and internal port are the same number.
    EXPECT_EQ(adds[0].Body,
              UpnpPortMapping::Envelope(
                  "<u:AddPortMapping xmlns:u=\"" + Service +
                  "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>6881</NewExternalPort>"
                  "<NewProtocol>TCP</NewProtocol><NewInternalPort>6881</NewInternalPort>"
                  "<NewInternalClient>" +
                  *local +
                  "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>torrent "
                  "udp</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>"
                  "</u:AddPortMapping>"));
    EXPECT_NE(adds[1].Body.find("<NewProtocol>UDP</NewProtocol>"), std::string::npos);
    // The double quotes are part of the header's value.
    EXPECT_EQ(adds[0].Header("SOAPACTION"), "\"" + Service + "#AddPortMapping\"");
    EXPECT_EQ(adds[0].Header("Content-Type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(adds[0].Method, "POST");
    // One query for TCP and one for UDP.
    EXPECT_EQ(gateway.SoapRequests("GetSpecificPortMappingEntry").size(), 2u);

    // Turned off, nothing is sent and nothing mapped.
    const auto before = gateway.Http().Requests().size();
    EXPECT_FALSE(UpnpPortMapping::SetPortMappingAsync(false, found, 6881).Get());
    EXPECT_EQ(gateway.Http().Requests().size(), before);
}

// The query for TCP comes back with NewEnabled 1, so no add follows for it. The call still
// succeeds as a whole, since both protocols are mapped at the end.
TEST(UpnpIntegrationTest, AnExistingTcpMappingLeavesOnlyUdpToAdd) {
    FakeGateway gateway(true);
    const auto found = UpnpDiscovery::DiscoverGatewayAsync(gateway.Search()).Get();
    ASSERT_TRUE(UpnpPortMapping::EnablePortMappingAsync(found, 7000).Get());
    const auto adds = gateway.SoapRequests("AddPortMapping");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_NE(adds[0].Body.find("<NewProtocol>UDP</NewProtocol>"), std::string::npos);
}

TEST(UpnpIntegrationTest, NoGatewayWithinTheWaitIsATimeout) {
    FakeUdpTracker silent("127.0.0.5", "127.0.0.6");
    UpnpDiscovery::Options options;
    options.SearchTarget = Platform::IPEndPoint(Platform::IPAddress::Parse("127.0.0.5"), silent.Port());
    options.LocalAddress = Platform::IPAddress::Loopback;
    // Shortened so that the test does not sit through the default wait.
    options.Wait = 300ms;
    EXPECT_THROW(UpnpDiscovery::DiscoverGatewayAsync(options).Get(), Platform::TimeoutException);
}

// An empty gateway has no control URL. Adding a mapping reports that as an exception with a fixed
// message, while EnablePortMappingAsync turns the failure into false, so its callers need no
// handler for it.
TEST(UpnpTest, AMappingWithoutControlUrlFailsBeforeAnyTraffic) {
    try {
        UpnpPortMapping::AddPortMappingAsync(UpnpGateway{}, 1, 1, ProtocolType::Tcp, "torrent udp").Get();
        // FAIL() records the failure and returns from the test, so the handler below does not take
        // it for the expected exception.
        FAIL() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No UPnP service available or Discover() has not been called");
    }
    EXPECT_FALSE(UpnpPortMapping::EnablePortMappingAsync(UpnpGateway{}, 1).Get());
}

TEST(UpnpTest, OnlyTheAnsweringHostsHttpUrlsAreFollowed) {
    struct Case {
        const char* Name;
        std::string Location;
        std::string Text;
        // No value means that the URL must be refused.
        std::optional<std::string> Expected;
    };
    const std::string location = "http://192.168.1.1:5000/rootDesc.xml";
    // A relative URL is resolved against the location: "ctl" beside /desc/root.xml becomes
    // /desc/ctl, while "/ctl/IPConn" starts from the root. What comes out must be http on the host
    // that answered. A location on another host is therefore refused even though its control URL
    // is relative, and text that is not XML gives no value rather than an exception.
    const Case cases[] = {
        {"relative control URL", location, Description("/ctl/IPConn"), "http://192.168.1.1:5000/ctl/IPConn"},
        {"relative to the description's folder", "http://192.168.1.1:5000/desc/root.xml", Description("ctl"),
         "http://192.168.1.1:5000/desc/ctl"},
        {"a prefixed namespace", location, Description("/c", "InternetGatewayDevice", "tns"),
         "http://192.168.1.1:5000/c"},
        {"absolute, same host", location, Description("http://192.168.1.1:5000/x"),
         "http://192.168.1.1:5000/x"},
        {"another host", location, Description("http://10.0.0.9/ctl"), std::nullopt},
        {"https", location, Description("https://192.168.1.1/ctl"), std::nullopt},
        {"a file URL", location, Description("file:///etc/passwd"), std::nullopt},
        {"not a gateway", location, Description("/ctl", "MediaServer"), std::nullopt},
        {"a location elsewhere", "http://10.0.0.9/rootDesc.xml", Description("/ctl"), std::nullopt},
        {"not XML", location, "<<<", std::nullopt},
    };
    for (const auto& c : cases) {
        UpnpGateway gateway;
        // The host that answered the search, without a port; both the location and the control URL
        // are held against it.
        gateway.RemoteHost = "192.168.1.1";
        EXPECT_EQ(UpnpDiscovery::ReadControlUrl(gateway, c.Location, c.Text), c.Expected) << c.Name;
    }
    // The blank after the URL is cut off, but its letters keep their case, as paths may depend on
    // it.
    EXPECT_EQ(UpnpDiscovery::ReadLocation(
                  "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://H/Desc.XML \r\n"),
              std::optional<std::string>("http://H/Desc.XML"));
    // An answer for another search target yields no location, although it has one.
    EXPECT_EQ(UpnpDiscovery::ReadLocation("HTTP/1.1 200 OK\r\nST: urn:x\r\nLocation: http://H/d.xml\r\n"),
              std::nullopt);
}

} // namespace
