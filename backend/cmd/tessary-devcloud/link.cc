// The local cloud's link endpoint: upgrade checks, one peer per connection
// on a thread of its own, the node's reports recorded, and calls onto the
// current connection (binary or JSON).
#include "backend/cmd/tessary-devcloud/link.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <utility>

#include "backend/internal/protocol/cloudapi.h"
#include "backend/internal/protocol/cloudmethods.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/json/json.h"
#include "backend/pkg/wsconn/websocket.h"
#include "backend/proto/proto_check.h"

namespace tessary::devcloud {
namespace {

namespace http = boost::beast::http;
namespace cv = computer::v1;
namespace wv = worksync::v1;
namespace pb = google::protobuf;

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Whether the comma-separated offer of Sec-WebSocket-Protocol names ours.
bool OffersSubprotocol(std::string_view offer) {
  while (!offer.empty()) {
    auto comma = offer.find(',');
    if (Trim(offer.substr(0, comma)) == cloudapi::kLinkSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    offer.remove_prefix(comma + 1);
  }
  return false;
}

std::string ErrorBody(std::string_view code, std::string_view message) {
  nlohmann::json j = {{cloudapi::kErrorCodeKey, code}, {cloudapi::kErrorMessageKey, message}};
  return json::Dump(j);
}

HttpResponse Offline() {
  return HttpResponse::Json(409, ErrorBody(cloudapi::kCodeComputerOffline, "no node is connected"));
}

http::request<http::string_body> ToBeast(const HttpRequest& r) {
  http::request<http::string_body> out;
  out.method_string(r.method);
  out.target(r.query.empty() ? r.path : StrCat(r.path, "?", r.query));
  out.version(11);
  for (const auto& [k, v] : r.headers) out.insert(k, v);
  out.body() = r.body;
  return out;
}

template <class M>
Result<std::unique_ptr<M>> Decoded(std::string_view payload) {
  auto m = std::make_unique<M>();
  if (auto st = proto::Decode(payload, m.get()); !st) return Fail(st.error());
  return m;
}

}  // namespace

struct Link::Session {
  std::string device_id;
  std::unique_ptr<worksyncwire::Peer> peer;
  wsconn::WebSocket* ws = nullptr;  // owned by `peer`, alive as long as it
};

Link::Link(Server& server, Cloud& cloud, LinkOptions opts) : server_(server), cloud_(cloud), opts_(opts) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  server_.Upgrade(std::string(cloudapi::kLinkPath), [this](UpgradeRequest&& up) { Accept(std::move(up)); });
  server_.Route("POST", std::string(kDevCallPath), [this](const HttpRequest& req) { return DevCall(req); });
  server_.Route("POST", std::string(kDevClosePath), [this](const HttpRequest& req) {
    std::string reason;
    if (auto v = json::ParseFirst(req.body); v && v->is_object()) {
      if (auto r = json::Fields(*v).String("reason"); r && r->has_value()) reason = **r;
    }
    if (!IsCloseReason(reason))
      return HttpResponse::Json(400, ErrorBody("invalid_request", StrCat("unknown close reason \"", reason,
                                                                         "\"; the node knows ", CloseReasonNames())));
    std::string device = DeviceId();
    if (device.empty()) return Offline();
    // The site removes the device before it tells the node so.
    if (reason == cloudapi::kReasonDeviceRemoved) {
      RemoveDevice(device);
    } else if (!Close(reason)) {
      return Offline();
    }
    return HttpResponse::Json(200, json::Dump(nlohmann::json{{"device_id", device}, {"reason", reason}}));
  });
  server_.Route("POST", std::string(kDevReadingPath), [this](const HttpRequest& req) { return DevReading(req); });
  server_.Route("POST", std::string(kDevDropPath), [this](const HttpRequest&) {
    std::string device = DeviceId();
    if (device.empty() || !Drop()) return Offline();
    return HttpResponse::Json(200, json::Dump(nlohmann::json{{"device_id", device}}));
  });
}

Link::~Link() { Stop(); }

void Link::Stop() {
  std::vector<std::shared_ptr<Session>> live;
  std::list<Worker> workers;
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    live = live_;
    workers.swap(workers_);
  }
  cancel_(std::nullopt);
  for (auto& s : live) s->peer->Close();
  workers.clear();  // joins
  changed_.notify_all();
}

