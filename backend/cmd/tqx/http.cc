// The gate's HTTP client on libcurl's easy interface.
#include "backend/cmd/tqx/http.h"

#include <curl/curl.h>

#include <memory>

namespace tessary::tqx {

namespace {

#ifndef CURL_WRITEFUNC_ERROR
#define CURL_WRITEFUNC_ERROR 0
#endif

struct Transfer {
  CURL* curl;
  const BodySink* sink;
  long status = 0;
  bool stopped = false;
};

size_t OnBody(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if ((*t->sink)(t->status, std::string_view(data, n))) return n;
  t->stopped = true;
  return CURL_WRITEFUNC_ERROR;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<Answer> Post(const std::string& url, std::string_view content_type, std::string_view body,
                    const BodySink& sink) {
  // Nothing but plain sockets is needed: no TLS to set up.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_NOTHING);
  if (global != CURLE_OK) return Fail(std::string("http client: ") + curl_easy_strerror(global));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("http client: cannot start a request");

  std::string type = "Content-Type: ";
  type += content_type;
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, type.c_str()));
  // An empty "Expect:" keeps curl from waiting for "100 Continue" on large bodies.
  curl_slist* more = headers ? curl_slist_append(headers.get(), "Expect:") : nullptr;
  if (more == nullptr) return Fail("http client: out of memory");

  Transfer t{curl.get(), &sink};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy disables proxies, also those named by the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (t.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  if (rc == CURLE_OK || t.stopped) return Answer{t.status, false};
  if (t.status != 0) return Answer{t.status, true};
  return Fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
}

}  // namespace tessary::tqx
