// The desktop channel's lines: encoding, the error mapping, the bounded
// line reader and request decoding. The methods of Node that serve the
// lines are in node_control.cc.
#include "backend/cmd/tessary-node/internal/node/control.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/cmd/tessary-node/internal/node/store.h"
#include "backend/pkg/json/json.h"

namespace tessary::node {

nlohmann::ordered_json toJson(const RuntimeStatus& r) {
  nlohmann::ordered_json j;
  j["state"] = r.state;
  if (r.received != 0) j["received"] = r.received;
  if (r.total != 0) j["total"] = r.total;
  if (r.size != 0) j["size"] = r.size;
  return j;
}

nlohmann::ordered_json toJson(const desktop::Status& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  if (!s.device_id.empty()) j["device_id"] = s.device_id;
  auto folders = nlohmann::ordered_json::array();
  for (const auto& f : s.folders) {
    nlohmann::ordered_json e;
    e["path"] = f.path;
    if (f.missing) e["missing"] = true;
    if (f.denied) e["denied"] = true;
    folders.push_back(std::move(e));
  }
  j["folders"] = std::move(folders);
  j["version"] = s.version;
  j["os"] = s.os;
  j["arch"] = s.arch;
  j["running"] = s.running;
  j["runtime"] = toJson(s.runtime);
  if (!s.tasks.empty()) j["tasks"] = s.tasks;
  if (!s.added.empty()) j["added"] = s.added;
  return j;
}

nlohmann::ordered_json toJson(const ControlError& e) {
  nlohmann::ordered_json j;
  j["code"] = e.code;
  j["message"] = e.message;
  return j;
}

const Error& errLineTooLong() {
  static const Error e = Error::New("desktop channel line too long");
  return e;
}

ControlError controlFailure(const Error& e) {
  struct Known {
    const Error& (*sentinel)();
    std::string_view code;
  };
  static constexpr Known kKnown[] = {
      {errOutdated, "outdated"},
      {errCredentialRejected, "expired"},
      {errAlreadyPaired, "paired"},
      {errKeychainUnavailable, "keychain_unavailable"},
      {errSignedOut, "signed_out"},
  };
  for (const auto& k : kKnown)
    if (e.Is(k.sentinel())) return {std::string(k.code), e.Text()};
  if (const auto* remote = e.As<RemoteError>()) return {remote->code, remote->message};
  return {"failed", e.Text()};
}

std::string Control::encode(int64_t id, const nlohmann::ordered_json* result, const ControlError* error,
                            std::string_view event, const nlohmann::ordered_json* data) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  if (id != 0) m["id"] = id;
  if (result != nullptr) m["result"] = *result;
  if (error != nullptr) m["error"] = toJson(*error);
  if (!event.empty()) m["event"] = event;
  if (data != nullptr) m["data"] = *data;
  std::string line = json::Dump(m);
  line.push_back('\n');
  return line;
}

void Control::send(int64_t id, const nlohmann::ordered_json* result, const ControlError* error, std::string_view event,
                   const nlohmann::ordered_json* data) {
  std::string line = encode(id, result, error, event, data);
  std::lock_guard g(mu_);
  // One write per line; a short write (a full pipe, a signal) continues the
  // same line before the mutex is released, so lines never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader is gone; the node goes on serving
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Result<std::optional<std::string_view>> LineReader::next() {
  for (;;) {
    // A line already in the buffer.
    const char* base = buf_.data();
    if (end_ > start_ + scanned_) {
      const void* nl = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_);
      if (nl != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        std::string_view line(base + start_, at - start_);
        start_ = at + 1;
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      scanned_ = end_ - start_;
    }
    if (end_ - start_ >= kMaxLineBytes) return Fail(errLineTooLong());
    if (eof_) {
      if (end_ == start_) return std::optional<std::string_view>();
      std::string_view line(base + start_, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    // Make room: move the pending bytes to the front, then grow by doubling.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.empty() ? kFirstLineBuffer : std::min(buf_.size() * 2, kMaxLineBytes));
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError{"read", "", errno}.ToError());
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
}

namespace {

template <class T>
Status readInto(Result<std::optional<T>> r, T& out) {
  if (!r) return Fail(r.error());
  if (*r) out = std::move(**r);
  return {};
}

}  // namespace

Result<ControlRequest> decodeRequest(std::string_view line) {
  auto parsed = json::ParseFirst(line);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& v = *parsed;
  // null decodes to the empty request; any other non-object fails.
  if (!v.is_object() && !v.is_null()) return Fail("desktop channel: request is not an object");
  json::Fields f(v);
  ControlRequest req;
  if (auto s = readInto(f.Int64("id"), req.id); !s) return Fail(s.error());
  if (auto s = readInto(f.String("method"), req.method); !s) return Fail(s.error());
  if (const nlohmann::json* p = f.Raw("params")) {
    if (!p->is_object()) return Fail("desktop channel: params is not an object");
    json::Fields pf(*p);
    auto& q = req.params;
    for (auto s : {readInto(pf.String("code"), q.code), readInto(pf.String("path"), q.path),
                   readInto(pf.String("account"), q.account), readInto(pf.String("token"), q.token),
                   readInto(pf.Bool("unavailable"), q.unavailable), readInto(pf.Int64("offset"), q.offset),
                   readInto(pf.Int64("length"), q.length), readInto(pf.String("proxy"), q.proxy)})
      if (!s) return Fail(s.error());
  }
  return req;
}

}  // namespace tessary::node