void Link::RefuseNext(Refusal r) {
  std::lock_guard g(mu_);
  refusals_.push_back(std::move(r));
}

Refusal Link::Outdated() {
  return Refusal{426, ErrorBody(cloudapi::kCodeUnsupported, "this version of the desktop app is no longer supported")};
}

void Link::OnRun(RunFunc fn) {
  std::lock_guard g(mu_);
  run_ = std::move(fn);
}

void Link::Accept(UpgradeRequest&& up) {
  std::list<Worker> finished;
  std::lock_guard g(mu_);
  if (stopping_) return;  // the socket closes as `up` goes
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      finished.splice(finished.end(), workers_, it++);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::jthread([this, up = std::move(up), done]() mutable {
                              ServeConnection(std::move(up));
                              done->store(true);
                            }),
                            done});
  // `finished` joins after the lock is released (declared before it).
}

void Link::ServeConnection(UpgradeRequest up) {
  std::optional<Refusal> scripted;
  {
    std::lock_guard g(mu_);
    if (!refusals_.empty()) {
      scripted = std::move(refusals_.front());
      refusals_.pop_front();
    }
  }
  std::string device;
  auto check = [&](const http::request<http::string_body>& req) {
    wsconn::AcceptDecision d;
    d.accept = false;
    d.content_type = "application/json";
    if (scripted) {
      d.status = scripted->status;
      d.body = scripted->body;
      return d;
    }
    if (!OffersSubprotocol(req[http::field::sec_websocket_protocol])) {
      // A node that does not speak this version of the link is too old (or
      // too new) for this cloud: the answer it reads as "outdated".
      d.status = 400;
      d.body = ErrorBody(cloudapi::kCodeUnsupported, StrCat("subprotocol ", cloudapi::kLinkSubprotocol, " required"));
      return d;
    }
    auto dev = cloud_.DeviceByToken(cloudapi::BearerToken(req[http::field::authorization]));
    if (!dev) {
      d.status = 401;
      d.body = ErrorBody("unauthorized", "unknown device token");
      return d;
    }
    device = dev->id;
    d.accept = true;
    d.subprotocol = std::string(cloudapi::kLinkSubprotocol);
    return d;
  };
  auto ws = wsconn::AcceptPlain(std::move(up.socket), ToBeast(up.request), check, opts_.handshake_timeout);
  if (!ws) {
    Note(StrCat("link: upgrade not completed: ", ws.error().Text()));
    return;
  }
  Note(StrCat("link: device ", device, " connected"));

  auto s = std::make_shared<Session>();
  s->device_id = device;
  s->ws = ws->get();
  Session* raw = s.get();
  worksyncwire::PeerOptions peer_opts = opts_.peer;
  peer_opts.before_read = [this, also = opts_.peer.before_read](const Context& ctx, size_t last) {
    if (also) also(ctx, last);
    Pace(ctx, last);
  };
  s->peer = std::make_unique<worksyncwire::Peer>(
      ctx_, std::move(*ws),
      [this, raw](const Context&, std::string_view method, std::string_view payload) {
        return Handle(*raw, method, payload);
      },
      peer_opts);

  std::vector<std::shared_ptr<Session>> replaced;
  {
    std::lock_guard g(mu_);
    if (stopping_) return;  // the peer drops the connection as it goes
    for (auto it = live_.begin(); it != live_.end();) {
      if ((*it)->device_id == device) {
        replaced.push_back(*it);
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
    live_.push_back(s);
    ++accepted_;
  }
  changed_.notify_all();
  for (auto& old : replaced) CloseSession(old, cloudapi::kReasonReplaced);

  auto ended = s->peer->Run();
  Note(StrCat("link: device ", device, " disconnected: ", ended ? "no error" : ended.error().Text()));
  {
    std::lock_guard g(mu_);
    std::erase(live_, s);
  }
  changed_.notify_all();
}

worksyncwire::Reply Link::Handle(const Session&, std::string_view method, std::string_view payload) {
  if (method == "hello") {
    auto m = Decoded<cv::Hello>(payload);
    if (!m) return Fail(m.error());
    {
      std::lock_guard g(mu_);
      hellos_.push_back(**m);
    }
    Note(StrCat("link: hello, version ", (*m)->version(), ", ", (*m)->folders_size(), " shared folders"));
    changed_.notify_all();
    return std::make_unique<cv::Empty>();
  }
  if (method == "folders") {
    auto m = Decoded<cv::Folders>(payload);
    if (!m) return Fail(m.error());
    {
      std::lock_guard g(mu_);
      folders_.push_back(**m);
    }
    changed_.notify_all();
    return std::make_unique<cv::Empty>();
  }
  if (method == "proc.changed") {
    auto m = Decoded<wv::ProcList>(payload);
    if (!m) return Fail(m.error());
    {
      std::lock_guard g(mu_);
      proc_changed_.push_back(**m);
    }
    changed_.notify_all();
    return std::make_unique<cv::Empty>();
  }
  if (method == "cloud.run") {
    auto m = Decoded<cv::CloudRunRequest>(payload);
    if (!m) return Fail(m.error());
    RunFunc run;
    {
      std::lock_guard g(mu_);
      runs_.push_back(**m);
      run = run_;
    }
    changed_.notify_all();
    if (run) {
      auto r = run(**m);
      if (!r) return Fail(r.error());
      return std::make_unique<cv::CloudRunResponse>(std::move(*r));
    }
    auto out = std::make_unique<cv::CloudRunResponse>();
    std::string text;
    for (const auto& a : (*m)->args()) text += (text.empty() ? "" : " ") + a;
    out->set_stdout(text + "\n");
    out->set_exit_code(0);
    return out;
  }
  return Fail(StrCat("unknown method ", method));
}

void Link::Note(std::string_view line) const {
  if (opts_.log) opts_.log(line);
}

std::shared_ptr<Link::Session> Link::Current() const {
  std::lock_guard g(mu_);
  if (live_.empty()) return nullptr;
  return live_.back();
}

void Link::CloseSession(const std::shared_ptr<Session>& s, std::string_view reason) {
  if (!reason.empty()) (void)s->ws->WriteClose(1000, reason, opts_.close_wait);
  s->peer->Close(reason.empty() ? std::nullopt : std::optional<Error>(Error::New(StrCat("closed: ", reason))));
}

bool Link::Close(std::string_view reason) {
  auto s = Current();
  if (!s) return false;
  CloseSession(s, reason);
  return true;
}

bool Link::Drop() {
  auto s = Current();
  if (!s) return false;
  CloseSession(s, "");
  return true;
}

void Link::RemoveDevice(std::string_view id) {
  cloud_.RemoveDevice(id);
  std::vector<std::shared_ptr<Session>> gone;
  {
    std::lock_guard g(mu_);
    for (const auto& s : live_)
      if (s->device_id == id) gone.push_back(s);
  }
  for (auto& s : gone) CloseSession(s, cloudapi::kReasonDeviceRemoved);
}

void Link::SetReading(ReadPace pace) {
  {
    std::lock_guard g(pace_mu_);
    pace_ = pace;
    ++pace_gen_;
  }
  pace_changed_.notify_all();
}

void Link::Pace(const Context& ctx, size_t last) {
  auto wake = ctx.AfterFunc([this] {
    std::lock_guard g(pace_mu_);
    pace_changed_.notify_all();
  });
  std::unique_lock lk(pace_mu_);
  const uint64_t gen = pace_gen_;
  if (!pace_.paused && pace_.bytes_per_second > 0 && last > 0) {
    // The message just read is paid for before the next read starts.
    const auto cost = std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<long double>(last) * 1e9L / static_cast<long double>(pace_.bytes_per_second)));
    pace_changed_.wait_for(lk, cost, [&] { return ctx.Done() || pace_gen_ != gen; });
  }
  if (!pace_.paused || ctx.Done()) return;
  ++paused_readers_;
  pace_changed_.notify_all();  // WaitReadingPaused
  pace_changed_.wait(lk, [&] { return !pace_.paused || ctx.Done(); });
  --paused_readers_;
}

