/*
 * Runs an SSDP search and turns the answers into one gateway. Start posts Begin to the strand;
 * Begin sends the request, then arms the timer and the receive loop; OnAnswer passes a datagram's
 * location through GetControlUrlAsync to ReadControlUrl, and the outcome is posted back to the
 * strand. Answers are followed up side by side, and they compete with the timer to set result_,
 * the winner closing the search. Pending handlers keep the Search alive through shared pointers.
 */
#include "nat/UpnpDiscovery.hpp"

#include "nat/XmlSearch.hpp"
#include "platform/Exceptions.hpp"
#include "platform/HttpService.hpp"
#include "platform/IoPool.hpp"
#include "platform/LogFailure.hpp"
#include "platform/Uri.hpp"

#include <asio/bind_executor.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace Kelvane::NAT {

namespace {

constexpr const char* DeviceNamespace = "urn:schemas-upnp-org:device-1-0";
constexpr const char* WanIpConnection = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Drops the prefix: "d:device" gives "device", and a name without a colon is returned whole. The
// view points into the parsed document and must not outlive it.
std::string_view LocalName(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace the element's prefix (or the default) is bound to.
std::string_view NamespaceOf(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    const std::string attribute = colon == std::string_view::npos
                                      ? std::string("xmlns")
                                      : "xmlns:" + std::string(name.substr(0, colon));
    // Climbs from the element itself, so the nearest declaration wins, as XML scoping requires.
    // For "d:device" it looks for "xmlns:d", for "device" plain "xmlns". An undeclared prefix
    // gives an empty view, which cannot equal DeviceNamespace.
    for (auto at = node; at; at = at.parent())
        if (const auto declared = at.attribute(attribute.c_str()))
            return declared.value();
    return {};
}

bool Is(const pugi::xml_node& node, std::string_view localName) {
    return node.type() == pugi::node_element && LocalName(node) == localName &&
           NamespaceOf(node) == DeviceNamespace;
}

// Looks at direct children, so a nested device's elements are not taken for this node's. A miss
// gives a null node, whose text pugixml reads as an empty string, so callers can chain on it.
pugi::xml_node Child(const pugi::xml_node& node, std::string_view localName) {
    for (auto child : node.children())
        if (Is(child, localName))
            return child;
    return {};
}

std::string Trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

// Changes bytes one for one, so a position found in the lowered copy also holds in the original;
// ReadLocation depends on this.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// One search: its socket, its wait and the first gateway found.
class Search : public std::enable_shared_from_this<Search> {
public:
    explicit Search(const UpnpDiscovery::Options& options)
        : options_(options), strand_(Platform::IoPool::Instance().Context()),
          socket_(Platform::IoPool::Instance().Context()), timer_(Platform::IoPool::Instance().Context()) {}

    Platform::Task<UpnpGateway> Start() {
        // Posting puts the socket work on the strand from its first step. shared_from_this needs a
        // shared_ptr to own the Search already, so it must be created with make_shared or the
        // like.
        asio::post(strand_, [self = shared_from_this()] { self->Begin(); });
        return result_.GetTask();
    }

private:
    void Begin() {
        try {
            // Port 0 lets the system pick a free port. Gateways answer to the sender's address and
            // port, so this one socket must both send and receive.
            const auto local = Platform::IPEndPoint(options_.LocalAddress, 0).ToUdpEndpoint();
            socket_.open(local.protocol());
            socket_.bind(local);
            const auto target = options_.SearchTarget.ToUdpEndpoint();
            const std::string_view request = UpnpDiscovery::SearchRequest;
            // UDP may lose a datagram, hence the repeats. A gateway may therefore answer several
            // times, and each usable answer starts its own fetch.
            for (int i = 0; i < 3; ++i)
                socket_.send_to(asio::buffer(request.data(), request.size()), target);
        } catch (...) {
            Fail(std::current_exception());
            return;
        }
        // The wait covers the description fetch too: with the default 3000 ms, an answer arriving
        // at 2500 ms has 500 ms left, whatever the request's own 5000 ms limit allows.
        timer_.expires_after(options_.Wait);
        timer_.async_wait(
            asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& error) {
                if (!error)
                    self->Fail(std::make_exception_ptr(Platform::TimeoutException()));
            }));
        Receive();
    }

    void Receive() {
        // One receive is outstanding at a time, because buffer_ and sender_ are reused; both are
        // copied out before the next receive starts.
        socket_.async_receive_from(
            asio::buffer(buffer_), sender_,
            asio::bind_executor(
                strand_, [self = shared_from_this()](const asio::error_code& error, std::size_t size) {
                    // A receive that completed just before Close is still queued with no abort
                    // error, so the socket's state is checked as well. Returning here ends the
                    // loop and drops its hold on the Search.
                    if (error == asio::error::operation_aborted || !self->socket_.is_open())
                        return;
                    if (!error)
                        self->OnAnswer(std::string(reinterpret_cast<const char*>(self->buffer_.data()), size),
                                       self->sender_.address().to_string());
                    self->Receive();
                }));
    }

