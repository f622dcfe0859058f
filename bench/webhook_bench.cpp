// Webhook deliveries per second through the guarded client (dial-time address check, own name
// look-up, no proxy, redirects by hand) against a plain libcurl POST loop, both to the same
// loopback receiver (one request per connection) in the same run. The guarded side is measured
// as the dispatcher sends: the bare client, the client with a name to look up, and a first
// attempt (URL check plus send).
//
//   build-test/bench/dovretan_webhook_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "server/internal/alerting/webhook.h"
#include "server/internal/netsec/guarded_client.h"
#include "server/internal/netsec/loopback_server_for_test.h"
#include "server/internal/netsec/netsec.h"

namespace dovretan {
namespace {

using netsec::test_support::Answer;
using netsec::test_support::LoopbackServer;
using netsec::test_support::Seen;

const std::string kPayload =
    R"({"alertId":"65f0a1b2c3d4e5f601234567","collectorId":"c-1","collectorName":"edge-1",)"
    R"("currentValue":0.75,"firedAt":"2025-03-01T12:00:00Z","message":"critical: errorsPerSec )"
    R"(> 0.00 (current: 0.75) on edge-1","metric":"errorsPerSec","resolvedAt":null,)"
    R"("ruleName":"High errors","severity":"critical","status":"firing","text":":rotating_light: )"
    R"(*firing* \u2014 critical","threshold":0})";

LoopbackServer& Receiver() {
  static LoopbackServer server([](const Seen&) { return Answer(204); });
  return server;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The baseline: one libcurl handle, a POST per iteration with the JSON content type.
void BM_PlainCurlPost(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = Receiver().URL("/hooks/bench");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  for (auto _ : state) {
    curl_easy_reset(curl.get());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, kPayload.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(kPayload.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
    long status = 0;
    if (curl_easy_perform(curl.get()) != CURLE_OK) {
      state.SkipWithError("plain POST failed");
      break;
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    benchmark::DoNotOptimize(status);
  }
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainCurlPost)->UseRealTime();

// The guarded client on the same URL (state.range(0) == 1: the host given as the name
// "localhost", looked up on the guard's resolver pool for every request).
void BM_GuardedClient(benchmark::State& state) {
  netsec::Configure(true);  // the receiver is on loopback
  const std::string host = state.range(0) == 1 ? "localhost" : "127.0.0.1";
  const alerting::WebhookTarget target{.url = "http://" + host + ":" +
                                              std::to_string(Receiver().port()) + "/hooks/bench"};
  const netsec::GuardedClient client(std::chrono::seconds(10));
  for (auto _ : state) {
    if (alerting::SendWebhookOnce(client, target, kPayload)) {
      state.SkipWithError("guarded POST failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuardedClient)->Arg(0)->Arg(1)->UseRealTime();

// A dispatcher's first attempt: the URL check, then the send.
void BM_FirstAttempt(benchmark::State& state) {
  netsec::Configure(true);
  const alerting::WebhookTarget target{.url = Receiver().URL("/hooks/bench")};
  const netsec::GuardedClient client(std::chrono::seconds(10));
  for (auto _ : state) {
    netsec::ValidateOutboundURL(target.url);
    if (alerting::SendWebhookOnce(client, target, kPayload)) {
      state.SkipWithError("guarded POST failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstAttempt)->UseRealTime();

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
