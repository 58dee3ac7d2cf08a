// Cost of one pick through a torrent's whole picker chain, which the engine
// loop pays for every block it requests: a swarm of peers with scattered
// pieces, three files of different priorities, blocks arriving at once so the
// chain stays in its steady state (a few pieces in progress, the rest new).
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/picking/EndGamePicker.hpp"
#include "engine/client/picking/EndGameSwitcher.hpp"
#include "engine/client/picking/IgnoringPicker.hpp"
#include "engine/client/picking/PriorityPicker.hpp"
#include "engine/client/picking/RandomisedPicker.hpp"
#include "engine/client/picking/RarestFirstPicker.hpp"
#include "engine/client/picking/StandardPicker.hpp"
#include "engine/common/BitField.hpp"
#include "engine/common/TorrentFile.hpp"
#include "platform/Uri.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Kelvane::Client;
using Kelvane::Common::BitField;
using Kelvane::Common::Priority;
using Kelvane::Common::TorrentFile;

namespace {

// Builds a fixed swarm once, outside the timed loop, then times one Step per iteration. A Step
// asks the chain for one block on behalf of the next peer in turn and at once reports that block
// as received. The own bitfield closes the circle: the chain is built around it, and Step marks
// completed pieces in it. An empty pick clears it and resets the chain, so the loop can run for as
// many iterations as the library asks.
constexpr int PieceLength = 256 * 1024;

struct Swarm {
    explicit Swarm(int pieces, int peerCount) : pieces(pieces) {
        // The cast comes before the multiplication because 40000 pieces of 262144 bytes make
        // 10,485,760,000, more than a 32-bit int holds. Taking off 1000 leaves the last piece
        // shorter than the others.
        const std::int64_t size = static_cast<std::int64_t>(pieces) * PieceLength - 1000;
        // With 1000 pieces the bounds are 0 to 250, 250 to 500 and 500 to 999, so neighbouring
        // files meet at a shared piece.
        files = {std::make_shared<TorrentFile>("a", 1, 0, pieces / 4),
                 std::make_shared<TorrentFile>("b", 1, pieces / 4, pieces / 2),
                 std::make_shared<TorrentFile>("c", 1, pieces / 2, pieces - 1)};
        files[0]->SetPriority(Priority::High);
        files[1]->SetPriority(Priority::DoNotDownload);
        own = std::make_shared<BitField>(pieces);
        unhashed = std::make_shared<BitField>(pieces);
        chain = std::make_shared<IgnoringPicker>(
            unhashed, std::make_shared<IgnoringPicker>(
                          own, std::make_shared<PriorityPicker>(std::make_shared<RarestFirstPicker>(
                                   std::make_shared<RandomisedPicker>(std::make_shared<EndGameSwitcher>(
                                       std::make_shared<StandardPicker>(PieceLength, size),
                                       std::make_shared<EndGamePicker>(PieceLength, size),
                                       PieceLength / Piece::BlockSize, std::weak_ptr<TorrentManager>()))))));
        chain->Initialise(own, files, {});

        // A fixed seed and the bare engine output, which the C++ standard defines exactly, give
        // the same swarm on every run. The remainder test leaves a peer with about three quarters
        // of the pieces.
        std::mt19937 random(7);
        for (int i = 0; i < peerCount; ++i) {
            auto peer = std::make_shared<Peer>(
                "", Kelvane::Platform::Uri::Parse("tcp://127.0.0." + std::to_string(i % 250 + 1) + ":6881"));
            auto id = std::make_shared<PeerId>(peer, nullptr);
            auto field = std::make_shared<BitField>(pieces);
            for (int p = 0; p < pieces; ++p)
                field->Set(p, random() % 4 != 0);
            id->SetBitField(field);
            id->SetIsChoking(false);
            peers.push_back(id);
        }
    }

    // One block requested and received; a finished torrent starts over.
    void Step(std::size_t turn) {
        // Peers take turns, so the swarm needs at least one: with 10 peers, turn 23 goes to index
        // 3.
        auto& peer = peers[turn % peers.size()];
        auto bundle = chain->PickPiece(peer, *peer->BitField(), peers, 1, 0, pieces);
        if (!bundle || bundle->Messages.empty()) {
            // The first empty answer leads here, whichever peer it came from, and the turn still
            // counts as an iteration.
            own->SetAll(false);
            chain->Reset();
            return;
        }
        auto request = std::static_pointer_cast<Messages::RequestMessage>(bundle->Messages.front());
        auto piece =
            chain->ValidatePiece(peer, request->PieceIndex, request->StartOffset, request->RequestLength);
        // A piece enters own only with its last block.
        if (piece && piece->AllBlocksReceived())
            own->Set(piece->Index(), true);
    }

    int pieces;
    std::vector<std::shared_ptr<TorrentFile>> files;
    std::shared_ptr<BitField> own;
    std::shared_ptr<BitField> unhashed;
    std::shared_ptr<PiecePicker> chain;
    std::vector<std::shared_ptr<PeerId>> peers;
};

void BM_PickerChainPickAndReceive(benchmark::State& state) {
    Swarm swarm(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::size_t turn = 0;
    for (auto _ : state)
        swarm.Step(turn++);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// Each pair is pieces, then peers.
BENCHMARK(BM_PickerChainPickAndReceive)->Args({1000, 10})->Args({10000, 50})->Args({40000, 150});

} // namespace