    void OnAnswer(const std::string& text, const std::string& host) {
        const auto location = UpnpDiscovery::ReadLocation(text);
        if (!location)
            return;
        // A separate gateway per answer keeps parallel fetches from writing into each other.
        // RemoteHost is the datagram's sender, and it must be set before the fetch because the URL
        // checks compare against it.
        auto gateway = std::make_shared<UpnpGateway>();
        gateway->RemoteHost = host;
        gateway->Location = *location;
        auto self = shared_from_this();
        UpnpDiscovery::GetControlUrlAsync(gateway, *location)
            .OnCompleted([self, gateway](const Platform::Task<std::optional<std::string>>& done) {
                // A description that cannot be fetched or read only costs that answer.
                if (done.IsFaulted() || !done.Get() || done.Get()->empty())
                    return;
                gateway->ControlUrl = *done.Get();
                // The fetch may complete outside the strand, while result_ and the socket belong
                // to the strand's handlers. ControlUrl is filled in first, since the gateway is
                // handed over whole.
                asio::post(self->strand_, [self, gateway] {
                    if (self->result_.TrySetResult(*gateway))
                        self->Close();
                });
            });
    }

    void Fail(std::exception_ptr failure) {
        if (result_.TrySetException(std::move(failure)))
            Close();
    }

    // Cancelling makes the pending handlers run with an error and release the Search. The
    // error_code overload keeps a failing close from throwing inside a handler.
    void Close() {
        asio::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

    UpnpDiscovery::Options options_;
    asio::io_context::strand strand_;
    asio::ip::udp::socket socket_;
    asio::steady_timer timer_;
    std::array<std::uint8_t, 4096> buffer_{};
    asio::ip::udp::endpoint sender_;
    Platform::TaskCompletionSource<UpnpGateway> result_;
};

} // namespace

Platform::Task<UpnpGateway> UpnpDiscovery::DiscoverGatewayAsync() {
    return DiscoverGatewayAsync(Options{});
}

Platform::Task<UpnpGateway> UpnpDiscovery::DiscoverGatewayAsync(const Options& options) {
    // Its first use initialises libcurl and OpenSSL: here, on the caller's
    // thread, rather than inside an answer's handler on the I/O pool, whose
    // threads keep what OpenSSL gives them past the process's leak check.
    Platform::HttpService::Shared();
    return std::make_shared<Search>(options)->Start();
}

std::optional<std::string> UpnpDiscovery::ReadLocation(const std::string& answer) {
    if (answer.find("upnp:rootdevice") == std::string::npos)
        return std::nullopt;
    const auto at = Lower(answer).find("location:");
    if (at == std::string::npos)
        return std::nullopt;
    const auto start = at + 9;
    const auto end = answer.find('\r', start);
    auto location = Trimmed(
        std::string_view(answer).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (location.empty())
        return std::nullopt;
    return location;
}

std::optional<std::string> UpnpDiscovery::GetBaseUrl(const std::string& url, const std::string& path,
                                                     const std::string& host) {
    try {
        const auto base = Platform::Uri::Parse(url);
        const auto resolved = base.Resolve(path);
        if (resolved.Scheme() != "http" || resolved.Host() != host)
            return std::nullopt;
        return resolved.ToString();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> UpnpDiscovery::ReadControlUrl(UpnpGateway& gateway, const std::string& location,
                                                         const std::string& description) {
    // The location itself must be the answering host's own.
    if (!GetBaseUrl(location, location, gateway.RemoteHost))
        return std::nullopt;
    pugi::xml_document document;
    if (!document.load_buffer(description.data(), description.size()))
        return std::nullopt;
    // The first deviceType in document order decides, and later ones are not tried. Matching on
    // part of the text accepts any version suffix.
    const auto deviceType = FindFirstElement(document, [](const pugi::xml_node& node) {
        return Is(node, "deviceType") && Is(node.parent(), "device");
    });
    if (!deviceType ||
        std::string_view(deviceType.text().get()).find("InternetGatewayDevice") == std::string_view::npos)
        return std::nullopt;
    const auto service = FindFirstElement(document, [](const pugi::xml_node& node) {
        return Is(node, "service") && Trimmed(Child(node, "serviceType").text().get()) == WanIpConnection;
    });
    if (!service)
        return std::nullopt;
    const auto control = Child(service, "controlURL");
    if (!control)
        return std::nullopt;
    auto controlUrl = GetBaseUrl(location, Trimmed(control.text().get()), gateway.RemoteHost);
    if (!controlUrl)
        return std::nullopt;
    // The event URL is optional: a missing one leaves EventSubUrl untouched, a refused one empties
    // it, and the control URL is returned in both cases.
    if (const auto event = Child(service, "eventSubURL"))
        gateway.EventSubUrl =
            GetBaseUrl(location, Trimmed(event.text().get()), gateway.RemoteHost).value_or("");
    return controlUrl;
}

Platform::Task<std::optional<std::string>>
UpnpDiscovery::GetControlUrlAsync(std::shared_ptr<UpnpGateway> gateway, std::string location) {
    Platform::TaskCompletionSource<std::optional<std::string>> result;
    if (!gateway || !GetBaseUrl(location, location, gateway->RemoteHost)) {
        result.TrySetResult(std::nullopt);
        return result.GetTask();
    }
    Platform::HttpRequest request;
    request.Url = location;
    request.MaxBodyBytes = MaxDescriptionBytes;
    request.MaxRedirects = 0; // a redirect could lead off the gateway
    request.ConnectTimeout = std::chrono::milliseconds(3000);
    request.TotalTimeout = std::chrono::milliseconds(5000);
    // The handler shares ownership of the gateway because ReadControlUrl writes EventSubUrl into
    // it after this function has returned.
    Platform::HttpService::Shared().Begin(
        std::move(request), [result, gateway, location](Platform::HttpResponse response) {
            try {
                if (!response.Completed() || response.Status != 200)
                    result.TrySetResult(std::nullopt);
                else
                    result.TrySetResult(ReadControlUrl(*gateway, location, response.BodyText()));
            } catch (...) {
                result.TrySetException(std::current_exception());
            }
        });
    return result.GetTask();
}

} // namespace Kelvane::NAT
