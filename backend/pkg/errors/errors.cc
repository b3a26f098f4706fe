// Error values: construction and the wrap-chain queries.
#include "backend/pkg/errors/errors.h"

#include <cstring>

namespace tessary {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, {}}));
}

Error Error::Wrap(const Error& inner, std::string_view detail) {
  std::string text = inner.Text();
  text += ": ";
  text += detail;
  return Wrapping(std::move(text), {inner});
}

Error Error::Prefix(std::string_view prefix, const Error& inner) {
  std::string text(prefix);
  text += ": ";
  text += inner.Text();
  return Wrapping(std::move(text), {inner});
}

Error Error::Wrapping(std::string text, std::initializer_list<Error> inner) {
  return Wrapping(std::move(text), std::vector<Error>(inner));
}

Error Error::Wrapping(std::string text, std::vector<Error> inner) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(inner), {}}));
}

Error Error::WithPayload(std::string text, std::any payload, std::vector<Error> inner) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(inner), std::move(payload)}));
}

const std::string& Error::Text() const { return node_->text; }

bool Error::Is(const Error& target) const {
  bool found = false;
  Visit([&](const Node& n) {
    found = (&n == target.node_.get());
    return !found;
  });
  return found;
}

Error RemoteError::ToError(std::vector<Error> also) const {
  return Error::WithPayload(code + ": " + message, *this, std::move(also));
}

std::string SystemError::Describe(int code) {
  if (const char* d = strerrordesc_np(code)) return d;
  return "errno " + std::to_string(code);
}

Error SystemError::ToError() const {
  std::string text = op;
  if (!path.empty()) text += " " + path;
  text += ": " + Describe(code);
  return Error::WithPayload(std::move(text), *this);
}

const Error& UnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

}  // namespace tessary
