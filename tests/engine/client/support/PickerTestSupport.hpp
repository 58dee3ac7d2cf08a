// Small pieces the picker tests share: peers without a connection or a
// torrent, files over a piece range, a picker that records what reaches it,
// and readers of the requests a picker returns.
#pragma once

#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/picking/PiecePicker.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Uri.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Kelvane::Testing {

using Client::PeerId;
using Client::PiecePicker;
using Common::BitField;

// A peer with the pieces listed (all when none are), unchoking us unless told otherwise.
inline std::shared_ptr<PeerId> MakePeer(int pieceCount, std::vector<int> pieces = {}, bool choking = false) {
    static int port = 10000;
    auto peer =
        std::make_shared<Client::Peer>("", Platform::Uri::Parse("tcp://127.0.0.1:" + std::to_string(++port)));
    auto id = std::make_shared<PeerId>(peer, nullptr);
    auto field = std::make_shared<BitField>(pieceCount);
    if (pieces.empty())
        field->SetAll(true);
    for (int index : pieces)
        field->Set(index, true);
    id->SetBitField(field);
    id->SetIsChoking(choking);
    return id;
}

inline BitField Field(int length, std::vector<int> pieces) {
    BitField field(length);
    for (int index : pieces)
        field.Set(index, true);
    return field;
}

inline BitField AllOf(int length) {
    BitField field(length);
    field.SetAll(true);
    return field;
}

inline std::vector<int> Indices(const BitField& field) {
    std::vector<int> result;
    for (int i = 0; i < field.Length(); ++i)
        if (field.Get(i))
            result.push_back(i);
    return result;
}

inline std::shared_ptr<Common::TorrentFile> MakeFile(int first, int last,
                                                     Common::Priority priority = Common::Priority::Normal) {
    auto file = std::make_shared<Common::TorrentFile>("file" + std::to_string(first), 1, first, last);
    file->SetPriority(priority);
    return file;
}

// The requests of a bundle, in order.
inline std::vector<std::shared_ptr<Client::Messages::RequestMessage>>
Requests(const std::shared_ptr<Client::Messages::MessageBundle>& bundle) {
    std::vector<std::shared_ptr<Client::Messages::RequestMessage>> result;
    if (bundle)
        for (const auto& message : bundle->Messages)
            if (auto request = std::dynamic_pointer_cast<Client::Messages::RequestMessage>(message))
                result.push_back(request);
    return result;
}

// A single-request bundle's request, or null.
inline std::shared_ptr<Client::Messages::RequestMessage>
OnlyRequest(const std::shared_ptr<Client::Messages::MessageBundle>& bundle) {
    auto requests = Requests(bundle);
    return requests.size() == 1 ? requests.front() : nullptr;
}

// Stands at the bottom of a chain: records every pick that reaches it and
// answers through Answer (nothing by default).
class RecordingPicker : public PiecePicker {
public:
    struct Call {
        BitField Candidates;
        int Count;
        int Start;
        int End;
    };

    RecordingPicker() : PiecePicker(nullptr) {}

    std::function<bool(const Call&)> Answer = [](const Call&) { return false; };
    std::vector<Call> Calls;
    std::vector<BitField> InterestAsked;
    bool Interesting = true;
    int Initialised = 0;

    void Initialise(std::shared_ptr<BitField>, FileList,
                    std::vector<std::shared_ptr<Client::Piece>>) override {
        ++Initialised;
    }
    bool IsInteresting(const BitField& bitfield) override {
        InterestAsked.push_back(bitfield);
        return Interesting;
    }
    std::shared_ptr<Client::Messages::MessageBundle> PickPiece(const std::shared_ptr<PeerId>&,
                                                               const BitField& candidates, PeerList,
                                                               int count, int start, int end) override {
        Calls.push_back(Call{candidates, count, start, end});
        if (!Answer(Calls.back()))
            return nullptr;
        return std::make_shared<Client::Messages::MessageBundle>();
    }
};

} // namespace Kelvane::Testing
