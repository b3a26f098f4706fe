// The local cloud's routes, the HTTP client against it (body cap, context,
// time-out, protocols) and the route the client's connections take through
// a proxy: only the one the client is given, never the environment's.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/internal/protocol/cloudapi.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/json/json.h"
#include "backend/testsupport/proxy.h"
#include "backend/testsupport/scoped_env.h"

namespace tessary::devcloud {
namespace {

using namespace std::chrono_literals;
using httpclient::Client;
using httpclient::Request;

class DevcloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    cloud = std::make_unique<Cloud>(*server);
  }
  void TearDown() override {
    if (server) server->Stop();
  }
  Request Post(std::string_view path, std::string body) {
    Request r;
    r.method = "POST";
    r.url = server->Origin() + std::string(path);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }
  std::unique_ptr<Server> server;
  std::unique_ptr<Cloud> cloud;
};

TEST_F(DevcloudTest, PairsOnlyIssuedCodesOnceAndRemovesDevicesByToken) {
  Client c({});
  std::string code = cloud->IssueCode();
  auto bad = c.Do(Context::Background(), Post(cloudapi::kPairPath, R"({"code":"NOPE1234"})"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"code":"invalid_pairing_code"})");

  auto ok = c.Do(Context::Background(),
                 Post(cloudapi::kPairPath, R"({"code":")" + code + R"(","label":"box","platform":"linux","protocol":"p","version":"v"})"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200);
  auto reply = json::ParseFirst(ok->body);
  ASSERT_TRUE(reply);
  std::string token = (*reply)["token"].get<std::string>();
  std::string id = (*reply)["device_id"].get<std::string>();
  ASSERT_EQ(cloud->devices().size(), 1u);
  EXPECT_EQ(cloud->devices()[0].label, "box");
  EXPECT_EQ(cloud->DeviceByToken(token)->id, id);

  auto again = c.Do(Context::Background(), Post(cloudapi::kPairPath, R"({"code":")" + code + R"("})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400) << "a code is good for one pairing";

  Request del;
  del.method = "DELETE";
  del.url = server->Origin() + std::string(cloudapi::kDevicePath);
  del.headers = {{"Authorization", "Bearer " + token}};
  auto gone = c.Do(Context::Background(), del);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 204);
  EXPECT_TRUE(cloud->devices().empty());
  auto twice = c.Do(Context::Background(), del);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 401);
}

TEST_F(DevcloudTest, ScriptedAnswersComeOnceInOrderThenTheNormalOne) {
  Client c({});
  cloud->Script(cloudapi::kClientErrorsPath, {401, R"({"code":"x"})"});
  cloud->Script(cloudapi::kClientErrorsPath, {0, "", 50ms});
  auto first = c.Do(Context::Background(), Post(cloudapi::kClientErrorsPath, "a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 401);
  auto start = std::chrono::steady_clock::now();
  auto second = c.Do(Context::Background(), Post(cloudapi::kClientErrorsPath, "b"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  auto third = c.Do(Context::Background(), Post(cloudapi::kClientErrorsPath, "c"));
  ASSERT_TRUE(third);
  EXPECT_EQ(cloud->ClientErrors(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(cloud->received().size(), 3u);
}

TEST_F(DevcloudTest, UnknownPathAndWrongMethod) {
  Client c({});
  Request r;
  r.url = server->Origin() + "/nothing";
  auto nf = c.Do(Context::Background(), r);
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  r.url = server->Origin() + std::string(cloudapi::kPairPath);
  auto wm = c.Do(Context::Background(), r);
  ASSERT_TRUE(wm);
  EXPECT_EQ(wm->status, 405);
}

TEST_F(DevcloudTest, BodyIsCutAtTheLimitAndTheRestLeftUnread) {
  std::string big(3 << 20, 'x');
  server->Route("GET", "/big", [&](const HttpRequest&) { return HttpResponse::Json(200, big); });
  Client c({});
  Request r;
  r.url = server->Origin() + "/big";
  r.max_body = 1 << 20;
  auto res = c.Do(Context::Background(), r);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), size_t{1} << 20);
  EXPECT_TRUE(res->truncated);
  r.max_body = big.size();
  res = c.Do(Context::Background(), r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), big.size());
  EXPECT_FALSE(res->truncated);
}

TEST_F(DevcloudTest, CancellingTheContextEndsASlowExchangeAtOnce) {
  cloud->Script(cloudapi::kPairPath, {200, "{}", 10s});
  Client c({});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = c.Do(ctx, Post(cloudapi::kPairPath, "{}"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(Canceled())) << res.error().Text();
  EXPECT_LT(took, 2s);
}

TEST_F(DevcloudTest, TimeOutEndsTheExchange) {
  cloud->Script(cloudapi::kPairPath, {200, "{}", 10s});
  httpclient::Options o;
  o.timeout = 200ms;
  Client c(o);
  auto res = c.Do(Context::Background(), Post(cloudapi::kPairPath, "{}"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(httpclient::TimedOut())) << res.error().Text();
  EXPECT_NE(res.error().Text().find(std::string("POST \"") + server->Origin()), std::string::npos);
}

TEST(HttpClientTest, SpeaksOnlyHttpAndHttps) {
  Client c({});
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
    Request r;
    r.url = url;
    auto res = c.Do(Context::Background(), r);
    EXPECT_FALSE(res) << url;
  }
}

TEST(HttpClientTest, RefusedConnectionIsAnErrorNamingTheRequest) {
  Client c({});
  Request r;
  r.method = "delete";
  r.url = "http://127.0.0.1:1/api/computer/device";
  auto res = c.Do(Context::Background(), r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text().rfind("DELETE \"http://127.0.0.1:1/api/computer/device\": ", 0), 0u)
      << res.error().Text();
}

using testsupport::ScopedEnv;

TEST_F(DevcloudTest, ProxyComesOnlyFromTheClientsOwnSetting) {
  auto mine = testsupport::TestProxy::Start();
  auto theirs = testsupport::TestProxy::Start();
  ASSERT_TRUE(mine && theirs);
  ScopedEnv e1("http_proxy", (*theirs)->URL());
  ScopedEnv e2("HTTP_PROXY", (*theirs)->URL());
  ScopedEnv e3("HTTPS_PROXY", (*theirs)->URL());
  ScopedEnv e4("ALL_PROXY", (*theirs)->URL());
  // A bypass list in the environment must not take requests off our proxy.
  ScopedEnv e5("NO_PROXY", "127.0.0.1,localhost");
  ScopedEnv e6("no_proxy", "127.0.0.1,localhost");

  std::string route;
  httpclient::Options o;
  o.proxy = [&] { return route; };
  Client c(o);
  auto direct = c.Do(Context::Background(), Post(cloudapi::kClientErrorsPath, "direct"));
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->status, 204);
  route = (*mine)->URL();
  auto proxied = c.Do(Context::Background(), Post(cloudapi::kClientErrorsPath, "proxied"));
  ASSERT_TRUE(proxied) << proxied.error().Text();
  EXPECT_EQ(proxied->status, 204);

  EXPECT_TRUE((*theirs)->Requests().empty());
  EXPECT_EQ((*mine)->Requests(),
            (std::vector<std::string>{"POST " + server->Origin() + std::string(cloudapi::kClientErrorsPath) + " HTTP/1.1"}));
  EXPECT_EQ(cloud->ClientErrors(), (std::vector<std::string>{"direct", "proxied"}));
}

// A self-signed certificate for 127.0.0.1, made for the test, and a TLS
// server that answers every request with 200 "tls".
class TlsServer {
 public:
  TlsServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    std::string dir = (std::filesystem::temp_directory_path() / "tessary-tls-XXXXXX").string();
    dir_ = ::mkdtemp(dir.data());
    ca_file = (dir_ / "ca.pem").string();
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO* cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, cert);
    auto text = [](BIO* b) {
      char* p = nullptr;
      long n = BIO_get_mem_data(b, &p);
      return std::string(p, static_cast<size_t>(n));
    };
    ctx_.use_certificate_chain(boost::asio::buffer(text(cb)));
    ctx_.use_private_key(boost::asio::buffer(text(kb)), boost::asio::ssl::context::pem);
    BIO_free(kb);
    BIO_free(cb);
    X509_free(cert);
    EVP_PKEY_free(key);

    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this] { Serve(); });
  }
  ~TlsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port); }

  std::string ca_file;
  uint16_t port = 0;

 private:
  void Serve() {
    namespace http = boost::beast::http;
    for (;;) {
      boost::asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(sock, ctx_);
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused our certificate
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(tls, buf, req, ec);
      if (ec) continue;
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "tls";
      res.keep_alive(false);
      res.prepare_payload();
      http::write(tls, res, ec);
      tls.shutdown(ec);
    }
  }
  std::filesystem::path dir_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::jthread thread_;
};

