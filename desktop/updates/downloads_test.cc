// The page's downloads on the fake, with real files in a temporary folder
// and the manual clock: the settings file and its loading, the commands
// through the real dispatch and ACL, the prepared slot's 30 seconds,
// clash-free names, finished downloads, opening and revealing.
#include "desktop/updates/downloads.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "desktop/config/config.h"
#include "desktop/config/permissions.h"
#include "desktop/framework/fake/fake.h"
#include "desktop/shell/lib.h"

namespace tessary::desktop::updates {
namespace {

namespace fs = std::filesystem;
using framework::DownloadEvent;
using framework::DownloadFinished;
using framework::DownloadRequested;
using framework::InvokePayload;
using framework::Json;
using framework::Outcome;
using framework::PickedItem;
using framework::fake::FakeApp;
using framework::fake::Op;

constexpr char kOrigin[] = "https://site.example";
constexpr char kPage[] = "https://site.example/app";
constexpr char kUrl[] = "https://site.example/files/1";

std::string Text(const Outcome& o) { return o ? o->json_text() : "rejected " + o.error().json_text(); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A JSON string as the program writes it to the page.
std::string Quoted(std::string_view s) { return framework::ToJsonText(Json(std::string(s))); }

// Settings as this test writes them in a reply.
std::string ReplyText(const fs::path& folder, bool ask) {
  return "{\"folder\":" + Quoted(folder.native()) + ",\"ask\":" + (ask ? "true" : "false") + "}";
}

// File work on this thread as an unprivileged user, so that modes bind a
// test that runs as root too (the file-system user is per thread).
class Unprivileged {
 public:
  Unprivileged() : active_(::geteuid() == 0) {
    if (active_) ::setfsuid(65534);
  }
  ~Unprivileged() {
    if (active_) ::setfsuid(0);
  }

 private:
  bool active_;
};

class DownloadsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(testing::TempDir()) / "downloads-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(default_folder());
  }

  void TearDown() override {
    if (app_) app_->Shutdown();
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_, ec))
      if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  fs::path default_folder() const { return root_ / "Downloads"; }
  fs::path config_folder() const { return root_ / "config" / "com.tessary.tessary"; }
  fs::path settings_file() const { return config_folder() / "downloads.json"; }

  void Open() {
    framework::fake::FakeOptions options{.folders = {.home = (root_ / "home").string(),
                                                     .config_home = (root_ / "config").string(),
                                                     .downloads = default_folder().string()},
                                         // One blocking thread: once a later step there has run, every
                                         // earlier one (an open, a reveal) has too.
                                         .blocking = {.max_threads = 1, .idle = std::chrono::milliseconds(200)}};
    framework::AppSetup setup{.commands = shell::InvokeHandler()};
    setup.setup = [this](framework::App& app) -> Status {
      if (auto s = app.acl().AddCapability(config::SiteCapability(kOrigin)); !s) return s;
      return load_downloads(app, DownloadsOptions{.warn = [this](std::string_view target, std::string_view message) {
                              std::lock_guard g(mu_);
                              warnings_.push_back(std::string(target) + " " + std::string(message));
                            }});
    };
    app_ = FakeApp::Create(config::BuildContext(config::Deployment{.site_origin = kOrigin}), std::move(setup), options);
    ASSERT_TRUE(app_->Start());
    app_->OnUi([this] {
      framework::WindowSpec spec;
      spec.config = *app_->context().FindWindow("main");
      spec.config.url = framework::WindowUrl{.kind = framework::WindowUrl::Kind::kExternal, .value = kPage};
      spec.hooks.download = [app = app_.get()](framework::Window& w, DownloadEvent& e) {
        return handle_download(*app, w, e);
      };
      ASSERT_TRUE(app_->BuildWindow(std::move(spec)));
    });
    main_ = app_->FindFakeWindow("main");
    ASSERT_NE(main_, nullptr);
  }

  Downloads& downloads() { return app_->State<Downloads>(); }

  Outcome Call(std::string command, const Json& args = Json::object()) {
    return app_->Invoke("main", kPage, std::move(command), InvokePayload::FromJson(args))->Wait();
  }
  std::shared_ptr<framework::fake::PendingCall> Start(std::string command, const Json& args) {
    return app_->Invoke("main", kPage, std::move(command), InvokePayload::FromJson(args));
  }
  Outcome Prepare(std::string name, bool open) {
    return Call("desktop_download_prepare", {{"name", std::move(name)}, {"open", open}});
  }

