// Test support for the node supervisor.
#include "desktop/supervisor/testing/supervisor_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "backend/pkg/errors/strcat.h"
#include "backend/platform/io.h"
#include "desktop/config/config.h"
#include "desktop/config/permissions.h"
#include "desktop/shell/package.h"
#include "desktop/supervisor/supervisor.h"

namespace tessary::desktop::supervisor::testing {

std::string NodeBinary() { return TESSARY_TEST_NODE_BINARY; }
std::string DevcloudBinary() { return TESSARY_TEST_DEVCLOUD_BINARY; }
std::string FakeNodeBinary() { return TESSARY_TEST_FAKE_NODE_BINARY; }

// ---- the devcloud -------------------------------------------------------------------

namespace {
// The devcloud's second line, and each line after a "code" request.
constexpr std::string_view kCodePrefix = "pairing code: ";
}  // namespace

Result<std::unique_ptr<DevCloud>> DevCloud::Start(const std::string& log_path) {
  std::unique_ptr<DevCloud> cloud(new DevCloud());
  auto input = tessary::platform::MakePipe();
  auto output = tessary::platform::MakePipe();
  if (!input || !output) return Fail("devcloud: pipe");
  tessary::platform::Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log) return Fail(SystemError{"open", log_path, errno}.ToError());
  auto process = tessary::platform::Spawn({.argv = {DevcloudBinary()},
                                  .env = tessary::platform::CurrentEnvironment(),
                                  .stdin_fd = &input->read,
                                  .stdout_fd = &output->write,
                                  .stderr_fd = &log});
  if (!process) return Fail(process.error());
  cloud->process_ = std::move(*process);
  cloud->input_ = std::move(input->write);
  cloud->output_ = std::move(output->read);
  cloud->reader_ = std::make_unique<desktopchannel::LineReader>(cloud->output_.get());
  auto origin = cloud->NextLine();
  if (!origin) return Fail(origin.error());
  cloud->origin_ = *origin;
  auto code = cloud->NextLine();
  if (!code || !code->starts_with(kCodePrefix)) return Fail("devcloud: no pairing code");
  cloud->first_code_ = code->substr(kCodePrefix.size());
  return cloud;
}

DevCloud::~DevCloud() {
  (void)process_.Signal(SIGTERM);
  (void)process_.WaitUntil(std::chrono::steady_clock::now() + kPatience);
}

Result<std::string> DevCloud::NextLine() {
  auto line = reader_->Next();
  if (!line) return Fail(line.error());
  if (!*line) return Fail("devcloud: its output ended");
  return std::string(**line);
}

Result<std::string> DevCloud::NewCode() {
  if (!first_code_.empty()) return std::exchange(first_code_, std::string());
  if (auto w = tessary::platform::WriteAll(input_.get(), "code\n"); !w) return Fail(w.error());
  auto line = NextLine();
  if (!line) return Fail(line.error());
  if (!line->starts_with(kCodePrefix)) return Fail("devcloud: not a pairing code: " + *line);
  return line->substr(kCodePrefix.size());
}

// ---- the in-memory keychain ---------------------------------------------------------

Status MemoryStore::Take(std::string_view kind) {
  ++calls_[std::string(kind)];
  auto it = failures_.find(kind);
  if (it == failures_.end() || it->second.empty()) return {};
  std::string text = it->second.front();
  it->second.erase(it->second.begin());
  return Fail(std::move(text));
}

Result<std::string> MemoryStore::Read(std::string_view service, std::string_view user) {
  std::lock_guard g(mu_);
  if (auto failed = Take("read"); !failed) return Fail(failed.error());
  auto it = items_.find({std::string(service), std::string(user)});
  if (it == items_.end()) return Fail(platform::ErrNoCredential());
  return it->second;
}

Status MemoryStore::Write(std::string_view service, std::string_view user, std::string_view secret) {
  std::lock_guard g(mu_);
  if (auto failed = Take("write"); !failed) return failed;
  items_[{std::string(service), std::string(user)}] = std::string(secret);
  return {};
}

Status MemoryStore::Delete(std::string_view service, std::string_view user) {
  std::lock_guard g(mu_);
  if (auto failed = Take("delete"); !failed) return failed;
  if (items_.erase({std::string(service), std::string(user)}) == 0) return Fail(platform::ErrNoCredential());
  return {};
}

void MemoryStore::FailNext(std::string kind, std::string text) {
  std::lock_guard g(mu_);
  failures_[std::move(kind)].push_back(std::move(text));
}

