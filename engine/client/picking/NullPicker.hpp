// The picker of a torrent that has no chain yet (a manager made from a magnet
// link, before its metadata arrives): it picks nothing, accepts no block and
// finds nothing interesting, so no request goes out and no data is taken.
#pragma once

#include "engine/client/picking/PiecePicker.hpp"

namespace Kelvane::Client {

class NullPicker : public PiecePicker {
public:
    NullPicker() : PiecePicker(nullptr) {}

    void CancelRequest(const std::shared_ptr<PeerId>&, int, int, int) override {}
    void CancelRequests(const std::shared_ptr<PeerId>&) override {}
    void CancelTimedOutRequests() override {}
    std::shared_ptr<Messages::RequestMessage>
    ContinueExistingRequest(const std::shared_ptr<PeerId>&) override {
        return nullptr;
    }
    std::vector<std::shared_ptr<Piece>> ExportActiveRequests() override { return {}; }
    void Initialise(std::shared_ptr<Common::BitField>, FileList,
                    std::vector<std::shared_ptr<Piece>>) override {}
    bool IsInteresting(const Common::BitField&) override { return false; }
    std::shared_ptr<Messages::MessageBundle>
    PickPiece(const std::shared_ptr<PeerId>&, const Common::BitField&, PeerList, int, int, int) override {
        return nullptr;
    }
    void Reset() override {}
    std::shared_ptr<Piece> ValidatePiece(const std::shared_ptr<PeerId>&, int, int, int) override {
        return nullptr;
    }
};

} // namespace Kelvane::Client
