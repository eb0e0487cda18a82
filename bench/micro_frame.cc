// Micro-benchmarks of the wire: frame encoding, reading a message off a
// stream (frames and JSON), and the JSON decoding alone, at the sizes the
// browser sends: a small reply (200 B), a document of a real page (70 KB)
// and a large one (4 MB). Each should scale linearly with the size.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "browser/connection/frame.h"
#include "browser/connection/memory_stream.h"
#include "browser/connection/message_codec.h"
#include "browser/connection/websocket_connection.h"

namespace {

using namespace browser::connection;

// A reply of about `size` bytes whose result holds one long string and an
// array of small objects, as DOM replies do.
std::string reply_text(std::size_t size) {
  std::string text = R"({"id":7,"sessionId":"8A5F0C2D","result":{"nodes":[)";
  int i = 0;
  while (text.size() + 64 < size) {
    if (i > 0) text += ',';
    text += R"({"nodeId":)" + std::to_string(++i) + R"(,"nodeName":"DIV","x":"abcdef"})";
  }
  text += "]}}";
  return text;
}

// An unmasked server frame (FIN, text) around `payload`.
std::string server_frame(const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>(0x81));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  return out + payload;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(200)->Arg(70 * 1024)->Arg(4 * 1024 * 1024)->Complexity(benchmark::oN);
}

void BM_EncodeFrame(benchmark::State& state) {
  const std::string payload = reply_text(static_cast<std::size_t>(state.range(0)));
  const MaskKey key{1, 2, 3, 4};
  for (auto _ : state) benchmark::DoNotOptimize(encode_frame(opcode::kText, payload, key));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EncodeFrame)->Apply(sizes);

// A whole message off the stream: header, payload in read steps, JSON.
void BM_ReadMessage(benchmark::State& state) {
  const std::string payload = reply_text(static_cast<std::size_t>(state.range(0)));
  const std::string wire = server_frame(payload);
  for (auto _ : state) {
    state.PauseTiming();
    WebSocketConnection conn(std::make_unique<MemoryStream>(wire, 64 * 1024), "");
    state.ResumeTiming();
    auto message = conn.read_message();
    if (!message || !*message) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadMessage)->Apply(sizes);

void BM_DecodeMessage(benchmark::State& state) {
  const std::string payload = reply_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto message = decode_message(payload);
    if (!message) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeMessage)->Apply(sizes);

}  // namespace
