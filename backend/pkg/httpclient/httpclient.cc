// libcurl behind Client: one multi handle and one easy handle a request, so
// a request's Context can wake the transfer loop the moment it ends.
#include "backend/pkg/httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "backend/pkg/errors/strcat.h"

namespace tessary::httpclient {
namespace {

// What the write and header callbacks of one transfer share.
struct Sink {
  CURL* easy = nullptr;
  // Do: the body up to `max`.
  std::string body;
  size_t max = 0;
  bool truncated = false;
  // Stream: the handlers, the final response's headers, and whether the
  // head was handed over / a handler asked to stop.
  const StreamHandlers* handlers = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headed = false;
  bool stopped = false;

  int Status() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }
  // Hands the head over once; false when the handler stops the exchange.
  bool Head() {
    if (headed) return !stopped;
    headed = true;
    if (handlers->on_head && !handlers->on_head(Status(), headers)) stopped = true;
    return !stopped;
  }
};

constexpr const char* kProtocols = "http,https";
constexpr long kMaxRedirects = 10;
// How long the loop sleeps in curl_multi_poll before looking again; the
// Context wakes it earlier.
constexpr int kPollMillis = 1000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->handlers != nullptr) {
    if (!sink->Head()) return 0;
    if (len > 0 && sink->handlers->on_data && !sink->handlers->on_data(std::string_view(data, len))) {
      sink->stopped = true;
      return 0;
    }
    return len;
  }
  size_t room = sink->max - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;  // stops the transfer: the rest stays unread
  }
  sink->body.append(data, len);
  return len;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Collects the header lines of the latest response; a status line starts
// a new response (a redirect or an interim 1xx one came before).
size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    sink->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    sink->headers.emplace_back(std::string(TrimLine(line.substr(0, colon))), std::string(TrimLine(line.substr(colon + 1))));
  }
  return len;
}

// Transport failures that the network itself caused.
bool NetworkFailure(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

const Error& TimedOut() {
  static const Error e = Error::New("timed out");
  return e;
}

const Error& NetworkError() {
  static const Error e = Error::New("network error");
  return e;
}

Client::Client(Options options) : options_(std::move(options)) { GlobalInit(); }

namespace {

Result<int> Exchange(const Options& options_, const Context& ctx, const Request& request, Sink& sink) {
  const std::string method = Upper(request.method.empty() ? std::string("GET") : request.method);
  const std::string where = StrCat(method, " \"", request.url, "\"");
  auto fail = [&](std::string_view detail) { return Fail(Error::New(StrCat(where, ": ", detail))); };

  if (auto err = ctx.Err()) return Fail(Error::Prefix(where, *err));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot make a transfer");
  CURL* h = easy.get();
  sink.easy = h;

  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(value.empty() ? name + ";" : name + ": " + value);
  // libcurl would otherwise hold a larger body back for a 100 reply.
  add_header("Expect:");

  const std::string proxy = options_.proxy ? options_.proxy() : std::string();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options_.https_redirects_only ? "https" : kProtocols);
  if (options_.http1_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (options_.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Always set, so libcurl never takes a proxy or a bypass list from the
  // environment: "" is a direct connection, and an empty no-proxy list
  // sends every host through the proxy.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  }
  if (options_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (sink.handlers != nullptr) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    if (request.piece > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.piece));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("cannot start the transfer");
  CURLM* m = multi.get();
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  {
    // Wakes the loop below when the Context ends; destroyed (and so
    // waited for) before the multi handle goes.
    AfterFuncHandle wake = ctx.AfterFunc([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return fail(curl_multi_strerror(mc));
      }
      if (running == 0) break;
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      mc = curl_multi_poll(m, nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return fail(curl_multi_strerror(mc));
      }
    }
    if (!cancelled) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
    wake.Stop();
  }
  curl_multi_remove_handle(m, h);

  // A handler that stopped the exchange ends it as the caller wished, even
  // when the context ended at the same moment.
  if (cancelled && !sink.stopped) return Fail(Error::Prefix(where, ctx.Err().value_or(Canceled())));

  if (result == CURLE_WRITE_ERROR && (sink.truncated || sink.stopped)) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    std::string text = StrCat(where, ": ", detail);
    if (result == CURLE_OPERATION_TIMEDOUT) return Fail(Error::Wrapping(std::move(text), {TimedOut()}));
    if (result == CURLE_PARTIAL_FILE) return Fail(Error::Wrapping(std::move(text), {NetworkError(), UnexpectedEOF()}));
    if (NetworkFailure(result)) return Fail(Error::Wrapping(std::move(text), {NetworkError()}));
    return Fail(Error::New(std::move(text)));
  }
  if (sink.handlers != nullptr && !sink.stopped) (void)sink.Head();
  return sink.Status();
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  Sink sink;
  sink.max = request.max_body;
  auto done = Exchange(options_, ctx, request, sink);
  if (!done) return Fail(done.error());
  Response out;
  out.status = *done;
  out.body = std::move(sink.body);
  out.truncated = sink.truncated;
  return out;
}

Result<int> Client::Stream(const Context& ctx, const Request& request, const StreamHandlers& handlers) const {
  Sink sink;
  sink.handlers = &handlers;
  return Exchange(options_, ctx, request, sink);
}

}  // namespace tessary::httpclient
