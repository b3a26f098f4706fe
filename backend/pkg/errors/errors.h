// Error values for the whole backend.
//
// An Error is an immutable, cheaply copied value: a text, the errors it wraps
// (a chain, or a tree when several are wrapped at once), and optional typed
// payloads such as a RemoteError or a SystemError. Sentinels are errors made
// once and compared by identity: Is() finds one anywhere in the wrap chain,
// so "%w: detail" style wrapping keeps them recognisable.
#pragma once

#include <any>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

class Error {
 public:
  // A new error value with its own identity (a sentinel when kept).
  static Error New(std::string text);

  // "%w: detail": the inner error's text, ": " and the detail.
  static Error Wrap(const Error& inner, std::string_view detail);
  // "prefix: %w": the prefix, ": " and the inner error's text.
  static Error Prefix(std::string_view prefix, const Error& inner);
  // An error with the given text that wraps every error listed.
  static Error Wrapping(std::string text, std::initializer_list<Error> inner);
  static Error Wrapping(std::string text, std::vector<Error> inner);
  // An error with the given text and payload, wrapping `inner` (may be empty).
  static Error WithPayload(std::string text, std::any payload, std::vector<Error> inner = {});

  const std::string& Text() const;
  const char* what() const { return Text().c_str(); }

  // True when `target` is this error or one it wraps, at any depth.
  bool Is(const Error& target) const;

  // The first payload of type P found in the chain (this error first).
  template <class P>
  const P* As() const {
    const P* found = nullptr;
    Visit([&](const Node& n) {
      if (found == nullptr) found = std::any_cast<P>(&n.payload);
      return found == nullptr;
    });
    return found;
  }

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> wrapped;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  // Visits nodes depth first; stops when `fn` returns false.
  template <class F>
  bool Visit(F&& fn) const {
    if (!fn(*node_)) return false;
    for (const auto& w : node_->wrapped)
      if (!w.Visit(fn)) return false;
    return true;
  }

  std::shared_ptr<const Node> node_;
};

// A value or the error that kept it from being made. Neither may be
// dropped unread: a caller that means to ignore a failure says so with a
// cast to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // Implicit, so that a plain std::expected of the same types converts.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
// Nothing, or the error of a step that failed.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error::New(std::move(text))); }

// An error reported by the other side of a link: a wire code and a message.
// Its text is "code: message".
struct RemoteError {
  std::string code;
  std::string message;

  // The error value carrying this payload; `also` are sentinels it matches.
  Error ToError(std::vector<Error> also = {}) const;
};

// An operating-system failure: operation, path and errno.
// Its text is "op path: description" (or "op: description" without a path).
struct SystemError {
  std::string op;
  std::string path;
  int code = 0;

  Error ToError() const;
  // The system's English description of an errno value.
  static std::string Describe(int code);
};

// The end-of-data error: "unexpected EOF".
const Error& UnexpectedEOF();

}  // namespace tessary
