// The invoke channel's call and answer model.
//
// A page calls a command by name with one argument payload (a JSON value,
// normally an object, or raw bytes). The backend reads the caller's window
// label and page URL natively (never from the message) and hands the call to
// the application as an InvokeRequest with a Resolver.
//
// A Resolver answers its call exactly once: with an Answer (JSON text, or raw
// bytes that the page receives as a byte buffer) or a Rejection (a JSON
// value: a text, or an error object passed on unchanged). It is move-only;
// a second answer is ignored; a Resolver destroyed without an answer rejects
// its call with kDroppedCallText, so the page's promise never hangs. The sink
// runs on the thread that answers; the backend carries the answer from there
// to the page. A Resolver may be moved to, and answered from, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/framework/core/json.h"

namespace tessary::desktop::framework {

// The rejection of a call whose resolver was dropped without an answer.
inline constexpr std::string_view kDroppedCallText = "the desktop program ended the call without an answer";

// What the page passed as the call's argument.
class InvokePayload {
 public:
  InvokePayload() : value_(Json::object()) {}
  static InvokePayload FromJson(Json v) { return InvokePayload(std::move(v)); }
  static InvokePayload FromBytes(std::vector<uint8_t> b) { return InvokePayload(std::move(b)); }

  bool IsBytes() const { return std::holds_alternative<std::vector<uint8_t>>(value_); }
  // The JSON value; an empty object for a bytes payload.
  const Json& json() const;
  const std::vector<uint8_t>& bytes() const;

 private:
  explicit InvokePayload(std::variant<Json, std::vector<uint8_t>> v) : value_(std::move(v)) {}
  std::variant<Json, std::vector<uint8_t>> value_;
};

struct InvokeRequest {
  // As the page called it: "desktop_info", "plugin:window|minimize".
  std::string command = {};
  InvokePayload payload = {};
  // The calling window's label and the calling page's URL.
  std::string window = {};
  std::string url = {};
};

// A successful answer: JSON text, or raw bytes.
class Answer {
 public:
  static Answer Null() { return Answer("null"); }
  static Answer Value(const Json& v) { return Answer(ToJsonText(v)); }
  static Answer Record(const RecordJson& v) { return Answer(ToJsonText(v)); }
  static Answer Raw(std::vector<uint8_t> bytes);

  bool IsRaw() const { return raw_; }
  // The JSON text ("null" for a raw answer).
  const std::string& json_text() const { return json_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  explicit Answer(std::string json) : json_(std::move(json)) {}
  bool raw_ = false;
  std::string json_;
  std::vector<uint8_t> bytes_;
};

// A refusal: the JSON value the page's promise rejects with.
class Rejection {
 public:
  // A text rejection: the JSON string `text`.
  static Rejection Text(std::string text) { return Rejection(Json(std::move(text))); }
  // An object rejection (an error object), passed on unchanged.
  static Rejection Object(Json value) { return Rejection(std::move(value)); }

  const Json& value() const { return value_; }
  std::string json_text() const { return ToJsonText(value_); }
  bool IsText() const { return value_.is_string(); }
  // The text of a text rejection; empty for an object.
  std::string text() const { return IsText() ? value_.get<std::string>() : std::string(); }

 private:
  explicit Rejection(Json v) : value_(std::move(v)) {}
  Json value_;
};

using Outcome = std::expected<Answer, Rejection>;

class Resolver {
 public:
  using Sink = std::move_only_function<void(Outcome)>;

  Resolver() = default;  // answers nothing: a placeholder to move into
  explicit Resolver(Sink sink) : sink_(std::move(sink)) {}
  Resolver(Resolver&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Resolver& operator=(Resolver&& other) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void Resolve(Answer answer) { Settle(Outcome(std::move(answer))); }
  void Reject(Rejection rejection) { Settle(std::unexpected(std::move(rejection))); }
  void Settle(Outcome outcome);

  // True until the call was answered (or the resolver moved from).
  bool Pending() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

// A call as the application receives it.
struct Invoke {
  InvokeRequest request = {};
  Resolver resolver = {};
};

}  // namespace tessary::desktop::framework