uint64_t Link::StrayReplies() const {
  auto s = Current();
  return s ? s->peer->StrayReplies() : 0;
}

bool Link::WaitReadingPaused(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  std::unique_lock lk(pace_mu_);
  return pace_changed_.wait_until(lk, until, [&] { return paused_readers_ > 0; });
}

template <class Pred>
bool Link::WaitUntil(Clock::duration timeout, Pred pred) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return pred(); });
}

size_t Link::Accepted() const {
  std::lock_guard g(mu_);
  return accepted_;
}

bool Link::Connected() const {
  std::lock_guard g(mu_);
  return !live_.empty();
}

std::string Link::DeviceId() const {
  std::lock_guard g(mu_);
  return live_.empty() ? std::string() : live_.back()->device_id;
}

bool Link::WaitConnected(size_t n, Clock::duration timeout) const {
  return WaitUntil(timeout, [&] { return accepted_ >= n && !live_.empty(); });
}

bool Link::WaitDisconnected(Clock::duration timeout) const {
  return WaitUntil(timeout, [&] { return live_.empty(); });
}

bool Link::WaitHello(size_t n, Clock::duration timeout) const {
  return WaitUntil(timeout, [&] { return hellos_.size() >= n; });
}

bool Link::WaitFolders(size_t n, Clock::duration timeout) const {
  return WaitUntil(timeout, [&] { return folders_.size() >= n; });
}

