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

constexpr const char* kProtocols = "http,https";
constexpr long kMaxRedirects = 10;
// How long the loop sleeps in curl_multi_poll before looking again; the
// Context wakes it earlier.
constexpr int kPollMillis = 1000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string body;
  size_t max = 0;
  bool truncated = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * n;
  size_t room = sink->max - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;  // stops the transfer: the rest stays unread
  }
  sink->body.append(data, len);
  return len;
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

Client::Client(Options options) : options_(std::move(options)) { GlobalInit(); }

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  const std::string method = Upper(request.method.empty() ? std::string("GET") : request.method);
  const std::string where = StrCat(method, " \"", request.url, "\"");
  auto fail = [&](std::string_view detail) { return Fail(Error::New(StrCat(where, ": ", detail))); };

  if (auto err = ctx.Err()) return Fail(Error::Prefix(where, *err));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot make a transfer");
  CURL* h = easy.get();

  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  sink.max = request.max_body;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) addHeader(value.empty() ? name + ";" : name + ": " + value);
  // libcurl would otherwise hold a larger body back for a 100 reply.
  addHeader("Expect:");

  const std::string proxy = options_.proxy ? options_.proxy() : std::string();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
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

  if (cancelled) return Fail(Error::Prefix(where, ctx.Err().value_or(Canceled())));

  Response out;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  if (result == CURLE_WRITE_ERROR && sink.truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    Error e = Error::New(StrCat(where, ": ", detail));
    if (result == CURLE_OPERATION_TIMEDOUT) e = Error::Wrapping(e.Text(), {TimedOut()});
    return Fail(e);
  }
  out.body = std::move(sink.body);
  out.truncated = sink.truncated;
  return out;
}

}  // namespace tessary::httpclient
