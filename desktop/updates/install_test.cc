// The install's pieces: the kind of a package, the zip rule, the command
// lines, and installs on real files that start a real installer (a script
// recording what it was given) detached.
#include "desktop/updates/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "backend/platform/root_testing.h"
#include "desktop/platform/launcher.h"
#include "desktop/updates/minisign.h"
#include "desktop/updates/testing/updates_testing.h"
#include "desktop/updates/update.h"

namespace tessary::desktop::updates {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

TEST(InstallKind, ByTheFirstBytes) {
  EXPECT_EQ(PackageKindOf(std::string_view("PK\x03\x04rest", 8)), PackageKind::kZip);
  EXPECT_EQ(PackageKindOf(std::string_view("PK\x05\x06", 4)), PackageKind::kZip);
  EXPECT_EQ(PackageKindOf(std::string_view("PK\x07\x08", 4)), PackageKind::kZip);
  EXPECT_EQ(PackageKindOf(std::string_view("PK00PK\x03\x04", 8)), PackageKind::kZip);
  EXPECT_EQ(PackageKindOf("MZ"), PackageKind::kNsis);
  EXPECT_EQ(PackageKindOf(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)), PackageKind::kMsi);
  for (std::string_view other : {std::string_view(""), std::string_view("M"), std::string_view("PK\x03", 3),
                                 std::string_view("PK00PK\x05\x06", 8), std::string_view("\x7f" "ELF", 4),
                                 std::string_view("\xD0\xCF\x11\xE0", 4)})
    EXPECT_EQ(PackageKindOf(other), PackageKind::kUnknown) << other;
}

TEST(InstallKind, TheZipRule) {
  EXPECT_EQ(FileExtension("setup.exe"), "exe");
  EXPECT_EQ(FileExtension("a.b.msi"), "msi");
  EXPECT_EQ(FileExtension(".exe"), std::nullopt);
  EXPECT_EQ(FileExtension("setup"), std::nullopt);
  EXPECT_EQ(FileExtension("setup."), "");
  EXPECT_EQ(ChooseInstaller({"README.txt", "b.exe", "c.msi"}), "b.exe");
  EXPECT_EQ(ChooseInstaller({"a.msi", "b.exe"}), "a.msi");
  EXPECT_EQ(ChooseInstaller({"A.EXE", "setup.Exe", ".exe", "x.msix"}), std::nullopt);
}

TEST(InstallCommand, NsisParameters) {
  const std::vector<std::string> args = {"--minimized", "a b"};
  auto passive = NsisCommand("/t/T.exe", InstallMode::kPassive, true, args, {});
  EXPECT_EQ(passive.program, "/t/T.exe");
  EXPECT_EQ(passive.ParameterString(), "/P /UPDATE /R /ARGS --minimized a b");
  EXPECT_EQ(NsisCommand("x", InstallMode::kQuiet, true, {}, {"/D=x"}).ParameterString(), "/S /UPDATE /R /ARGS /D=x");
  EXPECT_EQ(NsisCommand("x", InstallMode::kBasicUi, true, {"-a"}, {}).ParameterString(), "/UPDATE /ARGS -a");
  EXPECT_EQ(NsisCommand("x", InstallMode::kPassive, false, {"-a"}, {}).ParameterString(), "/P /UPDATE");
  EXPECT_EQ(NsisCommand("x", InstallMode::kPassive, true, {}, {}).ParameterString(), "/P /UPDATE /R /ARGS");
  EXPECT_EQ(passive.Argv(), (std::vector<std::string>{"/t/T.exe", "/P", "/UPDATE", "/R", "/ARGS", "--minimized", "a b"}));
}

