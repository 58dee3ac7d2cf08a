// Local peer discovery's datagrams as any host on the local network may send
// them: a text is an announce or nothing, never an exception. An announce has
// a port of 1 to 65535 and at least one hash, and what Format writes for it
// (with its first hash and cookie) reads back the same.
#include "tests/fuzz/FuzzTarget.hpp"

#include "nat/LocalPeerAnnounce.hpp"

using namespace Kelvane;
using NAT::LocalPeerAnnounce;

HALVORN_FUZZ_TARGET(LocalPeerAnnounce) {
    const auto announce =
        LocalPeerAnnounce::Parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!announce)
        return;
    FUZZ_CHECK(announce->Port >= 1 && announce->Port <= 65535);
    FUZZ_CHECK(!announce->InfoHashes.empty());
    FUZZ_CHECK(announce->Cookie.find('\n') == std::string::npos);

    const auto text =
        LocalPeerAnnounce::Format(announce->Port, announce->InfoHashes.front(), announce->Cookie);
    const auto again = LocalPeerAnnounce::Parse(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->Port == announce->Port);
    FUZZ_CHECK(again->InfoHashes.size() == 1 && again->InfoHashes.front() == announce->InfoHashes.front());
    FUZZ_CHECK(again->Cookie == announce->Cookie);
}