  // A download request as the web view makes it; the destination it gets.
  fs::path Request(std::string url, fs::path suggested) {
    DownloadEvent event = DownloadRequested{.url = std::move(url), .destination = std::move(suggested)};
    EXPECT_TRUE(main_->FireDownload(event));
    return std::get<DownloadRequested>(event).destination;
  }
  fs::path Request(fs::path suggested) { return Request(kUrl, std::move(suggested)); }
  void Finish(std::string url, std::optional<fs::path> path, bool success) {
    DownloadEvent event = DownloadFinished{.url = std::move(url), .path = std::move(path), .success = success};
    EXPECT_TRUE(main_->FireDownload(event));
  }

  std::vector<std::string> DownloadEvents() {
    std::vector<std::string> out;
    for (const Op& op : app_->journal().Select([](const Op& op) { return op.detail == kDownloadEvent; })) {
      EXPECT_EQ(op.target, "*");
      out.push_back(op.payload);
    }
    return out;
  }
  // Every opener call so far, once the blocking steps before now have run.
  std::vector<std::string> Opened(std::string_view name = "open_path") {
    EXPECT_TRUE(framework::RunBlocking(app_->blocking(), [] {}));
    std::vector<std::string> out;
    for (const Op& op : app_->journal().Select([&](const Op& op) { return op.target == "opener" && op.name == name; }))
      out.push_back(op.detail);
    return out;
  }
  std::vector<std::string> Warnings() {
    std::lock_guard g(mu_);
    return warnings_;
  }

  fs::path root_;
  std::shared_ptr<FakeApp> app_;
  std::shared_ptr<framework::fake::FakeWindow> main_;
  std::mutex mu_;  // guards warnings_
  std::vector<std::string> warnings_;
};

// ---- settings ---------------------------------------------------------------------

