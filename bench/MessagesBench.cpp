// Framing cost of the peer wire's steady state: one piece message per 16 KiB
// block each way, and the requests that ask for them. Decoding goes through
// the registry exactly as a received frame does.
#include "engine/client/ClientEngine.hpp"
#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/PieceMessage.hpp"
#include "engine/client/messages/RequestMessage.hpp"
#include "engine/client/runtime/BufferManager.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace Kelvane::Client::Messages;

namespace {

// Times turning peer messages into flat frames and back. Messages, frames and output buffers are
// made before the timed loops, so encoding writes into the same buffer each time and decoding
// rereads the same bytes. Piece benchmarks report bytes of block data, the small-message ones
// report messages.
constexpr int Block = 16384;

// The frame is sized from ByteLength before Encode writes at offset 0, so the two must agree on
// the message's length.
std::vector<std::uint8_t> Frame(const PeerMessage& message) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(message.ByteLength()));
    message.Encode(frame, 0);
    return frame;
}

PieceMessage FilledPiece() {
    PieceMessage piece(12, 32768, Block);
    // The block needs a buffer before it can be filled; the pattern then gives Encode a full block
    // to write.
    piece.Data = Kelvane::Client::ClientEngine::BufferManager()->GetBuffer(Block);
    for (int i = 0; i < Block; ++i)
        piece.Data.Data()[i] = static_cast<std::uint8_t>(i * 31);
    return piece;
}

void BM_EncodePiece(benchmark::State& state) {
    const PieceMessage piece = FilledPiece();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(piece.ByteLength()));
    for (auto _ : state)
        benchmark::DoNotOptimize(piece.Encode(buffer, 0));
    // Counts the 16384 data bytes only, not the 13 bytes of framing and header before them.
    state.SetBytesProcessed(state.iterations() * Block);
}
BENCHMARK(BM_EncodePiece);

void BM_DecodePiece(benchmark::State& state) {
    const std::vector<std::uint8_t> frame = Frame(FilledPiece());
    for (auto _ : state)
        benchmark::DoNotOptimize(
            PeerMessage::DecodeMessage(frame, 0, static_cast<int>(frame.size()), nullptr));
    state.SetBytesProcessed(state.iterations() * Block);
}
BENCHMARK(BM_DecodePiece);

void BM_EncodeRequest(benchmark::State& state) {
    const RequestMessage request(12, 32768, Block);
    // A request takes 17 bytes: a 4-byte length, a 1-byte id and three 4-byte integers.
    std::vector<std::uint8_t> buffer(17);
    for (auto _ : state)
        benchmark::DoNotOptimize(request.Encode(buffer, 0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRequest);

void BM_DecodeSmallFrames(benchmark::State& state) {
    const std::vector<std::uint8_t> request = Frame(RequestMessage(12, 32768, Block));
    const std::vector<std::uint8_t> have = Frame(HaveMessage(77));
    for (auto _ : state) {
        benchmark::DoNotOptimize(PeerMessage::DecodeMessage(request, 0, 17, nullptr));
        // A have frame is 9 bytes: length, id and one 4-byte piece index.
        benchmark::DoNotOptimize(PeerMessage::DecodeMessage(have, 0, 9, nullptr));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_DecodeSmallFrames);

} // namespace
