// The invoke channel's payloads, answers and the exactly-once resolver.
#include "desktop/framework/core/invoke.h"

namespace tessary::desktop::framework {

const Json& InvokePayload::json() const {
  static const Json kEmpty = Json::object();
  if (const Json* j = std::get_if<Json>(&value_)) return *j;
  return kEmpty;
}

const std::vector<uint8_t>& InvokePayload::bytes() const {
  static const std::vector<uint8_t> kNone;
  if (const auto* b = std::get_if<std::vector<uint8_t>>(&value_)) return *b;
  return kNone;
}

Answer Answer::Raw(std::vector<uint8_t> bytes) {
  Answer a("null");
  a.raw_ = true;
  a.bytes_ = std::move(bytes);
  return a;
}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (sink_) Reject(Rejection::Text(std::string(kDroppedCallText)));
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Resolver::~Resolver() {
  if (sink_) Reject(Rejection::Text(std::string(kDroppedCallText)));
}

void Resolver::Settle(Outcome outcome) {
  if (!sink_) return;
  // Taken out first, so a sink that drops the last handle of this resolver's
  // owner cannot answer twice.
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(outcome));
}

}  // namespace tessary::desktop::framework
