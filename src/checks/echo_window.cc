/*
 * Reduces trains of echoes to loss, round-trip and jitter figures and formats them for a check's
 * detail map. EchoWindow::Add turns each train into counters and a list of round-trip times, Merge
 * pools those of two windows, and Figures computes the results from them on request.
 */
#include "checks/echo_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace corvane::checks {

void EchoWindow::Add(std::span<const EchoTrace> train) {
  // The first arrival of each echo answered in time, by the echo's place in the train.
  std::vector<std::optional<MonoTime>> answered(train.size());
  for (size_t i = 0; i < train.size(); ++i) {
    const EchoTrace& e = train[i];
    ++sent_;
    if (e.arrivals.empty()) continue;
    // Counted before the deadline test, so extra answers to a late echo count too: three arrivals
    // are two duplicates.
    duplicate_ += static_cast<int64_t>(e.arrivals.size()) - 1;
    // An answer exactly at the deadline is in time.
    if (e.arrivals.front() > e.deadline) {
      ++late_;
      continue;
    }
    answered[i] = e.arrivals.front();
  }

  std::optional<Duration> previous;
  std::optional<MonoTime> earliest_later;  // the earliest answer of the echoes sent after i
  // Walks backwards so that one pass suffices: answers at 30, 10 and 20 ms give one reordered
  // echo, the first, as 10 is earlier than 30.
  for (size_t i = train.size(); i-- > 0;) {
    if (!answered[i]) continue;
    if (earliest_later && *earliest_later < *answered[i]) ++reordered_;
    earliest_later = std::min(earliest_later.value_or(*answered[i]), *answered[i]);
  }
  for (size_t i = 0; i < train.size(); ++i) {
    if (!answered[i]) continue;
    const Duration rtt = *answered[i] - train[i].sent;
    rtts_.push_back(rtt);
    // Unanswered echoes are skipped, so their neighbours form a pair: 10 ms, none, 16 ms adds one
    // difference of 6 ms. `previous` starts empty in each call, so no pair spans two trains.
    if (previous) {
      jitter_sum_ += rtt > *previous ? rtt - *previous : *previous - rtt;
      ++jitter_pairs_;
    }
    previous = rtt;
  }
}

void EchoWindow::Merge(const EchoWindow& other) {
  sent_ += other.sent_;
  late_ += other.late_;
  duplicate_ += other.duplicate_;
  reordered_ += other.reordered_;
  rtts_.insert(rtts_.end(), other.rtts_.begin(), other.rtts_.end());
  // Sum and pair count stay separate so that the merged mean weighs every pair equally.
  jitter_sum_ += other.jitter_sum_;
  jitter_pairs_ += other.jitter_pairs_;
}

EchoFigures EchoWindow::Figures() const {
  EchoFigures f;
  f.sent = sent_;
  f.received = static_cast<int64_t>(rtts_.size());
  f.late = late_;
  f.duplicate = duplicate_;
  f.reordered = reordered_;
  if (sent_ > 0) {
    // Late echoes are not in `received`, so they raise the loss.
    f.loss_pct = 100.0 * static_cast<double>(sent_ - f.received) / static_cast<double>(sent_);
  }
  if (!rtts_.empty()) {
    f.rtt_min = *std::ranges::min_element(rtts_);
    f.rtt_max = *std::ranges::max_element(rtts_);
    f.rtt_p50 = Percentile(rtts_, 50);
    f.rtt_p95 = Percentile(rtts_, 95);
  }
  if (jitter_pairs_ > 0) f.jitter = jitter_sum_ / jitter_pairs_;
  return f;
}

std::optional<Duration> Percentile(std::vector<Duration> values, double p) {
  if (values.empty()) return std::nullopt;
  std::ranges::sort(values);
  // For 10, 20, 30, 40 and p = 50 the rank is 1.5, which gives 20 + 0.5 * 10 = 25.
  const double rank = std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(values.size() - 1);
  const auto below = static_cast<size_t>(std::floor(rank));
  // Keeps the index inside the list when p is 100 or there is one value.
  const size_t above = std::min(below + 1, values.size() - 1);
  const double fraction = rank - static_cast<double>(below);
  const auto gap = static_cast<double>((values[above] - values[below]).count());
  return values[below] + Duration(static_cast<Duration::rep>(std::llround(gap * fraction)));
}

std::string FormatQualityMs(std::optional<Duration> d) {
  if (!d) return "-";
  return fmt::format("{:.3f}", Milliseconds(*d));
}

std::string FormatLossPct(double pct) {
  std::string text = fmt::format("{:.1f}", pct);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

void AddQualityDetail(const EchoFigures& f, std::map<std::string, std::string>& detail) {
  detail[std::string(kDetailEchoSent)] = std::to_string(f.sent);
  detail[std::string(kDetailLossPct)] = FormatLossPct(f.loss_pct);
  const std::pair<std::string_view, std::optional<Duration>> times[] = {
      {kDetailRttP50Ms, f.rtt_p50},
      {kDetailRttP95Ms, f.rtt_p95},
      {kDetailRttMaxMs, f.rtt_max},
      {kDetailJitterMs, f.jitter},
  };
  for (const auto& [key, value] : times) {
    // An absent time writes nothing, so an entry already under that key stays.
    if (value) detail[std::string(key)] = FormatQualityMs(value);
  }
}

}  // namespace corvane::checks
