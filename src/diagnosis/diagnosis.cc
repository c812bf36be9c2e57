/*
 * Reduces one check cycle and its context to a single word, a sentence and supporting lines. Facts
 * first gathers the results into a few conclusions: whether the gateway is there, whether anything
 * beyond it answered, and whether something intercepts. Diagnose then tests these in a fixed order
 * and returns at the first match, so later branches rely on what earlier ones have ruled out and
 * cannot be moved freely. The small text helpers give evidence and sentences the same form in each
 * branch.
 */
#include "diagnosis/diagnosis.h"

#include <fmt/format.h>

#include <ostream>

namespace corvane::diagnosis {
namespace {

using checks::Result;
using checks::Status;
using checks::Type;
using platform::NeighbourState;

// This and isFailed are not used as opposites: a result that is neither ok nor failed counts as no
// evidence either way.
bool isOK(const Result& r) { return r.status == Status::kOK; }
bool isFailed(const Result& r) { return r.status == Status::kFailed; }

// "tcp 8.8.8.8:443: failed, timeout"
std::string describe(const Result& r) {
  std::string s =
      fmt::format("{} {}: {}", checks::ToText(r.type), r.target, checks::ToText(r.status));
  // The category follows only a failure that has one, so an ok result ends after its status.
  if (isFailed(r) && !r.error_category.empty()) s += ", " + r.error_category;
  return s;
}

// "tcp 8.8.8.8:443 (timeout)", for a sentence.
std::string named(const Result& r) {
  // Meant for failed results, since the category is printed without a check.
  return fmt::format("{} {} ({})", checks::ToText(r.type), r.target, r.error_category);
}

// A DNS server that says the name does not exist has answered.
bool serverAnswered(const Result& r) {
  // This shows only that the server is there. Diagnose still uses isOK and isFailed to judge DNS
  // itself, so a name reported as missing proves contact and yet counts as a failed lookup.
  return isOK(r) || (isFailed(r) && r.error_category == checks::kCategoryNXDomain);
}

bool hasUntrustedCertificate(const Result& r) {
  auto it = r.detail.find(std::string(checks::kDetailCertificate));
  // Both parts are needed: the check must have failed, and its detail must blame the certificate.
  return isFailed(r) && it != r.detail.end() && it->second == "untrusted";
}

std::string_view neighbourText(NeighbourState s) {
  // There is no default label, so compilers that check enum switches can point out a new state.
  // kUnknown leaves the switch and shares the final text.
  switch (s) {
    case NeighbourState::kReachable:
      return "reachable";
    case NeighbourState::kUnconfirmed:
      return "not confirmed lately";
    case NeighbourState::kFailed:
      return "not answering";
    case NeighbourState::kUnknown:
      break;
  }
  return "no entry";
}

// "path to 1.1.1.1: 192.168.77.1 198.18.0.1 * 1.1.1.1 (reached)", or why there is none.
std::string pathText(const checks::Path& p) {
  // The reason is dereferenced only on this branch, where the path is not available.
  if (!p.Available())
    return fmt::format("path to {}: not available, {}", p.target.ToString(), *p.unavailable);
  std::string s = fmt::format("path to {}:", p.target.ToString());
  for (const auto& hop : p.hops) {
    s += ' ';
    // A hop that gave no address keeps its place as "*", so positions in the line still match hop
    // numbers.
    s += hop ? hop->addr.ToString() : "*";
  }
  if (p.reached > 0) s += " (reached)";
  return s;
}

// What the results say, gathered once.
struct Facts {
  // The cycle and the context are held by reference, and the pointers below lead into their
  // results, so both must outlive this object and stay unchanged while it is used.
  const checks::CycleResult& cycle;
  const Context& context;
  checks::Verdict verdict;
  std::string gateway_addr;            // empty when no gateway is known
  std::string gateway;                 // "the gateway 192.168.77.1", or "the gateway"
  const checks::Path* path = nullptr;  // only an available one
  const Result* local_dns = nullptr;
  const Result* public_dns = nullptr;

  bool no_route = false;
  bool gateway_alive = false;   // something says the gateway is there
  bool gateway_silent = false;  // it was asked, and nothing says it is there
  bool echo_ignored = false;    // alive, yet its echo failed
  bool beyond = false;          // something beyond the gateway answered
  const Result* portal = nullptr;
  std::vector<const Result*> untrusted;
  std::vector<const Result*> internet_ok;
  std::vector<const Result*> tcp_ok;
  std::vector<const Result*> public_failures;