bool Link::WaitProcChanged(size_t n, Clock::duration timeout) const {
  return WaitUntil(timeout, [&] { return proc_changed_.size() >= n; });
}

std::vector<cv::Hello> Link::Hellos() const {
  std::lock_guard g(mu_);
  return hellos_;
}

std::optional<cv::Hello> Link::LastHello() const {
  std::lock_guard g(mu_);
  if (hellos_.empty()) return std::nullopt;
  return hellos_.back();
}

std::vector<cv::Folders> Link::Folders() const {
  std::lock_guard g(mu_);
  return folders_;
}

std::vector<wv::ProcList> Link::ProcChanged() const {
  std::lock_guard g(mu_);
  return proc_changed_;
}

std::vector<cv::CloudRunRequest> Link::Runs() const {
  std::lock_guard g(mu_);
  return runs_;
}

Status Link::Call(const Context& ctx, std::string_view method, const pb::Message& request, pb::Message* reply) {
  auto s = Current();
  if (!s) return Fail(RemoteError{std::string(cloudapi::kCodeComputerOffline), "no node is connected"}.ToError());
  return s->peer->Call(ctx, method, request, reply);
}

Result<worksyncwire::DecodedFrame> Link::CallInPlace(const Context& ctx, std::string_view method,
                                                     const pb::Message& request) {
  auto s = Current();
  if (!s) return Fail(RemoteError{std::string(cloudapi::kCodeComputerOffline), "no node is connected"}.ToError());
  return s->peer->CallInPlace(ctx, method, request);
}

Result<std::string> Link::CallJson(const Context& ctx, std::string_view method, std::string_view text) {
  const cloudapi::CloudMethod* m = cloudapi::FindCloudMethod(method);
  if (m == nullptr) return Fail(StrCat("unknown method ", method, "; the methods are ", cloudapi::CloudMethodNames()));
  std::unique_ptr<pb::Message> req(m->request.New());
  std::unique_ptr<pb::Message> rep(m->reply.New());
  std::string body = Trim(text).empty() ? std::string("{}") : std::string(text);
  pb::util::JsonParseOptions in;
  if (auto st = pb::util::JsonStringToMessage(body, req.get(), in); !st.ok())
    return Fail(StrCat("invalid params for ", method, ": ", std::string(st.message())));
  if (auto st = Call(ctx, method, *req, rep.get()); !st) return Fail(st.error());
  pb::util::JsonPrintOptions out;
  out.preserve_proto_field_names = true;
  out.always_print_primitive_fields = true;
  std::string printed;
  if (auto st = pb::util::MessageToJsonString(*rep, &printed, out); !st.ok())
    return Fail(StrCat("reply of ", method, ": ", std::string(st.message())));
  return printed;
}

