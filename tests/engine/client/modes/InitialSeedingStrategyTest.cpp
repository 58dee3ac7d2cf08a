// Initial seeding's hand-out to one peer: a piece whose every block has been
// requested makes room for the next one at once (not at the next review), and
// a piece once handed to a peer is never handed to it again while its Have is
// on the way, so every piece goes to a lone leech exactly once, in order.
#include "tests/engine/client/support/ModeTestSupport.hpp"

#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/modes/InitialSeedingStrategy.hpp"

#include <gtest/gtest.h>

namespace Kelvane::Testing::Modes {
namespace {

using Client::InitialSeedingStrategy;

constexpr int PieceCount = 12;
constexpr int PieceLength = 32768; // two blocks

// A complete torrent of PieceCount pieces (the hashes are never checked here).
std::shared_ptr<Client::TorrentManager> CompleteManager() {
    const std::string pieces(static_cast<std::size_t>(PieceCount) * 20, 'h');
    const std::string text = "d4:infod6:lengthi" + std::to_string(PieceCount * PieceLength) +
                             "e4:name5:s.bin12:piece lengthi" + std::to_string(PieceLength) + "e6:pieces" +
                             std::to_string(pieces.size()) + ":" + pieces + "ee";
    auto torrent = Common::Torrent::Load(std::vector<std::uint8_t>(text.begin(), text.end()));
    auto settings = std::make_shared<Client::TorrentSettings>();
    settings->DhtEnabled.store(false);
    auto manager = Client::TorrentManager::Create(
        torrent, (std::filesystem::temp_directory_path() / "halvorn-superseed-tests").string(), settings);
    manager->Bitfield()->SetAll(true);
    return manager;
}

// The Have indices queued to the peer, in order; the queue is emptied.
std::vector<int> TakeHaves(const std::shared_ptr<PeerId>& id) {
    std::vector<int> haves;
    for (const auto& message : id->SendQueue)
        if (auto have = std::dynamic_pointer_cast<Client::Messages::HaveMessage>(message))
            haves.push_back(have->PieceIndex);
    id->SendQueue.clear();
    return haves;
}

TEST(InitialSeedingStrategyTest, ALoneLeechGetsEveryPieceOnceWithoutWaitingForAReview) {
    const auto manager = CompleteManager();
    auto peer = std::make_shared<Client::Peer>("", Platform::Uri::Parse("tcp://127.0.0.2:6000"));
    auto id = std::make_shared<PeerId>(peer, manager);
    id->Connection = std::make_shared<FakeConnection>();
    id->SetIsInterested(true);
    manager->Peers().ConnectedPeers.push_back(id);
    auto strategy = std::make_shared<InitialSeedingStrategy>(manager);

    std::vector<int> handed;
    OnLoop([&] {
        strategy->AddPeer(id);
        strategy->Review(); // unchoked, and the first four pieces
        EXPECT_FALSE(id->AmChoking());
        handed = TakeHaves(id);
    });
    ASSERT_EQ(handed, (std::vector<int>{0, 1, 2, 3}));

    // The peer asks for each piece it was offered, block by block; its Haves
    // come later. Each fully asked piece is replaced at once, by a new one.
    for (std::size_t next = 0; next < handed.size(); ++next) {
        const int index = handed[next];
        OnLoop([&] {
            strategy->OnBlockRequested(id, index);
            EXPECT_TRUE(TakeHaves(id).empty()) << "replaced before all its blocks were asked for";
            strategy->OnBlockRequested(id, index);
            for (const int more : TakeHaves(id))
                handed.push_back(more);
        });
        ASSERT_LE(strategy->AdvertisedPieces().size(), 4u);
    }
    std::vector<int> expected;
    for (int i = 0; i < PieceCount; ++i)
        expected.push_back(i);
    EXPECT_EQ(handed, expected);

    // Nothing is left to hand out, at a review either.
    OnLoop([&] {
        strategy->Review();
        EXPECT_TRUE(TakeHaves(id).empty());
    });
}

} // namespace
} // namespace Kelvane::Testing::Modes