  Facts(const checks::CycleResult& c, const Context& ctx) : cycle(c), context(ctx) {
    // The verdict rests on the internet checks alone; DNS and the separate HTTPS check do not
    // change it.
    verdict = checks::Reachable(c.internet);
    const Result& gw = c.gateway;
    // The route's gateway is preferred; without a route the target of the gateway check stands in,
    // and it may be empty.
    gateway_addr = c.route ? c.route->gateway.ToString() : gw.target;
    gateway = gateway_addr.empty() ? "the gateway" : "the gateway " + gateway_addr;
    if (ctx.path != nullptr && ctx.path->Available()) path = ctx.path;
    // Position carries the meaning: entry 0 is the host's resolver and entry 1 the public one.
    // With a single entry public_dns stays null, and Diagnose skips both DNS words.
    if (!c.dns.empty()) local_dns = &c.dns[0];
    if (c.dns.size() > 1) public_dns = &c.dns[1];

    // Without a route the gateway was not really asked, so this failure is kept out of echo_failed
    // and cannot make the gateway look silent.
    no_route = isFailed(gw) && gw.error_category == checks::kCategoryNoRoute;
    const bool echo_ok = isOK(gw);
    const bool echo_failed = isFailed(gw) && !no_route;
    const bool first_hop = path != nullptr && path->Hop(1) != nullptr;
    const bool neighbour_reachable = ctx.gateway_neighbour == NeighbourState::kReachable;
    const bool neighbour_failed = ctx.gateway_neighbour == NeighbourState::kFailed;
    // Home routers are often the host's resolver too: an answer from it is the gateway's.
    const bool resolver_is_gateway =
        c.route && !c.resolvers.empty() && c.resolvers.front() == c.route->gateway;
    const bool gateway_resolved =
        resolver_is_gateway && local_dns != nullptr && serverAnswered(*local_dns);
    // One sign of life is enough. If the echo timed out but the neighbour table says reachable,
    // the gateway is alive, not silent, and echo_ignored is set. With neither a sign of life nor a
    // failure, alive and silent are both false, which ispAccess words as "could not be asked".
    gateway_alive = echo_ok || first_hop || neighbour_reachable || gateway_resolved;
    gateway_silent = !gateway_alive && (echo_failed || neighbour_failed);
    echo_ignored = gateway_alive && echo_failed;

    // One result can land in several lists: an HTTPS failure with an untrusted certificate is both
    // a public failure and a sign of interception.
    for (const Result& r : c.internet) {
      if (isOK(r)) internet_ok.push_back(&r);
      if (isOK(r) && r.type == Type::kTCP) tcp_ok.push_back(&r);
      if (isFailed(r)) public_failures.push_back(&r);
      if (r.type == Type::kHTTPS && hasUntrustedCertificate(r)) untrusted.push_back(&r);
    }
    if (hasUntrustedCertificate(c.https)) untrusted.push_back(&c.https);
    if (public_dns != nullptr && isFailed(*public_dns)) public_failures.push_back(public_dns);
    // A portal is kept apart as its own finding; other HTTPS failures join the public failures,
    // untrusted certificates included.
    if (isFailed(c.https) && c.https.error_category == checks::kCategoryCaptivePortal) {
      portal = &c.https;
    } else if (isFailed(c.https)) {
      public_failures.push_back(&c.https);
    }
    // A portal or an interceptor answered in place of the internet: something beyond the
    // gateway is there, and it explains why the public targets fail.
    beyond = !internet_ok.empty() || (public_dns != nullptr && serverAnswered(*public_dns)) ||
             (path != nullptr && path->BeyondGatewayAnswered()) || intercepted();
  }

  // The constructor calls this to work out beyond, so portal and untrusted must be filled before
  // that point.
  bool intercepted() const { return portal != nullptr || !untrusted.empty(); }

  std::string verdictText() const {
    // The second number counts supported checks, not all configured ones.
    return fmt::format("internet: {} ({}/{} checks succeeded)",
                       verdict.reachable ? "reachable" : "NOT reachable", verdict.ok,
                       verdict.supported);
  }