std::optional<std::string> MemoryStore::Secret(std::string_view service, std::string_view user) const {
  std::lock_guard g(mu_);
  auto it = items_.find({std::string(service), std::string(user)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryStore::Put(std::string service, std::string user, std::string secret) {
  std::lock_guard g(mu_);
  items_[{std::move(service), std::move(user)}] = std::move(secret);
}

int MemoryStore::Calls(std::string_view kind) const {
  std::lock_guard g(mu_);
  auto it = calls_.find(kind);
  return it == calls_.end() ? 0 : it->second;
}

namespace {
// Lends the shared store to a Keychain, which owns what it opens.
class BorrowedStore final : public platform::CredentialStore {
 public:
  explicit BorrowedStore(std::shared_ptr<MemoryStore> store) : store_(std::move(store)) {}
  Result<std::string> Read(std::string_view s, std::string_view u) override { return store_->Read(s, u); }
  Status Write(std::string_view s, std::string_view u, std::string_view secret) override {
    return store_->Write(s, u, secret);
  }
  Status Delete(std::string_view s, std::string_view u) override { return store_->Delete(s, u); }

 private:
  std::shared_ptr<MemoryStore> store_;
};
}  // namespace

Keychain::Opener OpenMemory(std::shared_ptr<MemoryStore> store) {
  return [store]() -> Result<std::unique_ptr<platform::CredentialStore>> {
    return std::make_unique<BorrowedStore>(store);
  };
}

// ---- the log ------------------------------------------------------------------------

std::shared_ptr<CaptureSink> CaptureSink::Install() {
  auto sink = std::make_shared<CaptureSink>();
  spdlog::default_logger()->sinks().push_back(sink);
  return sink;
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  cv_.notify_all();
}

std::vector<CaptureSink::Record> CaptureSink::Records() {
  std::lock_guard g(mutex_);
  return records_;
}

bool CaptureSink::WaitFor(std::string_view prefix, size_t n) {
  std::unique_lock lk(mutex_);
  return cv_.wait_for(lk, kPatience, [&] {
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
             return r.message.starts_with(prefix);
           })) >= n;
  });
}

// ---- the desktop ----------------------------------------------------------------------

Desktop::Desktop(const std::string& root, std::optional<std::string> package, framework::Dispatch commands)
    : root_(root) {
  framework::XdgEnvironment folders{.home = root + "/home",
                                    .config_home = root + "/config",
                                    .data_home = root + "/data",
                                    .cache_home = root + "/cache",
                                    .state_home = root + "/state",
                                    .runtime_dir = root + "/run"};
  const bool pages = !commands.Names().empty();
  app_ = framework::fake::FakeApp::Create(
      config::BuildContext(config::Deployment{.site_origin = std::string(kSiteOrigin)}),
      framework::AppSetup{.commands = std::move(commands)}, framework::fake::FakeOptions{.folders = std::move(folders)});
  app_->Manage(std::make_shared<shell::Package>(std::make_shared<FixedIdentity>(std::move(package))));
  if (!pages) return;
  // A capability that did not build shows as calls refused by the ACL.
  (void)app_->acl().AddCapability(config::SiteCapability(kSiteOrigin));
  main_ = app_->AddWindow("main", std::string(kSitePage));
}

framework::Outcome Desktop::Call(std::string command, framework::Json args) {
  return app_->Invoke("main", std::string(kSitePage), std::move(command), framework::InvokePayload::FromJson(std::move(args)))
      ->Wait();
}

Desktop::~Desktop() { Finish(); }

std::filesystem::path Desktop::DataDir() const { return app_->Folder(framework::UserFolder::kData).value(); }
std::filesystem::path Desktop::LogDir() const { return shell::AppLogDir(*app_).value(); }

NodeOptions Desktop::Options(std::string program) const {
  std::filesystem::create_directories(root_ + "/home");
  return NodeOptions{.program = std::move(program),
                     .proxy_for_url = [](std::string_view) { return std::string(); },
                     .child_environment = {"HOME=" + root_ + "/home", "TMPDIR=" + root_ + "/home"}};
}

std::vector<std::string> Desktop::StatusEvents() {
  std::vector<std::string> out;
  for (const auto& op : app_->journal().Select([](const framework::fake::Op& op) {
         return op.name == "emit" && op.detail == kStatusEventName;
       }))
    out.push_back(op.payload);
  return out;
}

std::optional<std::string> Desktop::WaitForStatus(const std::function<bool(const std::string&)>& match) {
  auto op = app_->journal().WaitFor([&](const framework::fake::Op& op) {
    return op.name == "emit" && op.detail == kStatusEventName && match(op.payload);
  });
  if (!op) return std::nullopt;
  return op->payload;
}

bool Desktop::WaitUntilBothSleep() { return app_->clock().WaitForSleepers(2); }

void Desktop::Finish() {
  if (finished_) return;
  finished_ = true;
  auto node = app_->TryState<Node>();
  stop_node(*app_);
  app_->Shutdown();
  if (node) node->threads.WaitForNone(kPatience);
}

// ---- pictures ------------------------------------------------------------------------

Decoded DecodePng(const std::vector<uint8_t>& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  Decoded d;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) return {};
  d.width = image.width;
  d.height = image.height;
  return d;
}

// ---- processes ------------------------------------------------------------------------

bool ProcessLives(int pid) {
  tessary::platform::Fd fd(::open(StrCat("/proc/", pid, "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return false;
  std::string_view s(buf, static_cast<size_t>(n));
  size_t close = s.rfind(')');
  return close != std::string_view::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

std::vector<int> OpenDescriptors(int pid) {
  std::vector<int> fds;
  DIR* d = ::opendir(StrCat("/proc/", pid, "/fd").c_str());
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace tessary::desktop::supervisor::testing
