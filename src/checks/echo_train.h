// A train of echoes: a few requests to one target at a short, even spacing through an
// echo engine, and every answer that came back for each of them, for the line-quality
// figures of a check (echo_window.h).
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/time.h"
#include "base/token.h"
#include "checks/echo.h"
#include "checks/echo_window.h"

#include <vector>

namespace corvane::checks {

struct EchoTrainOptions {
  int count = 0;  // none at all when zero or less
  Duration interval{std::chrono::milliseconds(50)};
  // An answer later than this after its request counts as late, and so as lost.
  Duration answer_limit{std::chrono::seconds(1)};

  bool operator==(const EchoTrainOptions&) const = default;
};

// Sends `options.count` requests to `target` through `engine`, which must be fresh (the
// train numbers its requests from 1), one every `options.interval`, and reads answers
// between them and after the last until every request has one or the last one's limit
// passed. Only echo replies from `target` carrying the train's own data count; errors from
// routers leave a request unanswered. A request that could not be sent counts as lost;
// a host that refuses echoes (ErrUnsupported in the chain) and a token that ends fail the
// whole train.
[[nodiscard]] Expected<std::vector<EchoTrace>> RunEchoTrain(const Token& token, EchoEngine& engine,
                                                            const IpAddr& target,
                                                            const EchoTrainOptions& options);

// The same through an engine of its own.
[[nodiscard]] Expected<std::vector<EchoTrace>> RunEchoTrain(const Token& token,
                                                            const IpAddr& target,
                                                            const EchoTrainOptions& options);

}  // namespace corvane::checks
