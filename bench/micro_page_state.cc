// Micro-benchmarks of the page state: a DOM.setChildNodes with N nodes
// (decoded from its message and applied), and a DOM.getDocument reply of N
// nodes applied through DOM.documentUpdated. Both should be linear in N.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/connection/message_codec.h"
#include "browser/contract/events.h"
#include "browser/page_state/page_state.h"

namespace {

using nlohmann::json;
using browser::page_state::PageState;

constexpr char kFrame[] = "F00D";

json element(std::int64_t id) {
  return json{{"nodeId", id},        {"backendNodeId", id},  {"nodeType", 1},
              {"nodeName", "DIV"},   {"localName", "div"},   {"nodeValue", ""},
              {"childNodeCount", 0}, {"attributes", json::array({"class", "row"})}};
}

// A document whose body holds `n` elements, ids 4 .. n+3, in rows of 10.
json document_reply(std::int64_t n) {
  json body = element(3);
  body["children"] = json::array();
  std::int64_t id = 4;
  while (id < n + 4) {
    json row = element(id++);
    row["children"] = json::array();
    for (int k = 0; k < 9 && id < n + 4; ++k) row["children"].push_back(element(id++));
    body["children"].push_back(std::move(row));
  }
  json html = element(2);
  html["children"] = json::array({std::move(body)});
  json root = element(1);
  root["nodeType"] = 9;
  root["children"] = json::array({std::move(html)});
  return json{{"root", std::move(root)}};
}

browser::contract::Event event_of(const std::string& wire) {
  auto message = browser::connection::decode_message(wire);
  auto event = browser::contract::decode_event(*message);
  return std::move(*event);
}

// A page state whose top frame holds the document of `reply` (its body is
// node 3).
std::unique_ptr<PageState> state_with(const json& reply) {
  auto state = std::make_unique<PageState>(kFrame, [&reply]() -> core::Result<json> { return reply; });
  state->apply(event_of(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F00D","loaderId":"L","url":"http://x/","securityOrigin":"http://x","mimeType":"text/html"},"type":"Navigation"}})"));
  state->apply(event_of(R"({"method":"DOM.documentUpdated","params":{}})"));
  return state;
}

void BM_ApplySetChildNodes(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const json empty = document_reply(0);
  json nodes = json::array();
  for (std::int64_t i = 0; i < n; ++i) nodes.push_back(element(1000 + i));
  const std::string wire =
      json{{"method", "DOM.setChildNodes"}, {"params", {{"parentId", 3}, {"nodes", nodes}}}}.dump();
  for (auto _ : state) {
    state.PauseTiming();
    auto page = state_with(empty);
    state.ResumeTiming();
    // From the bytes of the message, as the page session gets it.
    page->apply(event_of(wire));
    state.PauseTiming();
    if (page->frame(kFrame)->node_count() != static_cast<std::size_t>(n) + 3) {
      state.SkipWithError("nodes not applied");
    }
    page.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ApplySetChildNodes)->RangeMultiplier(4)->Range(160, 10240)->Arg(10000)->Complexity(benchmark::oN);

void BM_ApplyGetDocument(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  // The reply as the page session hands it over: decoded from its bytes.
  const std::string wire = json{{"id", 9}, {"result", document_reply(n)}}.dump();
  for (auto _ : state) {
    state.PauseTiming();
    const auto documentUpdated = event_of(R"({"method":"DOM.documentUpdated","params":{}})");
    auto fetching = std::make_unique<PageState>(kFrame, [&wire]() -> core::Result<json> {
      auto message = browser::connection::decode_message(wire);
      return std::move(*message->result);
    });
    fetching->apply(event_of(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F00D","loaderId":"L","url":"http://x/","securityOrigin":"http://x","mimeType":"text/html"},"type":"Navigation"}})"));
    state.ResumeTiming();
    fetching->apply(documentUpdated);
    state.PauseTiming();
    if (fetching->frame(kFrame)->node_count() != static_cast<std::size_t>(n) + 3) {
      state.SkipWithError("document not applied");
    }
    fetching.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ApplyGetDocument)->RangeMultiplier(4)->Range(160, 10240)->Arg(10000)->Complexity(benchmark::oN);

}  // namespace
