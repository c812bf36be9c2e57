// Fakes for the checks' tests: a configuration that keeps every probe off the network,
// resolvers that answer from a script and record which server each was made for, the
// shared fake inspector, and a count of probes that outlive their token.
#pragma once

#include "base/errors.h"
#include "checks/checks.h"
#include "testing/fake_inspector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>

namespace corvane::checks {

using corvane::testing::FakeInspector;

// No targets, a URL that cannot be read and a public resolver in a documentation range:
// a runner with it reaches nothing unless a test puts its own peers in.
inline Config OfflineConfig() {
  Config cfg;
  cfg.timeout = std::chrono::seconds(5);
  cfg.dns_hostname = "check.example";
  cfg.public_resolver = IpAddr::V4(192, 0, 2, 53);
  cfg.https_target = "not a url";
  cfg.https_expect_status = 204;
  return cfg;
}

// Resolvers that answer every lookup with `answers` (or `failure`) and remember for which
// server each one was made ("system" for the host's own).
struct ScriptedResolvers {
  std::vector<IpAddr> answers;
  std::optional<Error> failure;
  std::shared_ptr<std::vector<std::string>> made = std::make_shared<std::vector<std::string>>();

  class Scripted final : public Resolver {
   public:
    Scripted(std::vector<IpAddr> answers, std::optional<Error> failure)
        : answers_(std::move(answers)), failure_(std::move(failure)) {}
    Expected<std::vector<IpAddr>> LookupHost(const Token&, std::string_view) const override {
      if (failure_) return Unexpected(*failure_);
      return answers_;
    }

   private:
    std::vector<IpAddr> answers_;
    std::optional<Error> failure_;
  };

  checks::Facilities Facilities() const {
    checks::Facilities f = DefaultFacilities();
    f.resolver_for = [*this](const IpAddr& server, Duration) -> std::unique_ptr<Resolver> {
      made->push_back(serverEndpoint(server));
      return std::make_unique<Scripted>(answers, failure);
    };
    f.system_resolver = [*this]() -> std::unique_ptr<Resolver> {
      made->push_back("system");
      return std::make_unique<Scripted>(answers, failure);
    };
    return f;
  }
};

// A probe that returns later than this after its token ended counts as late: far beyond
// the moment a wake-up takes, even on a loaded machine under Wine.
inline constexpr Duration kLateBound = std::chrono::seconds(2);

struct LateReturns {
  int calls = 0;
  int late = 0;
  Duration worst{0};  // the latest return after the token ended
};

// Runs `probe` (named `what`) `rounds` times against a peer that never answers, each time under a
// token that ends at a random moment within `spread` of the start: on even rounds by its deadline,
// on odd ones by Cancel() from another thread. Each result must be a failure of the kind the ending
// gives (`deadline_category` or `cancel_category`); the calls that returned more than kLateBound
// after their token ended are counted.
inline LateReturns CountLateReturns(std::string_view what, int rounds, Duration spread,
                                    std::string_view deadline_category,
                                    std::string_view cancel_category,
                                    const std::function<Result(const Token&)>& probe) {
  std::mt19937 rng(20251216);
  std::uniform_int_distribution<int64_t> pick(
      0, std::chrono::duration_cast<std::chrono::microseconds>(spread).count());
  LateReturns out;
  for (int i = 0; i < rounds; ++i) {
    const Duration after = std::chrono::microseconds(pick(rng));
    const bool by_deadline = i % 2 == 0;
    SCOPED_TRACE(::testing::Message()
                 << "round " << i << (by_deadline ? ", deadline " : ", cancel ")
                 << std::chrono::duration_cast<std::chrono::microseconds>(after).count() << " us");
    Result r;
    MonoTime ended;
    MonoTime returned;
    if (by_deadline) {
      CancelSource source(Token::Background(), after);
      ended = *source.token().Deadline();
      r = probe(source.token());
      returned = MonoNow();
    } else {
      CancelSource source;
      MonoTime cancelled_at;
      std::thread canceller([&] {
        std::this_thread::sleep_for(after);
        cancelled_at = MonoNow();
        source.Cancel();
      });
      r = probe(source.token());
      returned = MonoNow();
      canceller.join();
      ended = cancelled_at;
    }
    EXPECT_EQ(r.status, Status::kFailed) << r.error;
    EXPECT_EQ(r.error_category, by_deadline ? deadline_category : cancel_category) << r.error;
    ++out.calls;
    const Duration late = returned - ended;
    out.worst = std::max(out.worst, late);
    if (late > kLateBound) {
      ++out.late;
      ADD_FAILURE() << what << " returned "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
                    << " ms after its token ended: " << r.error;
    }
  }
  std::printf("%.*s: %d calls, %d late, the latest %.1f ms after its token ended\n",
              static_cast<int>(what.size()), what.data(), out.calls, out.late,
              std::chrono::duration<double, std::milli>(out.worst).count());
  return out;
}

}  // namespace corvane::checks
