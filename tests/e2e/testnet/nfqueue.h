// A minimal client of the kernel's netfilter packet queue, enough to hold packets and let
// them go later: the test network's latency switch uses it where the kernel has no netem.
// It speaks the netlink protocol directly (no helper library), so the codec half is kept
// apart from the socket and tested with scripted datagrams.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::testnet {

// One configuration request that binds `queue`, asks for packet metadata only, caps the
// queue at `max_len` packets and lets packets through when the queue is full (so a slow
// reader adds loss to no test). The kernel acknowledges it under `seq`.
std::vector<uint8_t> EncodeBind(uint16_t queue, uint32_t seq, uint32_t max_len);

// Lets packet `packet_id` of `queue` continue on its way.
std::vector<uint8_t> EncodeAccept(uint16_t queue, uint32_t packet_id);

// What one datagram from the kernel said.
struct Received {
  // Ids of queued packets, in arrival order.
  std::vector<uint32_t> packet_ids;
  // Sequence numbers of acknowledged requests.
  std::vector<uint32_t> acks;
  // The first request the kernel refused, with its errno.
  struct Refusal {
    uint32_t seq;
    int error;
  };
  std::optional<Refusal> refusal;
};

// Reads every message of one datagram. A message that runs past the end of the datagram, or
// a packet message without its header, is an error: it means we misread the stream.
[[nodiscard]] Expected<Received> ParseDatagram(std::span<const uint8_t> datagram);

// The bound queue. Move-only; closing the socket unbinds it, and the kernel then drops
// whatever is still held, so callers accept everything first.
class Queue {
 public:
  [[nodiscard]] static Expected<Queue> Open(uint16_t number, uint32_t max_len);

  Queue(Queue&& other) noexcept;
  Queue& operator=(Queue&&) = delete;
  ~Queue();

  int Fd() const { return fd_; }
  // Packets that arrived while Open waited for its acknowledgement.
  std::vector<uint32_t> TakeEarlyPackets();
  // Reads every datagram waiting on the socket without blocking.
  [[nodiscard]] Expected<std::vector<uint32_t>> Drain();
  [[nodiscard]] Expected<void> Accept(uint32_t packet_id);

 private:
  Queue(int fd, uint16_t number) : fd_(fd), number_(number) {}

  int fd_;
  uint16_t number_;
  std::vector<uint32_t> early_;
};

}  // namespace corvane::testnet
