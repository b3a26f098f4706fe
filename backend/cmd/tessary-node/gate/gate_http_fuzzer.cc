// Fuzzes the gate's request handling without a network: the first byte
// sets how many bytes each read hands over (so heads and bodies arrive
// split at every place), the rest is what a client sent on a connection.
// The run route answers from the request itself and the runtime route
// reports one state, so every route and answer is reachable. Whatever the
// bytes, the exchange must end, and everything written must be an HTTP/1.1
// answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cmd/tessary-node/gate/gate_http.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/fuzzseed/fuzzseed.h"

namespace {

using namespace tessary;
using namespace tessary::node;
namespace cv = ::tessary::computer::v1;

constexpr std::string_view kSecret = "ABCDEFGHIJKLMNOPQRSTUVWX23";

class MemoryStream : public GateStream {
 public:
  MemoryStream(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}

  Result<size_t> Read(char* buf, size_t n, std::optional<Context::Clock::time_point>) override {
    size_t take = std::min({n, piece_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, take);
    pos_ += take;
    return take;
  }
  Status Write(std::string_view bytes) override {
    if (bytes.substr(0, 9) != "HTTP/1.1 " && !streaming_) std::abort();
    // After a streamed head, the lines follow as further writes.
    if (bytes.find("application/x-ndjson") != std::string_view::npos) streaming_ = true;
    written_ += bytes.size();
    return {};
  }
  void Admitted() override {}
  void Watching(const Context& ctx, const std::function<void(const Context&)>& fn) override { fn(ctx); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t pos_ = 0;
  bool streaming_ = false;
  size_t written_ = 0;
};

class OneStepRuntime : public RuntimeManager {
 public:
  RuntimeStatus Progress() override { return {"pending"}; }
  void Kick() override {}
  void Run(const Context&) override {}
  std::string Current() override { return {}; }
  std::string Version() override { return {}; }
  Result<std::string> Ready(const Context&, const std::function<void(const RuntimeStatus&)>& report) override {
    report({"downloading", 1, 2, 0});
    return std::string("/cache/runtime/1.0.0");
  }
};

GateRoutes& routes() {
  static OneStepRuntime runtime;
  static GateRoutes r{std::string(kSecret),
                      [](const Context&, const cv::CloudRunRequest& req) -> Result<cv::CloudRunResponse> {
                        if (req.task() == "fail") return Fail("computer_offline: not connected to Tessary");
                        cv::CloudRunResponse out;
                        for (const auto& a : req.args()) out.mutable_stdout()->append(a);
                        out.set_stderr(req.directory());
                        out.set_exit_code(static_cast<int32_t>(req.args_size()));
                        return out;
                      },
                      &runtime};
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string run = StrCat("/", kSecret);
  const std::string runtime = StrCat(run, "/runtime");
  auto post = [](std::string_view path, std::string_view body, std::string_view extra = {}) {
    return StrCat("POST ", path, " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ", body.size(), "\r\n", extra,
                  "\r\n", body);
  };
  const std::vector<std::string> requests = {
      post(run, R"({"task":"t","args":["a","b"],"directory":"C:\\work\\x"})",
           "Content-Type: application/json\r\n"),
      post(run, R"({"task":"fail"})"),
      post(run, R"({"args":null})", "Expect: 100-continue\r\n"),
      post(runtime, ""),
      post(run + "/", "{}"),
      StrCat("GET ", run, " HTTP/1.1\r\nHost: x\r\n\r\n"),
      StrCat("POST ", run, " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n"),
      StrCat("POST ", runtime, " HTTP/1.0\r\n\r\n"),
  };
  std::vector<std::string> seeds;
  for (const auto& r : requests) {
    seeds.push_back(std::string(1, '\xff') + r);  // whole reads
    seeds.push_back(std::string(1, '\x02') + r);  // three bytes at a time
  }
  tessary::fuzzseed::WriteIfAsked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + (data[0] % 64);
  if (data[0] == 0xff) piece = size;
  MemoryStream stream(data + 1, size - 1, piece);
  GateOptions opts;
  opts.head_limit = 8u << 10;
  ServeGateExchange(Context::Background(), stream, routes(), opts, Context::Clock::now() + std::chrono::hours(1));
  return 0;
}
