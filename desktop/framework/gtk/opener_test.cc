// The opener against GIO's real lookup of handlers: a recording handler
// registered for web links, text files and folders in private XDG folders,
// and a file manager on a private session bus (dbusmock).
#include "desktop/framework/gtk/opener.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "backend/platform/root_testing.h"
#include "desktop/platform/bus_testing.h"
#include "desktop/testing/dbus_mock.h"

namespace tessary::desktop::framework::gtk {
namespace {

constexpr const char* kManager = "org.freedesktop.FileManager1";
constexpr const char* kManagerPath = "/org/freedesktop/FileManager1";

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GIO reads the handlers once, at their first use in the process.
    dir_.Dir("data/applications").Dir("config").Dir("system");
    dir_.File("record", "#!/bin/sh\nprintf '%s\\n' \"$1\" > " + dir_.At("opened") + "\n");
    ::chmod(dir_.At("record").c_str(), 0755);
    dir_.File("data/applications/recorder.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" + dir_.At("record") +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;inode/directory;\n");
    dir_.File("config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n"
              "text/plain=recorder.desktop\ninode/directory=recorder.desktop\n");
    ASSERT_EQ(::mkfifo(dir_.At("opened").c_str(), 0600), 0);
    ::setenv("XDG_DATA_HOME", dir_.At("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.At("config").c_str(), 1);
    // Nothing of the machine's own handlers.
    ::setenv("XDG_DATA_DIRS", dir_.At("system").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", dir_.At("system").c_str(), 1);
    auto bus = platform::testing::TestBus::Start(dir_.Path());
    ASSERT_TRUE(bus) << bus.error().Text();
    bus_ = std::make_unique<platform::testing::TestBus>(std::move(*bus));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
    opened_ = ::open(dir_.At("opened").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(opened_, 0);
  }
  void TearDown() override {
    if (opened_ >= 0) ::close(opened_);
  }

  // What the handler was started with, once it has run.
  std::string Opened() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{opened_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(opened_, buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<size_t>(n));
      if (line.ends_with('\n')) {
        line.pop_back();
        return line;
      }
    }
    return "(nothing was opened)";
  }

  tessary::platform::testing::TempTree dir_;
  std::unique_ptr<platform::testing::TestBus> bus_;
  int opened_ = -1;
  GioOpener opener_;
};

TEST_F(OpenerTest, UrlsAndFilesGoToTheirRegisteredHandler) {
  ASSERT_TRUE(opener_.OpenUrl("https://site.example/help?topic=pairing"));
  EXPECT_EQ(Opened(), "https://site.example/help?topic=pairing");
  dir_.File("notes dir/read me.txt", "hello");
  ASSERT_TRUE(opener_.OpenPath(dir_.At("notes dir/read me.txt")));
  // GIO hands a local file to the handler as its path.
  EXPECT_EQ(Opened(), dir_.At("notes dir/read me.txt"));
  // No handler, no program.
  EXPECT_FALSE(opener_.OpenUrl("tessary-nothing:item"));
  EXPECT_FALSE(opener_.OpenUrl("smb://server/share"));
}

TEST_F(OpenerTest, RevealAsksTheFileManagerToSelectTheFile) {
  dir_.File("out/report.txt", "x");
  auto manager = desktop::testing::DbusMock::Start(*bus_, dir_.Path(), kManager, {kManager, kManagerPath, kManager});
  ASSERT_TRUE(manager) << manager.error().Text();
  ASSERT_TRUE((*manager)->AddMethod(kManagerPath, kManager, "ShowItems", "ass", "", ""));
  ASSERT_TRUE(opener_.RevealPath(dir_.At("out/report.txt")));
  auto calls = (*manager)->Calls(kManagerPath, "ShowItems");
  ASSERT_TRUE(calls) << calls.error().Text();
  ASSERT_EQ(calls->size(), 1u);
  platform::glib::Variant uris(g_variant_get_child_value(calls->front().get(), 0));
  platform::glib::Variant list(g_variant_get_variant(uris.get()));
  ASSERT_EQ(g_variant_n_children(list.get()), 1u);
  platform::glib::Variant first(g_variant_get_child_value(list.get(), 0));
  EXPECT_EQ(std::string(g_variant_get_string(first.get(), nullptr)), "file://" + dir_.At("out/report.txt"));
}

TEST_F(OpenerTest, WithoutAFileManagerRevealOpensTheFolder) {
  dir_.File("out/report.txt", "x");
  ASSERT_TRUE(opener_.RevealPath(dir_.At("out/report.txt")));
  EXPECT_EQ(Opened(), dir_.At("out"));
}

}  // namespace
}  // namespace tessary::desktop::framework::gtk
