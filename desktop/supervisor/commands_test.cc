// The `computer_` commands through the program's dispatch on the fake, with
// the real tessary-node as the child and tessary-devcloud as the cloud: the
// answers and error objects of the account, pairing and folder commands,
// the stopped status while no child runs, the file commands on a shared
// folder (the node refusing a path outside it before any local work), the
// recording opener, and thumbnails of files made in the test.
#include "desktop/supervisor/commands.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "backend/platform/root_testing.h"
#include "desktop/platform/bus_testing.h"
#include "desktop/shell/lib.h"
#include "desktop/shell/logging.h"
#include "desktop/supervisor/credentials.h"
#include "desktop/supervisor/node.h"
#include "desktop/supervisor/node_request.h"
#include "desktop/supervisor/supervisor.h"
#include "desktop/supervisor/testing/supervisor_testing.h"

namespace tessary::desktop::supervisor {
namespace {

using framework::Json;
using framework::Outcome;
using tessary::platform::testing::TempTree;

constexpr const char* kNotRunning = R"({"code":"failed","message":"the desktop app's file service is not running"})";

// "answer <json>", "raw <n bytes>", or the rejection's JSON.
std::string Text(const Outcome& o) {
  if (!o) return o.error().json_text();
  if (o->IsRaw()) return "raw " + std::to_string(o->bytes().size()) + " bytes";
  return "answer " + o->json_text();
}

Json Answered(const Outcome& o) {
  EXPECT_TRUE(o && !o->IsRaw()) << Text(o);
  return o && !o->IsRaw() ? Json::parse(o->json_text()) : Json();
}

Json Rejected(const Outcome& o) {
  EXPECT_FALSE(o) << Text(o);
  return o ? Json() : o.error().value();
}

std::function<bool(const std::string&)> InState(std::string state) {
  return [state = "\"state\":\"" + state + "\""](const std::string& payload) {
    return payload.find(state) != std::string::npos;
  };
}

// A picture of w x h pixels through gdk-pixbuf: PNG with alpha, or JPEG.
void SavePicture(const std::string& path, int w, int h, const char* type) {
  const bool alpha = std::string_view(type) == "png";
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
  ASSERT_NE(pixbuf, nullptr);
  const int channels = alpha ? 4 : 3;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      guint8* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * channels;
      p[0] = static_cast<guint8>(40 * x), p[1] = static_cast<guint8>(60 * y), p[2] = 200;
      if (alpha) p[3] = static_cast<guint8>(x == 0 ? 0 : 128);
    }
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, nullptr);
  g_object_unref(pixbuf);
  ASSERT_TRUE(saved) << (error ? error->message : "");
}

// A desktop with the program's page commands, the devcloud and an
// in-memory keychain.
struct NodeRun {
  explicit NodeRun(std::string program = testing::NodeBinary()) : program(std::move(program)) {
    std::filesystem::create_directories(desktop.DataDir() / "node");
  }
  ~NodeRun() {
    if (!::testing::Test::HasFailure()) return;
    std::ifstream log(desktop.LogDir() / "node.log");
    std::string text{std::istreambuf_iterator<char>(log), {}};
    std::cerr << "node.log:\n" << text.substr(text.size() > 8000 ? text.size() - 8000 : 0) << "\n";
  }
  NodeOptions Options() {
    NodeOptions o = desktop.Options(program);
    o.child_environment.push_back("TESSARY_CONTENT_ORIGIN=" + cloud->Origin());
    if (!secret_service) o.open_keychain = testing::OpenMemory(store);
    return o;
  }
  void SignIn(std::string_view account) { std::ofstream(desktop.DataDir() / "node" / "account") << account; }
  void Start(NodeOptions options) { ASSERT_TRUE(start_node_with(desktop.app(), cloud->Origin(), std::move(options))); }
  void Start() { Start(Options()); }
  Outcome Call(std::string command, Json args = Json::object()) { return desktop.Call(std::move(command), std::move(args)); }
  Node& node() { return *desktop.node(); }
  // The folder the dialog answers next.
  void Choose(std::optional<framework::PickedItem> item) { desktop.app().fake_dialogs().Answer(std::move(item)); }
  std::vector<framework::fake::Op> Opened() {
    return desktop.app().journal().Select([](const framework::fake::Op& op) { return op.target == "opener"; });
  }