TEST(InstallCommand, MsiParameters) {
  auto c = MsiCommand("C:\\t\\T.msi", InstallMode::kPassive, true, {"--a=b c", "x"}, {}, "C:\\Windows");
  EXPECT_EQ(c.program, "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(c.ParameterString(),
            "/i C:\\t\\T.msi /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--a=\"\"b c\"\" x\"");
  auto none = MsiCommand("T.msi", InstallMode::kQuiet, true, {}, {"/l*v", "log"}, std::nullopt);
  EXPECT_EQ(none.program, "msiexec.exe");
  EXPECT_EQ(none.ParameterString(), "/i T.msi /quiet /promptrestart /l*v log AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
  EXPECT_EQ(MsiCommand("T.msi", InstallMode::kBasicUi, false, {"x"}, {}, std::nullopt).ParameterString(),
            "/i T.msi /qb+ /promptrestart");
}

TEST(InstallCommand, LaunchArgEscaping) {
  EXPECT_EQ(EscapeLaunchArg(""), "\"\"\"\"");
  EXPECT_EQ(EscapeLaunchArg("plain"), "plain");
  EXPECT_EQ(EscapeLaunchArg("--k=v"), "--k=v");
  EXPECT_EQ(EscapeLaunchArg("two words"), "\"\"two words\"\"");
  EXPECT_EQ(EscapeLaunchArg("--k=two words"), "--k=\"\"two words\"\"");
  EXPECT_EQ(EscapeLaunchArg("say \"hi\""), "\"\"say \"\"\"\"hi\"\"\"\"\"\"");
  EXPECT_EQ(EscapeLaunchArg("-x=\"q\"=r"), "-x=\"\"\"\"\"\"q\"\"\"\"=r\"\"");
  EXPECT_EQ(EscapeLaunchArg("no-eq words"), "\"\"no-eq words\"\"");
}

// A zip whose installer is a script that reports its arguments, whether
// the node was stopped before it started, and how it was started.
std::string InstallerZip(const std::string& dir, const std::string& fifo) {
  std::string script = "#!/bin/sh\n"
                       "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                       "set -- \"$@\" \"stat:$(cut -d' ' -f1,6 /proc/$$/stat)\"\n"
                       "{\n"
                       "  for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                       "  echo \"streams:$in $out\"\n"
                       "  [ -e '" + dir + "/stopped' ] && echo stopped\n"
                       "} > '" + fifo + "'\n";
  return testing::MakeZip({{"README.txt", "read me"},
                           {"z.msi", "not the first"},
                           {"sub", "", 0755, ZipEntry::Kind::kDir},
                           {"sub/a.exe", "not top-level"},
                           {"setup.exe", script, 0755}});
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Dir("tmp");
    auto k = testing::MakeMinisignKey(tree_.Path());
    ASSERT_TRUE(k) << k.error().Text();
    key_ = *k;
    fifo_ = tree_.At("report");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  // The app with `package` ready, signed for `version`.
  std::shared_ptr<UpdateApp> App(const std::string& package, std::string comment = "version:1.0.6") {
    auto app = std::make_shared<UpdateApp>();
    app->settings.pubkey = key_.PubkeyText();
    app->settings.endpoints = {"https://u.example/desktop/latest.json"};
    app->settings.program_args = {"--minimized", "two words"};
    app->options.temp_dir = tree_.At("tmp");
    app->stop_node = [this] {
      ++stops_;
      tree_.File("stopped");
    };
    app->end_process = [this] { ++ends_; };
    app->restart_app = [this] { ++restarts_; };
    UpdaterHooks hooks{nullptr, nullptr, app->stop_node, app->end_process};
    auto updater = SelfUpdater::Build(app->settings, app->options, hooks);
    EXPECT_TRUE(updater);
    auto sig = testing::MinisignSign(key_, package, comment);
    EXPECT_TRUE(sig);
    *app->updater->LockReady() =
        ReadyUpdate{UpdateRecord{"1.0.6", "https://u.example/T.zip", testing::Base64(*sig), *updater}, package};
    return app;
  }
  std::vector<std::string> Folders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tree_.At("tmp"))) out.push_back(e.path().string());
    return out;
  }

  tessary::platform::testing::TempTree tree_;
  testing::MinisignKey key_;
  std::string fifo_;
  int stops_ = 0, ends_ = 0, restarts_ = 0;
};

