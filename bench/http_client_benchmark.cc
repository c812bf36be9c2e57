// CPU time of one HTTPS request on a fresh connection (resolution, connect, full TLS
// handshake, one small response) against a loopback server: with the process's shared root
// store, and with the roots loaded anew for the request as a client without sharing would.
// The server runs on other threads, so the per-thread CPU time that the benchmark reports
// is the client's.
#include "platform/http_client.h"
#include "testing/http_test_server.h"
#include "testing/loopback_env.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace corvane::platform {
namespace {

using testing::TestCertificates;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;

struct Fixture {
  TestCertificates certs;
  std::unique_ptr<TestHttpServer> server;
  HttpRequest request;

  static Fixture& Get() {
    static Fixture* f = [] {
      for (const char* v : testing::LoopbackEnv::kProxyVariables) {
        unsetenv(v);
      }
      auto* f = new Fixture();
      f->certs = *TestCertificates::Create();
      f->server = std::move(*TestHttpServer::Start(
          [](const TestRequest&) {
            TestResponse r;
            r.status = 204;
            return r;
          },
          &f->certs));
      f->request = *NewHttpRequest("GET", f->server->Url("/generate_204"));
      return f;
    }();
    return *f;
  }
};

void fetch(benchmark::State& state, const std::shared_ptr<TrustStore>& roots) {
  HttpClientOptions options;
  options.trust_roots = roots;
  options.reuse_connections = false;
  HttpClient client(options);
  auto resp = client.Do(Token::Background(), Fixture::Get().request);
  if (!resp || resp->status != 204) state.SkipWithError("request failed");
}

// The system's roots plus the test CA, loaded once and shared by every request.
void BM_HttpsFreshConnectionSharedRoots(benchmark::State& state) {
  auto roots = *TrustStore::FromPem(Fixture::Get().certs.ca_pem, true);
  for (auto _ : state) fetch(state, roots);
}
BENCHMARK(BM_HttpsFreshConnectionSharedRoots)->Unit(benchmark::kMillisecond);

// The same roots, loaded again for every request.
void BM_HttpsFreshConnectionRootsLoadedPerRequest(benchmark::State& state) {
  for (auto _ : state) fetch(state, *TrustStore::FromPem(Fixture::Get().certs.ca_pem, true));
}
BENCHMARK(BM_HttpsFreshConnectionRootsLoadedPerRequest)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::platform

BENCHMARK_MAIN();
