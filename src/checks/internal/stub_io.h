// The sockets and the waiting of the stub resolver, one implementation per host: every
// socket c-ares opens is put on one endpoint, and a lookup waits on those sockets, c-ares'
// next timer and a wake-up that the token's callback can trigger from any thread.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/token.h"

#include <ares.h>

#include <memory>

namespace corvane::checks::internal {

class StubIo {
 public:
  // Fails, with a text fit to follow "lookup NAME on SERVER: ", when the server's address
  // cannot be used (an unknown zone) or the wake-up cannot be made.
  [[nodiscard]] static Expected<std::unique_ptr<StubIo>> Create(const AddrPort& server);
  ~StubIo();
  StubIo(const StubIo&) = delete;
  StubIo& operator=(const StubIo&) = delete;

  // Makes `channel` open its sockets through this object, which must outlive the channel.
  void Attach(ares_channel channel);
  // Ends the current or next PollOnce early; callable from any thread.
  void Wake() const;
  // One round: waits for c-ares' sockets, its next timer, the token's deadline or Wake(),
  // then lets c-ares process what happened.
  [[nodiscard]] Expected<void> PollOnce(ares_channel channel, const Token& token) const;

 private:
  struct State;
  explicit StubIo(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::checks::internal