TEST(HttpClientTest, VerifiesTlsPeersAlwaysAndTrustsOnlyTheGivenRoots) {
  TlsServer tls;
  Request r;
  r.url = tls.Origin() + "/x";
  auto untrusted = Client({}).Do(Context::Background(), r);
  ASSERT_FALSE(untrusted) << "a self-signed certificate is refused with the system's roots";

  httpclient::Options o;
  o.ca_file = tls.ca_file;
  auto trusted = Client(o).Do(Context::Background(), r);
  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "tls");

  // The same root does not vouch for another name.
  Request other = r;
  other.url = "https://localhost:" + std::to_string(tls.port) + "/x";
  EXPECT_FALSE(Client(o).Do(Context::Background(), other));

  // Through the proxy an https request is tunnelled with CONNECT.
  auto proxy = testsupport::TestProxy::Start();
  ASSERT_TRUE(proxy);
  o.proxy = [&] { return (*proxy)->URL(); };
  auto tunnelled = Client(o).Do(Context::Background(), r);
  ASSERT_TRUE(tunnelled) << tunnelled.error().Text();
  EXPECT_EQ(tunnelled->body, "tls");
  EXPECT_EQ((*proxy)->Requests(), (std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(tls.port) + " HTTP/1.1"}));
}

}  // namespace
}  // namespace tessary::devcloud
