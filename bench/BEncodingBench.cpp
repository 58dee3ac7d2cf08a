// Decode and encode speed of the two shapes that dominate bencoded input: a
// .torrent with a long "pieces" string and many files, and a tracker response
// with a long list of small peer dictionaries; and one dictionary of a full
// 64 KiB extension frame of small keys, in order and in descending order (the
// worst case a peer can send: every key arrives below the ones before it).
#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace Kelvane::BEncoding;

namespace {

std::string Str(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

// 20000 pieces of 256 KiB over 200 files.
std::vector<uint8_t> MakeTorrent() {
    std::string pieces(20000 * 20, '\0');
    for (size_t i = 0; i < pieces.size(); ++i)
        pieces[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string files = "l";
    for (int i = 0; i < 200; ++i)
        files += "d6:lengthi" + std::to_string(26214400 + i) + "e4:pathl" +
                 Str("folder" + std::to_string(i % 7)) + Str("file number " + std::to_string(i) + ".bin") +
                 "ee";
    files += "e";
    const std::string text = "d8:announce" + Str("http://tracker.example.org:6969/announce") +
                             "13:announce-listll" + Str("http://tracker.example.org:6969/announce") + "el" +
                             Str("udp://tracker.example.net:1337") + "ee7:comment" + Str("generated") +
                             "10:created by" + Str("bench") + "13:creation datei1700000000e4:infod5:files" +
                             files + "4:name" + Str("benchmark torrent") + "12:piece lengthi262144e6:pieces" +
                             Str(pieces) + "ee";
    return {text.begin(), text.end()};
}

// 2000 peers, as a tracker answers without "compact".
std::vector<uint8_t> MakePeers() {
    std::string text = "d8:intervali1800e5:peersl";
    for (int i = 0; i < 2000; ++i) {
        std::string id = "-KV0600-" + std::to_string(100000000000LL + i);
        text += "d2:ip" + Str("10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".7") +
                "7:peer id" + Str(id) + "4:porti" + std::to_string(6881 + i % 100) + "ee";
    }
    text += "ee";
    return {text.begin(), text.end()};
}

// One 64 KiB extension frame of 10,922 two-byte keys with empty values.
std::vector<uint8_t> MakeFrameOfKeys(bool descending) {
    constexpr int Keys = 10922;
    std::string text = "d";
    for (int i = 0; i < Keys; ++i) {
        const int k = descending ? Keys - 1 - i : i;
        text += "2:";
        text += static_cast<char>(k >> 8);
        text += static_cast<char>(k & 0xff);
        text += "0:";
    }
    text += "e";
    return {text.begin(), text.end()};
}

void Decode(benchmark::State& state, const std::vector<uint8_t>& data) {
    for (auto _ : state) {
        auto value = BEncodedValue::Decode(data);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void Encode(benchmark::State& state, const std::vector<uint8_t>& data) {
    const auto value = BEncodedValue::Decode(data);
    for (auto _ : state) {
        auto bytes = value->Encode();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_DecodeTorrent(benchmark::State& state) {
    Decode(state, MakeTorrent());
}
void BM_EncodeTorrent(benchmark::State& state) {
    Encode(state, MakeTorrent());
}
void BM_DecodeTrackerPeers(benchmark::State& state) {
    Decode(state, MakePeers());
}
void BM_EncodeTrackerPeers(benchmark::State& state) {
    Encode(state, MakePeers());
}

void BM_DecodeFrameOfOrderedKeys(benchmark::State& state) {
    Decode(state, MakeFrameOfKeys(false));
}
void BM_DecodeFrameOfDescendingKeys(benchmark::State& state) {
    Decode(state, MakeFrameOfKeys(true));
}

void BM_InfoBytesOfTorrent(benchmark::State& state) {
    const auto data = MakeTorrent();
    for (auto _ : state) {
        std::span<const uint8_t> info;
        auto value = BEncodedDictionary::DecodeWithRawValue(data, "info", info);
        benchmark::DoNotOptimize(info.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

} // namespace

BENCHMARK(BM_DecodeTorrent);
BENCHMARK(BM_EncodeTorrent);
BENCHMARK(BM_DecodeTrackerPeers);
BENCHMARK(BM_EncodeTrackerPeers);
BENCHMARK(BM_DecodeFrameOfOrderedKeys);
BENCHMARK(BM_DecodeFrameOfDescendingKeys);
BENCHMARK(BM_InfoBytesOfTorrent);
