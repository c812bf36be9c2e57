// The figures of line quality over a window of echoes: loss, round-trip time percentiles and
// jitter. A window is filled with trains (echoes sent one after another to one target) and
// may take any number of them; it knows nothing of sockets or clocks, only of when each
// echo left, when its deadline was and when answers arrived.
#pragma once

#include "base/time.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::checks {

// One echo of a train: when it left, until when an answer counts, and the arrival time of
// every answer that carried its sequence number and data, in the order they were read.
struct EchoTrace {
  MonoTime sent{};
  MonoTime deadline{};
  std::vector<MonoTime> arrivals{};
};

struct EchoFigures {
  int64_t sent = 0;
  int64_t received = 0;   // first answers within their deadline
  int64_t late = 0;       // first answers after their deadline (counted as lost)
  int64_t duplicate = 0;  // answers after the first
  int64_t reordered = 0;  // in-time answers that arrived after a later echo's answer
  // (sent - received) / sent in percent; 0 for an empty window.
  double loss_pct = 0;
  // Over the in-time answers; absent when there is none.
  std::optional<Duration> rtt_min{};
  std::optional<Duration> rtt_p50{};
  std::optional<Duration> rtt_p95{};
  std::optional<Duration> rtt_max{};
  // The mean absolute difference of the RTTs of consecutive answered echoes of one train
  // (RFC 3550's interarrival jitter, without its smoothing); absent with fewer than two
  // answers in any train.
  std::optional<Duration> jitter{};

  bool operator==(const EchoFigures&) const = default;
};

class EchoWindow {
 public:
  // Adds a train of echoes, in the order they were sent.
  void Add(std::span<const EchoTrace> train);
  // Adds what another window holds.
  void Merge(const EchoWindow& other);
  bool Empty() const { return sent_ == 0; }
  EchoFigures Figures() const;

  bool operator==(const EchoWindow&) const = default;

 private:
  int64_t sent_ = 0;
  int64_t late_ = 0;
  int64_t duplicate_ = 0;
  int64_t reordered_ = 0;
  std::vector<Duration> rtts_;
  Duration jitter_sum_{0};
  int64_t jitter_pairs_ = 0;
};

// The percentile `p` (0 to 100) of `values`, interpolated linearly between the closest
// ranks, so that the 50th of an even count is the mean of the middle two; absent for none.
std::optional<Duration> Percentile(std::vector<Duration> values, double p);

// The detail entries of a check result with these figures: "echo_sent", "loss_pct" and,
// when known, "rtt_p50_ms", "rtt_p95_ms", "rtt_max_ms", "jitter_ms".
void AddQualityDetail(const EchoFigures& figures, std::map<std::string, std::string>& detail);

// Milliseconds with three decimals, as in the detail ("12.345"); "-" when absent.
std::string FormatQualityMs(std::optional<Duration> d);
// A percentage with at most one decimal and no trailing zero ("5", "33.3").
std::string FormatLossPct(double pct);

inline constexpr std::string_view kDetailEchoSent = "echo_sent";
inline constexpr std::string_view kDetailLossPct = "loss_pct";
inline constexpr std::string_view kDetailJitterMs = "jitter_ms";
inline constexpr std::string_view kDetailRttP50Ms = "rtt_p50_ms";
inline constexpr std::string_view kDetailRttP95Ms = "rtt_p95_ms";
inline constexpr std::string_view kDetailRttMaxMs = "rtt_max_ms";

}  // namespace corvane::checks