  std::string program;
  // The program's own keychain instead of the one in memory.
  bool secret_service = false;
  TempTree tmp;
  std::unique_ptr<testing::DevCloud> cloud = testing::DevCloud::Start(tmp.At("devcloud.log")).value();
  testing::Desktop desktop{tmp.At("desktop"), std::nullopt, shell::InvokeHandler()};
  std::shared_ptr<testing::MemoryStore> store = std::make_shared<testing::MemoryStore>();
};

TEST(ComputerCommands, WithoutAChild) {
  auto log = testing::CaptureSink::Install();
  NodeRun run("/nonexistent/tessary-node");
  run.tmp.File("shared/notes.txt", "x");
  run.Start();
  ASSERT_TRUE(log->WaitFor(kStartFailed));
  const std::string stopped = R"(answer {"folders":[],"state":"stopped","version":""})";

  EXPECT_EQ(Text(run.Call("computer_status")), stopped);
  // The account is remembered for the next child all the same.
  EXPECT_EQ(Text(run.Call("computer_account", {{"account", "bob"}})), stopped);
  EXPECT_EQ(read_account_file(run.desktop.DataDir() / "node" / "account"), "bob");
  EXPECT_EQ(run.node().signed_in_account.Get(), "bob");
  EXPECT_EQ(Text(run.Call("computer_account", {{"account", ""}})), stopped);
  EXPECT_FALSE(std::filesystem::exists(run.desktop.DataDir() / "node" / "account"));

  const std::string file = run.tmp.At("shared/notes.txt");
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"computer_reload_credential", Json::object()},
      {"computer_pair", {{"code", "123"}}},
      {"computer_unpair", Json::object()},
      {"computer_purge", Json::object()},
      {"computer_retry_runtime", Json::object()},
      {"computer_remove_folder", {{"path", file}}},
      {"computer_read_file", {{"path", file}, {"offset", 0}, {"length", 1}}},
      {"computer_reveal", {{"path", file}}},
      {"computer_thumbnail", {{"path", file}, {"size", 64}}},
      {"computer_open", {{"path", run.tmp.At("shared/x.pdf")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(run.Call(c.command, c.args)), kNotRunning) << c.command;
  // The extension is tested first.
  EXPECT_EQ(Text(run.Call("computer_open", {{"path", file}})),
            R"({"code":"not_openable","message":"only documents and media open with the default app"})");
  // A folder is asked for before the node is.
  run.Choose(framework::PickedItem{.path = run.tmp.At("shared")});
  EXPECT_EQ(Text(run.Call("computer_add_folder")), kNotRunning);
  EXPECT_TRUE(run.Opened().empty());
}

TEST(ComputerCommands, AccountPairingAndFolders) {
  NodeRun run;
  run.tmp.Dir("shared").Dir("second").File("plain.txt", "x");
  std::filesystem::create_directories(run.desktop.LogDir() / "keep");
  run.Start();
  ASSERT_TRUE(run.desktop.WaitForStatus(InState("signed_out")));

  // Signed out, the node refuses the folder methods and purge.
  EXPECT_EQ(Rejected(run.Call("computer_remove_folder", {{"path", "/x"}}))["code"], "signed_out");
  EXPECT_EQ(Rejected(run.Call("computer_purge"))["code"], "signed_out");

  EXPECT_EQ(Answered(run.Call("computer_account", {{"account", "alice"}})).value("state", ""), "unpaired");
  EXPECT_EQ(read_account_file(run.desktop.DataDir() / "node" / "account"), "alice");
  EXPECT_EQ(Answered(run.Call("computer_status")).value("state", ""), "unpaired");

  // A code the cloud never issued: the node's failure as it came.
  EXPECT_EQ(Rejected(run.Call("computer_pair", {{"code", "000000"}})),
            Json::parse(R"({"code":"failed","message":"Bad Request: invalid_pairing_code"})"));
  Json paired = Answered(run.Call("computer_pair", {{"code", run.cloud->NewCode().value()}}));
  ASSERT_TRUE(paired.contains("device_id")) << paired.dump();
  auto secret = run.store->Secret(kCredentialService, run.cloud->Origin());
  ASSERT_TRUE(secret);
  EXPECT_NE(secret->find("\"alice\""), std::string::npos);
  EXPECT_EQ(Rejected(run.Call("computer_pair", {{"code", run.cloud->NewCode().value()}}))["code"], "paired");

  // A purge the node refuses leaves the logs alone.
  std::ofstream(run.desktop.LogDir() / "Tessary.log") << "a line\n";
  EXPECT_EQ(Rejected(run.Call("computer_purge"))["code"], "paired");
  EXPECT_TRUE(std::filesystem::exists(run.desktop.LogDir() / "Tessary.log"));

  // Folders: through the dialog; cancelled, the node is not asked.
  const uint64_t before = run.node().request_counter.load();
  run.Choose(std::nullopt);
  EXPECT_EQ(Text(run.Call("computer_add_folder")), "answer null");
  EXPECT_EQ(run.node().request_counter.load(), before);
  EXPECT_EQ(run.desktop.app().fake_dialogs().Requests().back().options.parent, "main");

  run.Choose(framework::PickedItem{.path = run.tmp.At("shared")});
  EXPECT_EQ(Answered(run.Call("computer_add_folder"))["added"], run.tmp.At("shared"));
  run.Choose(framework::PickedItem{.uri = "file://localhost" + run.tmp.At("second")});
  EXPECT_EQ(Answered(run.Call("computer_add_folder"))["added"], run.tmp.At("second"));
  for (const char* uri : {"smb://server/share", "file://server/share", "sftp://localhost/x"}) {
    run.Choose(framework::PickedItem{.uri = uri});
    EXPECT_EQ(Text(run.Call("computer_add_folder")),
              R"({"code":"failed","message":"the chosen folder is not on this computer"})")
        << uri;
  }
  run.Choose(framework::PickedItem{.path = run.tmp.At("plain.txt")});
  EXPECT_EQ(Rejected(run.Call("computer_add_folder"))["code"], "not_dir");

  Json status = Answered(run.Call("computer_remove_folder", {{"path", run.tmp.At("second")}}));
  ASSERT_EQ(status["folders"].size(), 1u) << status.dump();
  EXPECT_EQ(status["folders"][0]["path"], run.tmp.At("shared"));
  // A path that is not shared changes nothing.
  EXPECT_EQ(Answered(run.Call("computer_remove_folder", {{"path", "/not/shared"}}))["folders"].size(), 1u);
  EXPECT_TRUE(Answered(run.Call("computer_retry_runtime")).contains("state"));
  EXPECT_TRUE(Answered(run.Call("computer_reload_credential")).contains("device_id"));

  EXPECT_EQ(Answered(run.Call("computer_unpair")).value("state", ""), "unpaired");
  EXPECT_FALSE(run.store->Secret(kCredentialService, run.cloud->Origin()));

  // Purged, the log folder is emptied, its subfolder kept, and the log
  // facility opens its file anew.
  int reopened = 0;
  shell::SetLogFileReopener([&] { ++reopened; });
  EXPECT_TRUE(Answered(run.Call("computer_purge")).contains("state"));
  shell::SetLogFileReopener({});
  EXPECT_EQ(reopened, 1);
  EXPECT_FALSE(std::filesystem::exists(run.desktop.LogDir() / "Tessary.log"));
  EXPECT_FALSE(std::filesystem::exists(run.desktop.LogDir() / "node.log"));
  EXPECT_TRUE(std::filesystem::is_directory(run.desktop.LogDir() / "keep"));

  EXPECT_EQ(Answered(run.Call("computer_account", {{"account", ""}})).value("state", ""), "signed_out");
  EXPECT_FALSE(std::filesystem::exists(run.desktop.DataDir() / "node" / "account"));
}

TEST(ComputerCommands, FileCommandsOnASharedFolder) {
  NodeRun run;
  run.tmp.File("shared/hello.txt", "hello").File("shared/Report.PDF", "%PDF").File("outside/x.pdf", "%PDF");
  run.tmp.File("shared/notes.txt", "a text, no picture");
  SavePicture(run.tmp.At("shared/pic.png"), 4, 2, "png");
  SavePicture(run.tmp.At("shared/photo.jpg"), 640, 480, "jpeg");
  // Headers only: 3.6 billion pixels, and rows too long to size.
  run.tmp.File("shared/huge.ppm", "P6\n60000 60000\n255\n").File("shared/wide.ppm", "P6\n600000000 1\n255\n");
  run.SignIn("alice");
  run.Start();
  ASSERT_TRUE(run.desktop.WaitForStatus(InState("unpaired")));
  run.Choose(framework::PickedItem{.path = run.tmp.At("shared")});
  ASSERT_TRUE(run.Call("computer_add_folder"));
  const std::string hello = run.tmp.At("shared/hello.txt");

  Json chunk = Answered(run.Call("computer_read_file", {{"path", hello}, {"offset", 1}, {"length", 3}}));
  EXPECT_EQ(chunk["data"], "ZWxs");  // "ell"
  EXPECT_EQ(chunk["size"], 5);
  struct stat st {};
  ASSERT_EQ(::stat(hello.c_str(), &st), 0);
  EXPECT_EQ(chunk["modified_ns"], static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  // The numbers go to the node unchanged, which refuses them.
  EXPECT_EQ(Rejected(run.Call("computer_read_file", {{"path", hello}, {"offset", -1}, {"length", 3}}))["code"],
            "invalid_name");
  EXPECT_EQ(Rejected(run.Call("computer_read_file", {{"path", hello}, {"offset", 0}, {"length", 0}}))["code"],
            "invalid_name");

  // Outside the shared folders the node refuses, and nothing local happens.
  const std::string outside = run.tmp.At("outside/x.pdf");
  for (const char* command : {"computer_reveal", "computer_open"})
    EXPECT_EQ(Rejected(run.Call(command, {{"path", outside}})),
              Json::parse(R"({"code":"not_shared","message":"the path is not in a shared folder"})"))
        << command;
  EXPECT_EQ(Rejected(run.Call("computer_thumbnail", {{"path", outside}, {"size", 64}}))["code"], "not_shared");
  EXPECT_EQ(Rejected(run.Call("computer_read_file", {{"path", outside}, {"offset", 0}, {"length", 1}}))["code"],
            "not_shared");
  EXPECT_TRUE(run.Opened().empty());

  EXPECT_EQ(Text(run.Call("computer_reveal", {{"path", hello}})), "answer null");
  EXPECT_EQ(Text(run.Call("computer_open", {{"path", run.tmp.At("shared/Report.PDF")}})), "answer null");
  EXPECT_EQ(Text(run.Call("computer_open", {{"path", hello}})),
            R"({"code":"not_openable","message":"only documents and media open with the default app"})");
  auto opened = run.Opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], (framework::fake::Op{.target = "opener", .name = "reveal_path", .detail = hello}));
  EXPECT_EQ(opened[1], (framework::fake::Op{.target = "opener", .name = "open_path",
                                            .detail = run.tmp.At("shared/Report.PDF")}));
  // The opener's own failure.
  run.desktop.app().faults().FailNext("opener.open_path", "no application for this file");
  EXPECT_EQ(Text(run.Call("computer_open", {{"path", run.tmp.At("shared/Report.PDF")}})),
            R"({"code":"failed","message":"no application for this file"})");

  // Thumbnails, answered as raw PNG bytes.
  auto png = run.Call("computer_thumbnail", {{"path", run.tmp.At("shared/pic.png")}, {"size", 256}});
  ASSERT_TRUE(png && png->IsRaw()) << Text(png);
  testing::Decoded small = testing::DecodePng(png->bytes());
  ASSERT_EQ(small.width, 4u);  // never enlarged
  ASSERT_EQ(small.height, 2u);
  // (3, 1): red 120, green 60, blue 200, half transparent; the transparent
  // column stays transparent.
  EXPECT_EQ(std::vector<uint8_t>(small.rgba.begin() + 28, small.rgba.begin() + 32),
            (std::vector<uint8_t>{120, 60, 200, 128}));
  EXPECT_EQ(small.rgba[4 * 4 + 3], 0);
  auto jpeg = run.Call("computer_thumbnail", {{"path", run.tmp.At("shared/photo.jpg")}, {"size", 64}});
  ASSERT_TRUE(jpeg && jpeg->IsRaw()) << Text(jpeg);
  testing::Decoded photo = testing::DecodePng(jpeg->bytes());
  EXPECT_EQ(photo.width, 64u);
  EXPECT_EQ(photo.height, 48u);
  EXPECT_EQ(photo.rgba[3], 255);

  struct Refusal {
    const char* file;
    uint32_t size;
    const char* message;
  } refusals[] = {
      {"notes.txt", 64, "no thumbnail is available for this file (0x8004B200)"},
      {"pic.png", 0, "the thumbnail size must be from 1 to 2147483647 pixels (0x80070057)"},
      {"pic.png", 0x80000000u, "the thumbnail size must be from 1 to 2147483647 pixels (0x80070057)"},
      {"huge.ppm", 256, "the image is too large for a thumbnail (60000 x 60000 pixels) (0x8007000E)"},
      {"wide.ppm", 256, "the image is too large for a thumbnail (600000000 x 1 pixels) (0x8007000E)"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(Rejected(run.Call("computer_thumbnail", {{"path", run.tmp.At(std::string("shared/") + r.file)},
                                                       {"size", r.size}})),
              (Json{{"code", "no_thumbnail"}, {"message", r.message}}))
        << r.file << " " << r.size;
}

// A real gnome-keyring on a bus of the test's own.
struct Keyring {
  TempTree tmp;
  platform::testing::TestBus bus = platform::testing::TestBus::Start(tmp.Path()).value();
  std::unique_ptr<platform::testing::SessionBusEnvironment> env =
      platform::testing::SessionBusEnvironment::Enter(bus.Address()).value();
};

TEST(ComputerPair, APairingWhoseTokenTheKeychainRefusesIsUndone) {
  Keyring k;
  auto keyring = platform::testing::GnomeKeyring::Start(k.bus, k.tmp.At("keyring"), "pw").value();
  NodeRun run;
  run.secret_service = true;
  run.SignIn("alice");
  run.Start();
  ASSERT_TRUE(run.desktop.WaitForStatus(InState("unpaired")));
  // The screen locker locks the keyring: the new token cannot be stored.
  ASSERT_TRUE(keyring.LockDefaultCollection());
  run.desktop.app().journal().Clear();

  Json refused = Rejected(run.Call("computer_pair", {{"code", run.cloud->NewCode().value()}}));
  EXPECT_EQ(refused["code"], "keychain_unavailable");
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with(kKeychainUnavailableMessage)) << refused.dump();
  EXPECT_FALSE(run.node().keychain_failure.Get());
  // The node paired, then was told to unpair.
  ASSERT_TRUE(run.desktop.WaitForStatus(InState("unpaired")));
  Json status = Answered(run.Call("computer_status"));
  EXPECT_EQ(status.value("state", ""), "unpaired");
  EXPECT_FALSE(status.contains("device_id")) << status.dump();
}

TEST(ComputerPair, AKeychainThatCannotBeSetUpNeverReachesTheNode) {
  Keyring k;  // no Secret Service on the bus
  NodeRun run;
  run.secret_service = true;
  run.SignIn("alice");
  run.Start();
  ASSERT_TRUE(run.desktop.WaitForStatus(InState("keychain_unavailable")));
  const uint64_t before = run.node().request_counter.load();
  Json refused = Rejected(run.Call("computer_pair", {{"code", run.cloud->NewCode().value()}}));
  auto setup = run.node().keychain.Store();
  ASSERT_FALSE(setup);
  EXPECT_EQ(refused, keychain_unavailable_store_error(setup.error()));
  EXPECT_EQ(run.node().request_counter.load(), before);
}

TEST(FileCommands, ALocalFileGoneAfterTheNodesAnswerIsNotFound) {
  TempTree tmp;
  testing::Desktop desktop(tmp.At("desktop"));
  auto revealed = reveal_file(desktop.app().opener(), tmp.At("gone.pdf"));
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error(), Json::parse(R"j({"code":"not_found","message":"No such file or directory (os error 2)"})j"));
  EXPECT_TRUE(desktop.app().journal().Snapshot().empty());

  EXPECT_EQ(opener_error(SystemError{"open", "/x", EACCES}.ToError()),
            Json::parse(R"j({"code":"failed","message":"Permission denied (os error 13)"})j"));
  EXPECT_EQ(opener_error(Error::New("no handler")), Json::parse(R"({"code":"failed","message":"no handler"})"));
}

}  // namespace
}  // namespace tessary::desktop::supervisor
