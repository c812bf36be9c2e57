#include "base/utf8.h"
#include "checks/checks.h"
#include "checks/path.h"
#include "cli/check_report.h"
#include "cli/commands.h"
#include "config/data_dir.h"
#include "platform/network_inspector.h"

#include <fmt/format.h>

#include <chrono>
#include <ostream>

namespace corvane::cli {
namespace {

// The whole cycle gets this long; checks still running then end as failed results.
constexpr Duration kCheckDeadline = std::chrono::seconds(30);
// The path round after the cycle has a limit of its own, so that a cycle that used up its
// deadline still learns where the replies stop: the round's own bound and some room.
constexpr Duration kPathLimit = std::chrono::seconds(2);
// The quality train of each gateway and ICMP check: a second of echoes, enough to see a few
// percent of loss and the jitter of a line.
constexpr checks::EchoTrainOptions kCheckQualityTrain{.count = 20,
                                                      .interval = std::chrono::milliseconds(50),
                                                      .answer_limit = std::chrono::seconds(1)};

// Columns are counted in what a terminal shows, not in bytes: a target with a non-ASCII
// name lines up with the others.
void pad(std::string& line, std::string_view text, size_t width) {
  line += text;
  size_t shown = DisplayWidth(text);
  if (shown < width) line.append(width - shown, ' ');
}

}  // namespace

void printResult(const checks::Result& r, std::ostream& out) {
  std::string extra;
  if (r.status == checks::Status::kOK) {
    extra = fmt::format("{:.1f} ms", Milliseconds(r.latency));
  } else if (r.status == checks::Status::kFailed) {
    extra = fmt::format("{}: {}", r.error_category, r.error);
  } else if (r.status == checks::Status::kUnsupported) {
    extra = r.error;
  }
  if (auto status = r.detail.find("http_status"); status != r.detail.end()) {
    extra += "  (http " + status->second;
    if (auto ttfb = r.detail.find("ttfb_ms"); ttfb != r.detail.end()) {
      extra += ", ttfb " + ttfb->second + " ms";
    }
    extra += ")";
  }
  std::string line;
  pad(line, checks::ToText(r.type), 8);
  line += ' ';
  pad(line, r.target, 38);
  line += ' ';
  pad(line, checks::ToText(r.status), 12);
  line += ' ';
  line += extra;
  line += '\n';
  out << line;
}

checks::Verdict writeCheckReport(const checks::CycleResult& c, std::ostream& out) {
  if (c.route) {
    out << "default route:  " << c.route->gateway.ToString() << " via " << c.route->interface_name
        << "\n";
  } else {
    out << "default route:  unavailable\n";
  }
  if (!c.resolvers.empty()) {
    out << "dns resolvers: ";
    for (size_t i = 0; i < c.resolvers.size(); ++i) {
      if (i > 0) out << ", ";
      out << c.resolvers[i].ToString();
    }
    out << "\n";
  }
  out << "\n";
  printResult(c.gateway, out);
  for (const checks::Result& r : c.internet) printResult(r, out);
  for (const checks::Result& r : c.dns) printResult(r, out);
  printResult(c.https, out);
  out << "\n";
  // Only the internet results decide; gateway, DNS and HTTPS lines are information.
  checks::Verdict v = checks::Reachable(c.internet);
  out << fmt::format("internet: {} ({}/{} checks succeeded)\n",
                     v.reachable ? "reachable" : "NOT reachable", v.ok, v.supported);
  return v;
}

void writeDiagnosis(const diagnosis::Diagnosis& d, std::ostream& out) {
  out << "diagnosis: " << diagnosis::ToText(d.word) << ": " << d.explanation << "\n";
}

void writeQuality(const checks::CycleResult& cycle, std::ostream& out) {
  auto line = [&out](const checks::Result& r) {
    if (r.echoes.Empty()) return;
    const checks::EchoFigures f = r.echoes.Figures();
    out << fmt::format("quality: {} loss {}% p50 {} ms p95 {} ms jitter {} ms\n", r.target,
                       checks::FormatLossPct(f.loss_pct), checks::FormatQualityMs(f.rtt_p50),
                       checks::FormatQualityMs(f.rtt_p95), checks::FormatQualityMs(f.jitter));
  };
  line(cycle.gateway);
  for (const checks::Result& r : cycle.internet) {
    if (r.type == checks::Type::kICMP) line(r);
  }
}

// Where the replies stop decides only when the internet does not answer; only then does a
// path round run, after the cycle, and the neighbour table is read after it, when the
// probes have made the host ask for the gateway.
diagnosis::Diagnosis diagnoseCheck(const checks::CycleResult& cycle, const checks::Config& cfg,
                                   const platform::NetworkInspector& net) {
  CancelSource limit(Token::Background(), kPathLimit);
  const Token& token = limit.token();
  diagnosis::Context ctx;
  std::optional<checks::Path> path;
  std::optional<IpAddr> target = checks::PathTarget(cfg);
  if (!checks::Reachable(cycle.internet).reachable && target) {
    checks::PathOptions options;
    options.own_addrs = checks::OwnAddresses(token, net);
    path = checks::TraceRound(token, *target, options);
    ctx.path = &*path;
  }
  if (cycle.route) {
    if (auto state = net.Neighbour(token, cycle.route->gateway)) ctx.gateway_neighbour = *state;
  }
  return diagnosis::Diagnose(cycle, ctx);
}

int cmdCheck(std::span<const std::string> args, Io io) {
  DataDirFlagSet flags("check");
  if (flags.Parse(args, io.err) != FlagSet::Outcome::kParsed) return 2;
  // The directory is not used further: the report needs no state, but a data directory
  // that cannot be resolved is reported as for every other command.
  if (auto dir = config::ResolveDataDir(flags.DataDir()); !dir) return fail(dir.error(), io);

  CancelSource deadline(Token::Background(), kCheckDeadline);
  std::shared_ptr<const platform::NetworkInspector> inspector = platform::NewInspector();
  checks::Config cfg = checks::DefaultConfig();
  cfg.quality_train = kCheckQualityTrain;
  auto runner = checks::NewRunner(std::move(cfg), inspector);
  checks::CycleResult cycle = runner->Cycle(deadline.token());
  checks::Verdict verdict = writeCheckReport(cycle, io.out);
  io.out << std::flush;
  // The exit code follows the verdict alone; the diagnosis is information.
  writeDiagnosis(diagnoseCheck(cycle, runner->cfg(), *inspector), io.out);
  writeQuality(cycle, io.out);
  io.out << std::flush;
  return verdict.reachable ? 0 : 1;
}

}  // namespace corvane::cli