HttpResponse Link::DevCall(const HttpRequest& req) {
  auto v = json::ParseFirst(req.body);
  if (!v || !v->is_object()) return HttpResponse::Json(400, ErrorBody("invalid_request", "a JSON object is required"));
  auto method = json::Fields(*v).String("method");
  if (!method || !method->has_value() || (*method)->empty())
    return HttpResponse::Json(400, ErrorBody("invalid_request", "method is required"));
  const nlohmann::json* params = json::Fields(*v).Raw("params");
  std::string params_text = params ? json::Dump(*params) : "{}";
  auto [ctx, cancel] = Context::WithTimeout(ctx_, opts_.dev_call_timeout);
  auto out = CallJson(ctx, **method, params_text);
  cancel(std::nullopt);
  if (out) return HttpResponse::Json(200, std::move(*out));
  if (const auto* re = out.error().As<RemoteError>())
    return HttpResponse::Json(re->code == cloudapi::kCodeComputerOffline ? 503 : 502, ErrorBody(re->code, re->message));
  return HttpResponse::Json(400, ErrorBody("invalid_request", out.error().Text()));
}

HttpResponse Link::DevReading(const HttpRequest& req) {
  auto v = json::ParseFirst(req.body);
  if (!v || !v->is_object()) return HttpResponse::Json(400, ErrorBody("invalid_request", "a JSON object is required"));
  json::Fields fields(*v);
  auto paused = fields.Bool("paused");
  auto rate = fields.Uint64("bytes_per_second");
  if (!paused || !rate) return HttpResponse::Json(400, ErrorBody("invalid_request", "paused is a bool, bytes_per_second a count"));
  SetReading(ReadPace{paused->value_or(false), rate->value_or(0)});
  return HttpResponse::Json(200, "{}");
}

bool IsCloseReason(std::string_view reason) {
  return std::any_of(std::begin(kCloseReasons), std::end(kCloseReasons),
                     [&](const CloseReason& r) { return r.name == reason; });
}

std::string CloseReasonNames() {
  std::string out;
  for (const CloseReason& r : kCloseReasons) out += StrCat(out.empty() ? "" : ", ", r.name);
  return out;
}

Result<std::string> PostDev(const std::string& origin, std::string_view path, std::string body) {
  httpclient::Client client({});
  httpclient::Request r;
  r.method = "POST";
  r.url = origin + std::string(path);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  r.max_body = 256u << 20;
  auto res = client.Do(Context::Background(), r);
  if (!res) return Fail(res.error());
  if (res->status == 200) return std::move(res->body);
  if (auto v = json::ParseFirst(res->body); v && v->is_object()) {
    auto code = json::Fields(*v).String("code");
    auto message = json::Fields(*v).String("message");
    if (code && code->has_value())
      return Fail(RemoteError{**code, message && message->has_value() ? **message : ""}.ToError());
  }
  return Fail(StrCat("status ", res->status, ": ", res->body));
}

Result<std::string> PostCall(const std::string& origin, std::string_view method, std::string_view params_json) {
  nlohmann::json params = nlohmann::json::object();
  if (!Trim(params_json).empty()) {
    auto p = json::ParseFirst(params_json);
    if (!p) return Fail(StrCat("invalid params: ", p.error().Text()));
    params = std::move(*p);
  }
  nlohmann::json body = {{"method", method}, {"params", std::move(params)}};
  return PostDev(origin, kDevCallPath, json::Dump(body));
}

}  // namespace tessary::devcloud
