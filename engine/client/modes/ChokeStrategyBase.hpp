// What the choke strategies other than the standard review share: choking and
// unchoking one peer, with the torrent's count of unchoked peers kept right.
// Engine loop only.
#pragma once

#include "engine/client/modes/IChokeStrategy.hpp"

#include <memory>

namespace Kelvane::Client {

class PeerId;
class TorrentManager;

class ChokeStrategyBase : public IChokeStrategy {
public:
    // AmChoking, one fewer peer uploaded to, a ChokeMessage queued.
    virtual void Choke(const std::shared_ptr<PeerId>& id);
    // The reverse, and LastUnchoked := now.
    void Unchoke(const std::shared_ptr<PeerId>& id);

protected:
    explicit ChokeStrategyBase(std::weak_ptr<TorrentManager> manager) : manager_(std::move(manager)) {}
    std::weak_ptr<TorrentManager> manager_;
};

} // namespace Kelvane::Client