  // The path, the neighbour table and the failed public targets: what shows where the
  // replies stop.
  std::vector<std::string> whereRepliesStop() const {
    std::vector<std::string> e{describe(cycle.gateway)};
    if (context.gateway_neighbour) {
      e.push_back(fmt::format("neighbour table: {} {}", gateway,
                              neighbourText(*context.gateway_neighbour)));
    }
    // This takes the context's path rather than the path member, which is null for an unavailable
    // path; the reason for its absence is then still shown.
    if (context.path != nullptr) e.push_back(pathText(*context.path));
    for (const Result& r : cycle.internet) e.push_back(describe(r));
    return e;
  }
};

// Makes the sentence's first letter a capital.
void capitalise(std::string& s) {
  // Needed because the gateway text starts in lower case for use inside a sentence. Only ASCII
  // letters change: 't' (116) less 32 gives 'T' (84).
  if (!s.empty() && s.front() >= 'a' && s.front() <= 'z') s.front() -= 'a' - 'A';
}

Diagnosis make(Word w, std::string explanation, std::vector<std::string> evidence) {
  return Diagnosis{
      .word = w, .explanation = std::move(explanation), .evidence = std::move(evidence)};
}

std::string joined(const std::vector<const Result*>& results) {
  std::string s;
  for (const Result* r : results) {
    if (!s.empty()) s += ", ";
    s += named(*r);
  }
  return s;
}

// Called once nothing beyond the gateway has answered and a silent gateway has been ruled out.
// What remains is a gateway that answers, one that is there but ignores echo, or one nothing is
// known about, each with its own sentence.
Diagnosis ispAccess(const Facts& f) {
  // The remembered edge is good enough here: it only names the router that is now missing and is
  // not offered as something that answered.
  const std::string edge = f.context.isp_edge ? f.context.isp_edge->ToString() : "";
  std::string text;
  if (f.gateway_alive && !f.echo_ignored) {
    text = fmt::format(
        "{} answers but {}: the line to the ISP is down.", f.gateway,
        edge.empty() ? "nothing beyond it does"
                     : "the ISP's first router " + edge + " does not, nor anything beyond it");
  } else {
    // Worded as a full clause because it follows "and", unlike the shorter form above that leans
    // on "answers but".
    const std::string beyond = edge.empty() ? "nothing beyond it answers"
                                            : "the ISP's first router " + edge +
                                                  " does not answer, nor anything beyond it";
    if (f.echo_ignored) {
      std::string router = f.gateway_addr.empty() ? "the router" : "the router " + f.gateway_addr;
      text = fmt::format(
          "{} is there but ignores echo requests, and {}: its line to the ISP is "
          "down.",
          router, beyond);
    } else {
      // Neither a sign of life nor a failure was seen, so the sentence must not claim that the
      // gateway is up or down.
      text = fmt::format("{} could not be asked, and {}: the line to the ISP is down.", f.gateway,
                         beyond);
    }
  }
  capitalise(text);
  return make(Word::kISPAccess, std::move(text), f.whereRepliesStop());
}

}  // namespace

std::string_view ToText(Word word) {
  switch (word) {
    case Word::kNone:
      return "none";
    case Word::kNoNetwork:
      return "no_network";
    case Word::kGatewayUnreachable:
      return "gateway_unreachable";
    case Word::kISPAccess:
      return "isp_access";
    case Word::kUpstream:
      return "upstream";
    case Word::kDNSLocal:
      return "dns_local";
    case Word::kDNS:
      return "dns";
    case Word::kCaptivePortal:
      return "captive_portal";
    case Word::kTLSIntercepted:
      return "tls_intercepted";
    case Word::kPartial:
      return "partial";
    case Word::kServiceUnreachable:
      return "service_unreachable";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "none";
}

std::ostream& operator<<(std::ostream& out, Word word) { return out << ToText(word); }

Diagnosis Diagnose(const checks::CycleResult& cycle, const Context& context) {
  const Facts f(cycle, context);
  const bool reachable = f.verdict.reachable;

  // A missing default route is the fault only if nothing beyond answered. When something did,
  // traffic gets out in spite of it and the later tests decide.
  if (f.no_route && !f.beyond) {
    return make(Word::kNoNetwork,
                "This computer has no default route, so nothing beyond the local network can be "
                "reached.",
                {describe(cycle.gateway)});
  }
  // Silence alone is not enough, as many routers drop echo requests; the gateway is blamed only
  // when nothing beyond it answered either.
  if (!reachable && !f.beyond && f.gateway_silent) {
    std::string text =
        context.gateway_neighbour == NeighbourState::kFailed
            ? fmt::format(
                  "{} does not answer, not even on the local link, and nothing beyond it "
                  "does: the local network or the router is down.",
                  f.gateway)
            : fmt::format(
                  "{} does not answer and nothing beyond it does: the local network or "
                  "the router is down.",
                  f.gateway);
    capitalise(text);
    return make(Word::kGatewayUnreachable, std::move(text), f.whereRepliesStop());
  }
  // The gateway is not silent here: it is alive or could not be asked.
  if (!reachable && !f.beyond) return ispAccess(f);
  // Interception also sets beyond, so without this exclusion a captive portal that blocks the
  // public targets would be reported as an upstream fault.
  if (!reachable && !f.intercepted()) {
    // Only an edge that answered in this round; a remembered one may be what broke.
    std::optional<IpAddr> edge = f.path != nullptr ? f.path->IspEdge() : std::nullopt;
    std::string text =
        edge ? fmt::format(
                   "The ISP's network answers ({}) but the public targets do not: the "
                   "fault lies beyond the ISP's access line.",
                   edge->ToString())
             : std::string(
                   "Something beyond the gateway answers but the public targets do not: "
                   "the fault lies beyond the ISP's access line.");
    return make(Word::kUpstream, std::move(text), f.whereRepliesStop());
  }

  // From here on the internet is reachable or something intercepts. Both resolver results are
  // required, because the comparison between them tells a local fault from a general one.
  if (f.local_dns != nullptr && f.public_dns != nullptr && isFailed(*f.local_dns)) {
    if (isOK(*f.public_dns)) {
      return make(Word::kDNSLocal,
                  fmt::format("The host's resolver fails ({}) while the public resolver answers: "
                              "names do not resolve for programs on this computer.",
                              f.local_dns->error_category),
                  {describe(*f.local_dns), describe(*f.public_dns)});
    }
    // Two failing resolvers are a DNS fault only if addresses can be reached. Behind a portal or
    // an interceptor they are a side effect, so the case falls through to the branches below.
    if (isFailed(*f.public_dns) && reachable) {
      return make(Word::kDNS,
                  fmt::format("Both resolvers fail (the host's: {}, the public one: {}) while the "
                              "internet answers by address: names do not resolve.",
                              f.local_dns->error_category, f.public_dns->error_category),
                  {describe(*f.local_dns), describe(*f.public_dns), f.verdictText()});
    }
  }
  if (f.portal != nullptr) {
    // The status is optional detail: with 302 the sentence says "answers the HTTPS check (status
    // 302)", and without it the brackets vanish.
    auto status = f.portal->detail.find("http_status");
    std::string got = status != f.portal->detail.end() ? " (status " + status->second + ")" : "";
    return make(Word::kCaptivePortal,
                fmt::format("A captive portal answers the HTTPS check{}: a sign-in page holds "
                            "back the connection.",
                            got),
                {describe(*f.portal)});
  }
  if (!f.untrusted.empty()) {
    std::vector<std::string> evidence;
    for (const Result* r : f.untrusted)
      evidence.push_back(describe(*r) + ", certificate untrusted");
    // Working TCP connections are the contrast that supports interception, so they follow the
    // failures; the sentence mentions them only if there are any.
    for (const Result* r : f.tcp_ok) evidence.push_back(describe(*r));
    return make(Word::kTLSIntercepted,
                f.tcp_ok.empty()
                    ? std::string("The HTTPS server's certificate is not trusted: something in "
                                  "between intercepts TLS.")
                    : std::string("TCP connections succeed but the HTTPS server's certificate is "
                                  "not trusted: something in between intercepts TLS."),
                std::move(evidence));
  }
  // An unreachable verdict has returned by now: through the gateway, ISP or upstream words, or as
  // DNS, portal or interception. A public resolver that fails while the host's works ends here as
  // a partial fault.
  if (reachable && !f.public_failures.empty()) {
    std::vector<std::string> evidence;
    for (const Result* r : f.public_failures) evidence.push_back(describe(*r));
    evidence.push_back(f.verdictText());
    return make(Word::kPartial,
                fmt::format("The internet is reachable but some public targets fail: {}.",
                            joined(f.public_failures)),
                std::move(evidence));
  }
  // The comparison with false matters: an empty optional does not equal false, so a service that
  // is unused or not yet contacted raises no fault. A plain negation would be true for it.
  if (reachable && context.service_ok == false) {
    return make(Word::kServiceUnreachable,
                "The internet works but the agent's service has not answered the last heartbeat "
                "and upload.",
                {f.verdictText(), "service: last heartbeat and upload failed"});
  }
  std::vector<std::string> evidence{f.verdictText()};
  // The internet works, so a failed echo is explained rather than reported as a fault, with the
  // gateway's line placed first. A missing route is left out, as no gateway was there to ignore
  // the request.
  if (isFailed(cycle.gateway) && !f.no_route) {
    evidence.insert(evidence.begin(), describe(cycle.gateway));
    return make(Word::kNone,
                fmt::format("Nothing is wrong; {} does not answer echo requests, as many routers "
                            "do not.",
                            f.gateway),
                std::move(evidence));
  }
  return make(Word::kNone, "Nothing is wrong: the internet, DNS and HTTPS all answer.",
              std::move(evidence));
}

}  // namespace corvane::diagnosis
