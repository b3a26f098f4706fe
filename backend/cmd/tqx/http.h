// One plain HTTP POST to the node's loopback gate, through libcurl: http
// only, never a proxy (the environment's proxy variables are not read), no
// time limit, no retries, no redirects and no "Expect: 100-continue".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::tqx {

// Receives the answer's body piece by piece as it arrives, with the answer's
// status; returning false stops reading (that is not a failure).
using BodySink = std::function<bool(long status, std::string_view chunk)>;

struct Answer {
  long status = 0;
  // The connection broke after the status arrived, before the body's end.
  bool broken = false;
};

// Posts `body` with its length and `content_type`. Fails when no answer
// arrived (bad URL, nothing listening, a break before the status line); the
// error's text never holds the URL, whose path is the gate's secret.
Result<Answer> Post(const std::string& url, std::string_view content_type, std::string_view body,
                    const BodySink& sink);

}  // namespace tessary::tqx
