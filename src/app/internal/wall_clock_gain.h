// How far the wall clock has run ahead of the monotonic clock lately. The prune judges the
// age of records by their wall-clock stamps; a wall clock set forward (a time service that
// corrects a clock left behind at boot, a person, a fault) makes fresh records look old,
// and a prune judged on it alone would delete records that were never uploaded.
#pragma once

#include "base/time.h"

#include <deque>

namespace corvane::app {

class WallClockGain {
 public:
  // Gains older than `window` on the monotonic clock no longer count.
  explicit WallClockGain(Duration window) : window_(window) {}

  // Takes a reading of both clocks; readings come in monotonic order.
  void Note(MonoTime mono, Timestamp wall);

  // How far the wall clock at the last reading is ahead of where it stood, by the monotonic
  // clock, at the reading within the window where it stood furthest back; the last reading
  // before the window stands for the window's start. Zero when the wall clock only fell
  // behind. A record stamped within the window is at most this much older by its stamp
  // than by the monotonic clock, as far as the readings tell: a jump back and forth again
  // between two readings goes unseen.
  Duration Gain() const;

 private:
  struct Reading {
    MonoTime mono;
    Duration offset;  // wall minus monotonic reading, relative to the first reading
  };
  Duration window_;
  MonoTime first_mono_{};
  Timestamp first_wall_{};
  std::deque<Reading> readings_;
};

}  // namespace corvane::app