TEST_F(InstallTest, StartsTheZipsInstallerDetached) {
  auto app = App(InstallerZip(tree_.Path(), fifo_));
  ASSERT_TRUE(desktop_update_install(app));
  std::string report = testing::ReadReport(fifo_);
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  auto folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  std::string folder = folders[0];
  EXPECT_TRUE(fs::path(folder).filename().string().starts_with("Tessary-1.0.6-updater-"));
  EXPECT_EQ(fs::path(folder).filename().string().size(), std::string("Tessary-1.0.6-updater-XXXXXX").size());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Its own session (the session id is its pid), streams on /dev/null, the
  // node stopped before it started.
  std::string pid = report.substr(report.find("stat:") + 5);
  pid = pid.substr(0, pid.find(' '));
  EXPECT_EQ(report, "/P\n/UPDATE\n/R\n/ARGS\n--minimized\ntwo words\nstat:" + pid + " " + pid +
                        "\nstreams:/dev/null /dev/null\nstopped\n");
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(restarts_, 1) << "an install whose end returns asks for a restart";
  EXPECT_TRUE(*app->updater->LockReady());
}

TEST_F(InstallTest, AFailedStartDeletesTheInstallerAndKeepsTheUpdate) {
  std::string exe = "MZ\x90\x00 this is no program for this system";
  auto app = App(exe);
  auto st = desktop_update_install(app);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Exec format error (os error 8)");
  EXPECT_EQ(stops_, 1) << "the node is stopped before the start";
  EXPECT_EQ(ends_, 0);
  auto folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::is_empty(folders[0])) << "Tessary-1.0.6-installer.exe is deleted again";
  EXPECT_TRUE(*app->updater->LockReady());
  EXPECT_EQ(app->updater->CopyStatus(), UpdateStatus{});
  // A second call starts over in a new folder.
  EXPECT_FALSE(desktop_update_install(app));
  EXPECT_EQ(Folders().size(), 2u);
  EXPECT_EQ(stops_, 2);

  // No msiexec here: the system's text.
  auto msi = App(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 package", 16));
  EXPECT_EQ(desktop_update_install(msi).error().Text(), "No such file or directory (os error 2)");
}

TEST_F(InstallTest, FailsBeforeStoppingTheNode) {
  EXPECT_EQ(desktop_update_install(App("ABCD")).error().Text(), kInvalidBinary);
  EXPECT_EQ(desktop_update_install(App("MZ", "version:1.0.7")).error().Text().substr(0, 40),
            "The update was signed for version 1.0.7 ");
  auto tampered = App("MZ data");
  (*tampered->updater->LockReady())->bytes = "MZ date";
  EXPECT_EQ(desktop_update_install(tampered).error().Text(), kVerificationFailed);
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(Folders().empty());

  auto no_installer = App(testing::MakeZip({{"README.txt", "x"}, {"setup.EXE", "x"}, {"d", "", 0755, ZipEntry::Kind::kDir},
                                            {"d/setup.exe", "x"}}));
  EXPECT_EQ(desktop_update_install(no_installer).error().Text(), kNoBinaryInArchive);
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(Folders().size(), 1u) << "the unpacked folder stays";

  auto none = std::make_shared<UpdateApp>();
  EXPECT_EQ(desktop_update_install(none).error().Text(), kNoUpdateReady);
}

TEST_F(InstallTest, TheProgramEndsWithCodeZeroOnceTheInstallerRuns) {
  auto app = App(InstallerZip(tree_.Path(), fifo_));
  std::string flushed = tree_.At("flushed");
  auto hooks = (*app->updater->LockReady())->record.updater->hooks();
  hooks.end_process = [flushed] {
    platform::EndProcessNow([flushed] { ::close(::open(flushed.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); });
  };
  auto self = SelfUpdater::Build(app->settings, app->options, hooks);
  ASSERT_TRUE(self);
  (*app->updater->LockReady())->record.updater = *self;
  EXPECT_EXIT((void)desktop_update_install(app), ::testing::ExitedWithCode(0), "");
  std::string report = testing::ReadReport(fifo_);
  EXPECT_NE(report.find("/ARGS\n--minimized\ntwo words\n"), std::string::npos) << report;
  EXPECT_NE(report.find("stopped\n"), std::string::npos) << report;
  EXPECT_TRUE(fs::exists(flushed)) << "the logs are flushed before the end";
}

}  // namespace
}  // namespace tessary::desktop::updates
