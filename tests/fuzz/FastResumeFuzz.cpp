// Fast-resume records as read back from disk, where anything may have
// happened to them. A record that reads encodes to a record that reads the
// same; read for a torrent of a given piece count, it claims exactly that many.
#include "tests/fuzz/FuzzTarget.hpp"

#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/common/FastResume.hpp"

using namespace Kelvane::BEncoding;
using namespace Kelvane::Common;

HALVORN_FUZZ_TARGET(FastResume) {
    std::shared_ptr<BEncodedDictionary> dictionary;
    try {
        dictionary = BEncodedValue::Decode<BEncodedDictionary>(data);
    } catch (const BEncodingException&) {
        return;
    }
    try {
        const FastResume record(*dictionary);
        const FastResume again(record.Encode());
        FUZZ_CHECK(again.InfoHash() == record.InfoHash());
        FUZZ_CHECK(again.Bitfield() == record.Bitfield());
        FUZZ_CHECK(record.Bitfield().TrueCount() <= record.Bitfield().Length());
    } catch (const Kelvane::Platform::Exception&) {
    }
    // Read for a torrent of pieceCount pieces, from the input's first bytes.
    const int pieceCount = data.empty() ? 0 : data[data.size() - 1] * 7;
    try {
        const FastResume record(*dictionary, pieceCount);
        FUZZ_CHECK(record.Bitfield().Length() == pieceCount);
    } catch (const Kelvane::Platform::Exception&) {
    }
}
