// Peer lists as trackers and peer exchange deliver them: compact (6 bytes a
// peer) and bencoded lists of dictionaries and compact strings. Every peer
// that comes out has an address and a port of 16 bits (a compact entry may
// say port 0, as its 6 bytes allow; a dictionary's port is 1 to 65535); the
// compact ones write back to the bytes they came from.
#include "tests/fuzz/FuzzTarget.hpp"

#include "engine/bencoding/BEncodedList.hpp"
#include "engine/client/peers/Peer.hpp"

using namespace Kelvane;

HALVORN_FUZZ_TARGET(PeerList) {
    const auto compact = Client::Peer::DecodeCompact(data);
    FUZZ_CHECK(compact.size() == data.size() / 6);
    std::vector<std::uint8_t> written(compact.size() * 6);
    for (std::size_t i = 0; i < compact.size(); ++i)
        compact[i]->WriteCompact(written, static_cast<int>(i * 6));
    FUZZ_CHECK(std::equal(written.begin(), written.end(), data.begin()));

    std::shared_ptr<BEncoding::BEncodedList> list;
    try {
        list = BEncoding::BEncodedValue::Decode<BEncoding::BEncodedList>(data);
    } catch (const BEncoding::BEncodingException&) {
        return;
    }
    for (const auto& peer : Client::Peer::Decode(*list)) {
        FUZZ_CHECK(peer != nullptr);
        FUZZ_CHECK(peer->ConnectionUri.Port() >= 0 && peer->ConnectionUri.Port() <= 65535);
        (void)peer->ToString();
    }
}