TEST_F(DownloadsTest, TheSettingsFileByteForByte) {
  Open();
  EXPECT_EQ(Text(Call("desktop_downloads")), ReplyText(default_folder(), false));
  EXPECT_EQ(Text(Call("desktop_downloads", {{"ask", nullptr}})), ReplyText(default_folder(), false));
  EXPECT_FALSE(fs::exists(root_ / "config")) << "reading writes nothing";

  // The first save makes the configuration folder with its parents.
  EXPECT_EQ(Text(Call("desktop_downloads", {{"ask", true}})), ReplyText(default_folder(), true));
  EXPECT_EQ(ReadFile(settings_file()), "{\n  \"folder\": null,\n  \"ask\": true\n}");
  EXPECT_EQ(fs::status(settings_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The same value is written again.
  fs::remove(settings_file());
  EXPECT_EQ(Text(Call("desktop_downloads", {{"ask", true}})), ReplyText(default_folder(), true));
  EXPECT_TRUE(fs::exists(settings_file()));

  // A folder with characters that need escapes, and some that do not.
  const fs::path odd = root_ / "my \"dl\" \\ \t é <&>";
  fs::create_directories(odd);
  auto call = Start("desktop_download_folder", Json::object());
  ASSERT_TRUE(app_->fake_dialogs().WaitForRequests(1));
  app_->fake_dialogs().Answer(std::optional<PickedItem>(PickedItem{.path = odd}));
  EXPECT_EQ(Text(call->Wait()), ReplyText(odd, true));
  auto request = app_->fake_dialogs().Requests().at(0);
  EXPECT_EQ(request.kind, "folder");
  EXPECT_EQ(request.options.parent, "main");
  EXPECT_EQ(request.options.start_folder, default_folder());
  EXPECT_EQ(ReadFile(settings_file()),
            "{\n  \"folder\": \"" + (root_ / "my \\\"dl\\\" \\\\ \\t é <&>").string() + "\",\n  \"ask\": true\n}");
  EXPECT_EQ(downloads().Settings(), (DownloadSettings{.folder = odd, .ask = true}));
}

TEST_F(DownloadsTest, TheDownloadsFolderIsStoredAsNullAndCancelWritesNothing) {
  Open();
  auto pick = [&](std::optional<PickedItem> answer) {
    auto call = Start("desktop_download_folder", Json::object());
    app_->fake_dialogs().Answer(std::move(answer));
    return Text(call->Wait());
  };
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  EXPECT_EQ(pick(PickedItem{.path = other}), ReplyText(other, false));
  // The Downloads folder written another way is still the Downloads folder.
  EXPECT_EQ(pick(PickedItem{.path = default_folder().string() + "//./"}), ReplyText(default_folder(), false));
  EXPECT_EQ(ReadFile(settings_file()), "{\n  \"folder\": null,\n  \"ask\": false\n}");

  fs::remove(settings_file());
  EXPECT_EQ(pick(std::nullopt), ReplyText(default_folder(), false));
  EXPECT_EQ(pick(PickedItem{.uri = "smb://server/share"}), "rejected \"the chosen folder is not on this computer\"");
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(DownloadsTest, ADeletedFolderStaysInTheReplyWhileDownloadsGoToTheDefault) {
  Open();
  const fs::path chosen = root_ / "chosen";
  fs::create_directories(chosen);
  ASSERT_TRUE(set_download_folder(downloads(), chosen));
  EXPECT_EQ(Request("https://x/1", "/srv/a.txt"), chosen / "a.txt");
  fs::remove(chosen);
  EXPECT_EQ(Text(Call("desktop_downloads")), ReplyText(chosen, false));
  EXPECT_EQ(effective_download_folder(downloads()), default_folder());
  EXPECT_EQ(Request("https://x/2", "/srv/b.txt"), default_folder() / "b.txt");
  auto call = Start("desktop_download_folder", Json::object());
  ASSERT_TRUE(app_->fake_dialogs().WaitForRequests(1));
  EXPECT_EQ(app_->fake_dialogs().Requests().at(0).options.start_folder, default_folder());
  app_->fake_dialogs().Answer(std::optional<PickedItem>());
  EXPECT_EQ(Text(call->Wait()), ReplyText(chosen, false));
}

TEST(DownloadSettingsFileTest, LoadRules) {
  struct Case {
    std::string bytes;
    std::optional<DownloadSettings> want;
  };
  const DownloadSettings ask{.ask = true};
  const Case cases[] = {
      {"{\n  \"folder\": \"/d\",\n  \"ask\": true\n}", DownloadSettings{.folder = "/d", .ask = true}},
      {" \r\n\t{\"ask\":false,\"folder\":null}\n ", DownloadSettings{}},
      {R"({"ask":true,"more":{"a":1,"a":[2,{"b":null}]},"list":[true,"x"]})", ask},
      {R"({"folder":"","ask":true})", DownloadSettings{.folder = "", .ask = true}},
      {R"({"folder":"/d"})", std::nullopt},  // no `ask`: the folder is not taken either
      {R"({"ask":null})", std::nullopt},
      {R"({"ask":"true"})", std::nullopt},
      {R"({"ask":1})", std::nullopt},
      {R"({"folder":1,"ask":true})", std::nullopt},
      {R"({"folder":false,"ask":true})", std::nullopt},
      {R"({"folder":["/d"],"ask":true})", std::nullopt},
      {R"({"folder":{},"ask":true})", std::nullopt},
      {R"({"ask":true,"ask":true})", std::nullopt},
      {R"({"folder":"/a","folder":"/a","ask":true})", std::nullopt},
      {R"({"ask":true} x)", std::nullopt},
      {R"({"ask":true}{})", std::nullopt},
      {R"({"ask":true)", std::nullopt},
      {R"([{"ask":true}])", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{\"ask\":true}", std::nullopt},
      {"{\"folder\":\"/d\xff\",\"ask\":true}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_download_settings(c.bytes), c.want) << c.bytes;

  // What is written reads back.
  for (const auto& s : {DownloadSettings{}, DownloadSettings{.folder = "/a \"b\"\n\\c é", .ask = true}})
    EXPECT_EQ(parse_download_settings(download_settings_file(s).value()), s);
  EXPECT_EQ(download_settings_file(DownloadSettings{.folder = "/d\xff"}).error().Text(),
            "path contains invalid UTF-8 characters");
}

TEST_F(DownloadsTest, StartReadsTheFileAndLeavesABadOneAlone) {
  fs::create_directories(config_folder());
  WriteFile(settings_file(), R"({"ask":true,"ask":false})");
  Open();
  EXPECT_EQ(downloads().Settings(), DownloadSettings{});
  EXPECT_EQ(ReadFile(settings_file()), R"({"ask":true,"ask":false})");
  app_->Shutdown();

  WriteFile(settings_file(), R"({"folder":"/elsewhere","ask":true})");
  Open();
  EXPECT_EQ(downloads().Settings(), (DownloadSettings{.folder = "/elsewhere", .ask = true}));
  EXPECT_EQ(downloads().settings_path(), settings_file());
  EXPECT_EQ(downloads().default_folder(), default_folder());
}

TEST(LoadDownloadsTest, WithoutAConfigurationFolderTheSetupFails) {
  auto app = FakeApp::Create(config::BuildContext(config::Deployment{.site_origin = kOrigin}), {});
  EXPECT_FALSE(load_downloads(*app));
  EXPECT_EQ(app->TryState<Downloads>(), nullptr);
  app->Shutdown();
}

TEST_F(DownloadsTest, AFailedSaveLeavesMemoryAsItWas) {
  Open();
  ASSERT_TRUE(set_download_ask(downloads(), true));
  const std::string before = ReadFile(settings_file());

  for (const fs::path& p : {root_, root_ / "config"}) fs::permissions(p, fs::perms::all & ~fs::perms::others_write);
  fs::permissions(config_folder(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  {
    Unprivileged as_user;
    auto saved = set_download_ask(downloads(), false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), "Permission denied (os error 13)");
  }
  EXPECT_EQ(downloads().Settings(), DownloadSettings{.ask = true});
  EXPECT_EQ(ReadFile(settings_file()), before);

  auto bad = set_download_folder(downloads(), "/d\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(downloads().Settings(), DownloadSettings{.ask = true});
}

// ---- destinations -----------------------------------------------------------------

TEST_F(DownloadsTest, APreparedDownloadCountsForThirtyWholeSeconds) {
  Open();
  struct Case {
    std::chrono::milliseconds age;
    bool fresh;
  };
  for (const Case& c :
       {Case{std::chrono::milliseconds(0), true}, Case{std::chrono::milliseconds(29'900), true},
        Case{std::chrono::milliseconds(30'000), false}, Case{std::chrono::milliseconds(95'000), false}}) {
    ASSERT_EQ(Text(Prepare("report.pdf", true)), "true");
    app_->clock().Advance(c.age);
    fs::path to = Request("/srv/attachment.pdf");
    EXPECT_FALSE(downloads().HasPrepared()) << "a request empties the slot, fresh or not";
    EXPECT_EQ(to, default_folder() / (c.fresh ? "report.pdf" : "attachment.pdf")) << c.age.count();
    WriteFile(to, "%PDF");
    Finish(kUrl, to, true);
    EXPECT_EQ(Opened().size(), c.fresh ? 1u : 0u) << c.age.count();
    app_->journal().Clear();
    fs::remove(to);
  }
}

TEST_F(DownloadsTest, TheNextRequestTakesTheSlotWhateverItIs) {
  Open();
  ASSERT_EQ(Text(Prepare("report.pdf", false)), "true");
  EXPECT_EQ(Request("https://other.example/logo.png", "/srv/logo.png"), default_folder() / "report.pdf");
  EXPECT_EQ(Request("https://other.example/logo.png", "/srv/logo.png"), default_folder() / "logo.png");
}

TEST_F(DownloadsTest, NamesClashWithNothingOnDiskOrInFlight) {
  Open();
  for (const char* name : {"report.pdf", "report (1).pdf", "archive.tar.gz", ".profile", "README", "notes."})
    WriteFile(default_folder() / name, "x");
  fs::create_directories(default_folder() / "set.d");
  fs::create_symlink(root_ / "nowhere.txt", default_folder() / "link.txt");  // dangling
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report (2).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
      {".profile", ".profile (1)"},     {"README", "README (1)"},
      {"notes.", "notes (1)."},         {"set.d", "set (1).d"},
      {"link.txt", "link (1).txt"},     {"fresh.bin", "fresh.bin"},
  };
  for (const auto& [suggested, want] : cases)
    EXPECT_EQ(Request("https://x/" + std::string(suggested), fs::path("/srv/web") / suggested),
              default_folder() / want);
  EXPECT_FALSE(fs::exists(root_ / "nowhere.txt"));

  // Two at once, before either file exists.
  EXPECT_EQ(Request("https://x/a", "/srv/data.csv"), default_folder() / "data.csv");
  EXPECT_EQ(Request("https://x/b", "/srv/data.csv"), default_folder() / "data (1).csv");

  // A suggestion without a last component stays as it is.
  EXPECT_EQ(Request("https://x/c", "/srv/.."), fs::path("/srv/.."));
  EXPECT_EQ(downloads().InFlightCount(), 11u);
}

TEST_F(DownloadsTest, FileNamesThePageMayPrepare) {
  Open();
  ASSERT_EQ(Text(Prepare("kept.txt", false)), "true");
  for (std::string bad : {"", ".", "..", "a/b.txt", "a\\b.txt", "C:x.txt"})
    EXPECT_EQ(Text(Prepare(bad, false)), "rejected \"the file name must not contain a directory\"") << bad;
  EXPECT_EQ(Text(Prepare(std::string("a\0b.txt", 7), false)),
            "rejected \"the file name must not contain a NUL character\"");
  EXPECT_EQ(Request("/srv/x"), default_folder() / "kept.txt") << "refusals leave the slot alone";
  for (std::string good : {"notes.", "..."}) {
    EXPECT_EQ(Text(Prepare(good, false)), "true") << good;
    EXPECT_EQ(Request("/srv/x"), default_folder() / good);
  }
  EXPECT_TRUE(app_->fake_dialogs().Requests().empty()) << "asking is off: no dialog";
}

TEST_F(DownloadsTest, AChosenFileMakesWayAndIsUsedUnnumbered) {
  Open();
  ASSERT_EQ(Text(Call("desktop_downloads", {{"ask", true}})), ReplyText(default_folder(), true));
  const fs::path chosen = default_folder() / "x.pdf";
  EXPECT_EQ(Request("https://x/first", "/srv/x.pdf"), chosen);  // in flight under that name
  WriteFile(chosen, "old");
  fs::permissions(chosen, fs::perms::owner_read);

  auto prepare = [&](std::optional<PickedItem> answer) {
    auto call = Start("desktop_download_prepare", {{"name", "x.pdf"}, {"open", true}});
    app_->fake_dialogs().Answer(std::move(answer));
    return Text(call->Wait());
  };
  EXPECT_EQ(prepare(PickedItem{.path = chosen}), "true");
  auto request = app_->fake_dialogs().Requests().at(0);
  EXPECT_EQ(request.kind, "save");
  EXPECT_EQ(request.options.parent, "main");
  EXPECT_EQ(request.options.file_name, "x.pdf");
  EXPECT_EQ(request.options.start_folder, default_folder());

  // Neither a cancel nor a remote answer touches what is prepared.
  EXPECT_EQ(prepare(std::nullopt), "false");
  EXPECT_EQ(prepare(PickedItem{.uri = "sftp://host/x.pdf"}),
            "rejected \"the chosen location is not on this computer\"");

  EXPECT_EQ(Request("https://x/second", "/srv/other.pdf"), chosen);
  EXPECT_FALSE(fs::exists(chosen));
}

// ---- finished downloads -----------------------------------------------------------

TEST_F(DownloadsTest, TheEventGoesToEveryWebViewInItsOrder) {
  Open();
  ASSERT_EQ(Text(Prepare("one.pdf", true)), "true");
  const fs::path one = Request("/srv/a.pdf");
  const fs::path two = Request("/srv/a.pdf");
  EXPECT_EQ(two, default_folder() / "a.pdf");
  WriteFile(one, "1");
  const fs::path reported = default_folder() / "reported.pdf";
  WriteFile(reported, "2");

  // One URL: the first end takes the first record, whatever path it names.
  Finish(kUrl, std::nullopt, true);
  Finish(kUrl, reported, true);
  EXPECT_EQ(downloads().InFlightCount(), 0u);
  EXPECT_EQ(DownloadEvents(),
            (std::vector<std::string>{
                "{\"path\":" + Quoted(one.string()) + ",\"name\":\"one.pdf\",\"success\":true}",
                "{\"path\":" + Quoted(reported.string()) + ",\"name\":\"reported.pdf\",\"success\":true}"}));
  EXPECT_EQ(Opened(), std::vector<std::string>{one.string()});  // the second record's `open` was false
  EXPECT_EQ(downloads().Finished(), (std::vector<fs::path>{one, reported}));

  // An end with neither a path nor a record is dropped.
  Finish("https://x/unknown", std::nullopt, true);
  EXPECT_EQ(DownloadEvents().size(), 2u);
}

TEST_F(DownloadsTest, OnlyDocumentsAndMediaOpenByThemselves) {
  Open();
  std::vector<std::string> files;
  for (const char* name : {"report.pdf", "archive.zip", "setup.exe", "movie.MP4"}) {
    ASSERT_EQ(Text(Prepare(name, true)), "true");
    fs::path to = Request(std::string("https://x/") + name, "/srv/x");
    WriteFile(to, "x");
    Finish(std::string("https://x/") + name, to, true);
    files.push_back(to.string());
  }
  EXPECT_EQ(Opened(), (std::vector<std::string>{files[0], files[3]}));
  EXPECT_EQ(DownloadEvents().size(), 4u);
  EXPECT_TRUE(Warnings().empty());

  // Failures reach the log only.
  ASSERT_EQ(Text(Prepare("gone.pdf", true)), "true");
  Finish(kUrl, Request("/srv/x"), true);  // no file at the path
  ASSERT_EQ(Text(Prepare("refused.pdf", true)), "true");
  app_->faults().FailNext("opener.open_path", "no application handles this file");
  fs::path refused = Request("/srv/x");
  WriteFile(refused, "x");
  Finish(kUrl, refused, true);
  Opened();
  EXPECT_EQ(Warnings(),
            (std::vector<std::string>{"app_lib::downloads open " + (default_folder() / "gone.pdf").string() +
                                          " with the default app: No such file or directory (os error 2)",
                                      "app_lib::downloads open " + refused.string() +
                                          " with the default app: no application handles this file"}));
}

TEST_F(DownloadsTest, AFailureIsDeletedAndNeverRevealable) {
  Open();
  ASSERT_EQ(Text(Prepare("part.pdf", true)), "true");
  const fs::path to = Request("/srv/x");
  WriteFile(to, "half");
  fs::permissions(to, fs::perms::owner_read);
  Finish(kUrl, std::nullopt, false);
  EXPECT_FALSE(fs::exists(to));
  EXPECT_EQ(DownloadEvents(),
            std::vector<std::string>{"{\"path\":" + Quoted(to.string()) + ",\"name\":\"part.pdf\",\"success\":false}"});
  EXPECT_TRUE(Opened().empty());
  EXPECT_TRUE(Warnings().empty()) << "no open was even tried";
  EXPECT_TRUE(downloads().Finished().empty());
  EXPECT_EQ(Text(Call("desktop_download_reveal", {{"path", to.string()}})), "rejected \"not a finished download\"");
}

TEST_F(DownloadsTest, TheLast32SuccessesAreRevealableByTheirStoredPath) {
  Open();
  std::vector<fs::path> done;
  for (int i = 0; i < 33; ++i) {
    std::string url = "https://x/" + std::to_string(i);
    fs::path to = Request(url, "/srv/file " + std::to_string(i) + ".bin");
    Finish(url, to, true);
    done.push_back(to);
  }
  EXPECT_EQ(downloads().Finished(), std::vector<fs::path>(done.begin() + 1, done.end()));
  EXPECT_EQ(Text(Call("desktop_download_reveal", {{"path", done[0].string()}})),
            "rejected \"not a finished download\"");
  EXPECT_FALSE(find_finished_download(downloads(), done[0]));

  // The page's text matches by the path rules; the stored path is revealed.
  const fs::path second = done[1];
  EXPECT_EQ(Text(Call("desktop_download_reveal",
                      {{"path", second.parent_path().string() + "//./" + second.filename().string()}})),
            "null");
  EXPECT_EQ(Opened("reveal_path"), std::vector<std::string>{second.string()});
  EXPECT_EQ(Text(Call("desktop_download_reveal", {{"path", second.string() + "X"}})),
            "rejected \"not a finished download\"");

  app_->faults().FailNext("opener.reveal_path", "the file manager did not answer");
  EXPECT_EQ(Text(Call("desktop_download_reveal", {{"path", second.string()}})),
            "rejected \"the file manager did not answer\"");
}

}  // namespace
}  // namespace tessary::desktop::updates
