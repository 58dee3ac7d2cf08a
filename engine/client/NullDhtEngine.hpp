// The DHT of an engine without one: it does nothing, is never ready, finds no
// peers and never raises its events.
#pragma once

#include "engine/client/IDhtEngine.hpp"

namespace Kelvane::Client {

class NullDhtEngine final : public IDhtEngine {
public:
    int NodeCount() const override { return 0; }
    Platform::Event<const PeersFoundEventArgs&>& PeersFound() override { return peersFound_; }
    void Add(const BEncoding::BEncodedList&) override {}
    void Announce(const Common::InfoHash&, int) override {}
    void GetPeers(const Common::InfoHash&) override {}
    void Start(const std::optional<std::vector<std::uint8_t>>&) override {}
    DhtState State() const override { return DhtState::NotReady; }
    Platform::Event<>& StateChanged() override { return stateChanged_; }
    void Stop() override {}
    void Dispose() override {}

private:
    Platform::Event<const PeersFoundEventArgs&> peersFound_;
    Platform::Event<> stateChanged_;
};

} // namespace Kelvane::Client
