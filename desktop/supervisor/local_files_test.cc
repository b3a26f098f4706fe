// The page's local files: the message rules as a table on the pure core,
// the temp-folder rule with real folders and links, file URLs, the listener
// on the fake's main window, and desktop_pick_files through the dispatch.
#include "desktop/supervisor/local_files.h"

#include <gtest/gtest.h>

#include <map>

#include "backend/platform/root_testing.h"
#include "desktop/platform/env_testing.h"
#include "desktop/shell/lib.h"
#include "desktop/supervisor/testing/supervisor_testing.h"

namespace tessary::desktop::supervisor {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using framework::PageFile;
using framework::PageMessage;
using tessary::platform::testing::TempTree;

framework::Url Site() { return framework::ParseUrl("https://site.example/app").value(); }

std::string FileAnswer(const std::string& path, bool folder, std::string_view id) {
  return framework::ToJsonText(local_file_answer_json(LocalFile{.path = path, .folder = folder}, id));
}
std::string NullAnswer(std::string_view id) { return framework::ToJsonText(local_file_answer_json(std::nullopt, id)); }

TEST(LocalFileMessage, Rules) {
  TempTree tmp;
  tmp.File("docs/report.pdf", "%PDF").Dir("docs/photos").File("temp/inside.txt").File("temp/sub/deep.txt");
  tmp.File("temp2/beside.txt").File("docs/back\\slash.txt").File(std::string("docs/caf\xE9.txt"));
  tmp.Link("temp-link", tmp.At("temp")).Link("docs/to-temp.txt", tmp.At("temp/inside.txt"));
  // The temp folder as $TMPDIR writes it (through a link) and as it resolves.
  const std::vector<fs::path> temp = {tmp.At("temp-link"), tmp.At("temp")};

  // Each file the window handed out, by the name the page's File carries.
  std::map<std::string, fs::path> handed_out = {
      {"report.pdf", tmp.At("docs/report.pdf")},     {"photos", tmp.At("docs/photos")},
      {"inside.txt", tmp.At("temp/inside.txt")},     {"deep.txt", tmp.At("temp-link/sub/deep.txt")},
      {"beside.txt", tmp.At("temp2/beside.txt")},    {"gone.txt", tmp.At("docs/gone.txt")},
      {"to-temp.txt", tmp.At("docs/to-temp.txt")},   {"back\\slash.txt", tmp.At("docs/back\\slash.txt")},
      {"cafe.txt", tmp.At("docs/caf\xE9.txt")},
  };
  auto find = [&](const PageFile& f) -> std::optional<fs::path> {
    auto it = handed_out.find(f.name);
    if (it == handed_out.end()) return std::nullopt;
    return it->second;
  };
  auto file = [](std::string name) {
    return std::vector<std::optional<PageFile>>{PageFile{.name = std::move(name)}};
  };

  const std::string page = "https://site.example/app/files?x=1";
  struct Case {
    const char* what;
    PageMessage message;
    std::optional<std::string> answer;  // nothing: no answer at all
  } cases[] = {
      {"a file", {"tessary.local-file:7", page, file("report.pdf")}, FileAnswer(tmp.At("docs/report.pdf"), false, "7")},
      {"the empty id", {"tessary.local-file:", page, file("report.pdf")}, FileAnswer(tmp.At("docs/report.pdf"), false, "")},
      {"a folder", {"tessary.local-file:f", page, file("photos")}, FileAnswer(tmp.At("docs/photos"), true, "f")},
      {"a backslash is part of the name", {"tessary.local-file:b", page, file("back\\slash.txt")},
       FileAnswer(tmp.At("docs/back\\slash.txt"), false, "b")},
      {"a name that is not UTF-8", {"tessary.local-file:c", page, file("cafe.txt")},
       FileAnswer(tmp.At("docs/caf\xEF\xBF\xBD.txt"), false, "c")},
      {"the site on its default port", {"tessary.local-file:p", "https://SITE.example:443/", file("report.pdf")},
       FileAnswer(tmp.At("docs/report.pdf"), false, "p")},
      {"in the temp folder", {"tessary.local-file:1", page, file("inside.txt")}, NullAnswer("1")},
      {"below it, through the link", {"tessary.local-file:2", page, file("deep.txt")}, NullAnswer("2")},
      {"a link into it", {"tessary.local-file:3", page, file("to-temp.txt")}, NullAnswer("3")},
      {"a sibling whose name begins the same", {"tessary.local-file:4", page, file("beside.txt")},
       FileAnswer(tmp.At("temp2/beside.txt"), false, "4")},
      {"a file that is gone", {"tessary.local-file:5", page, file("gone.txt")}, NullAnswer("5")},
      {"a file the window never handed out", {"tessary.local-file:6", page, file("other.pdf")}, NullAnswer("6")},
      {"no file attached", {"tessary.local-file:8", page, {}}, NullAnswer("8")},
      {"the first object not a file", {"tessary.local-file:9", page, {std::nullopt, PageFile{.name = "report.pdf"}}},
       NullAnswer("9")},
      {"another origin", {"tessary.local-file:42", "https://other.example/app", file("report.pdf")}, std::nullopt},
      {"another port", {"tessary.local-file:42", "https://site.example:8443/app", file("report.pdf")}, std::nullopt},
      {"the offline page",
       {"tessary.local-file:42", "tessary-asset://localhost/offline.html?site=https%3A%2F%2Fsite.example",
        file("report.pdf")},
       std::nullopt},
      {"no sender", {"tessary.local-file:42", "", file("report.pdf")}, std::nullopt},
      {"an object body", {Json{{"tessary.local-file:", 1}}, page, file("report.pdf")}, std::nullopt},
      {"a number body", {Json(42), page, file("report.pdf")}, std::nullopt},
      {"another prefix", {"tessary.local-file", page, file("report.pdf")}, std::nullopt},
      {"the prefix in another case", {"Tessary.local-file:1", page, file("report.pdf")}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_local_file_message(Site(), c.message, find, temp), c.answer) << c.what;
}

TEST(LocalFileMessage, TheTempFolderFromTheEnvironment) {
  TempTree tmp;
  tmp.Dir("real").Link("written", tmp.At("real"));
  {
    platform::testing::ScopedEnv env("TMPDIR", tmp.At("written") + "/");
    EXPECT_EQ(temp_folder_forms(), (std::vector<fs::path>{tmp.At("written") + "/", tmp.At("real")}));
  }
  {
    platform::testing::ScopedEnv env("TMPDIR", std::nullopt);
    EXPECT_EQ(temp_folder_forms().front(), fs::path("/tmp"));
  }
  EXPECT_TRUE(in_folder("/t/a/b", "/t/a/"));
  EXPECT_TRUE(in_folder("/t/a", "/t/a"));
  EXPECT_FALSE(in_folder("/t/ab", "/t/a"));
  EXPECT_FALSE(in_folder("/t", "/t/a"));
  EXPECT_FALSE(in_folder("/t/A/x", "/t/a"));  // names are case-sensitive
}

TEST(LocalFileMessage, FileUrls) {
  struct Case {
    const char* url;
    std::optional<fs::path> path;
  } cases[] = {
      {"file:///home/u/a.txt", fs::path("/home/u/a.txt")},
      {"file://localhost/home/u/a%20b.txt", fs::path("/home/u/a b.txt")},
      {"file:///home/u/caf%C3%A9", fs::path("/home/u/caf\xC3\xA9")},
      {"file://server/share/a.txt", std::nullopt},
      {"file:///home/u/a%2Fb", std::nullopt},
      {"file:///home/u/a%00b", std::nullopt},
      {"smb://localhost/share", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path_of_file_url(c.url), c.path) << c.url;
}

struct Window {
  Window() : env("TMPDIR", tmp.At("temp")) { tmp.Dir("temp").File("docs/report.pdf", "%PDF").File("temp/t.txt"); }
  TempTree tmp;
  platform::testing::ScopedEnv env;
  testing::Desktop desktop{tmp.At("desktop"), std::nullopt, shell::InvokeHandler()};
  std::vector<framework::fake::Op> Posted() {
    return desktop.app().journal().Select([](const framework::fake::Op& op) { return op.name == "post_message"; });
  }
};

TEST(LocalFileListener, AnswersTheSitesPageInTheMainWindow) {
  auto log = testing::CaptureSink::Install();
  Window w;
  auto main = w.desktop.main();
  ASSERT_TRUE(install_local_files(w.desktop.app(), *main, Site()));
  auto report = main->HandOut(w.tmp.At("docs/report.pdf"));
  auto temp = main->HandOut(w.tmp.At("temp/t.txt"));
  ASSERT_TRUE(report && temp);

  ASSERT_TRUE(main->PostFromPage("local-file", {"tessary.local-file:a", "https://site.example/app", {*report}}));
  ASSERT_TRUE(main->PostFromPage("local-file", {"tessary.local-file:b", "https://site.example/app", {*temp}}));
  ASSERT_TRUE(main->PostFromPage("local-file", {"tessary.local-file:c", "https://other.example/", {*report}}));
  auto posted = w.Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].detail, "local-file");
  EXPECT_EQ(posted[0].payload, FileAnswer(w.tmp.At("docs/report.pdf"), false, "a"));
  EXPECT_EQ(posted[1].payload, NullAnswer("b"));

  // An answer the window cannot post is logged.
  w.desktop.app().faults().FailNext("main.post_message", "the page went away");
  ASSERT_TRUE(main->PostFromPage("local-file", {"tessary.local-file:d", "https://site.example/app", {*report}}));
  EXPECT_TRUE(log->WaitFor("answer the page about a local file: the page went away"));
  EXPECT_EQ(log->Records().back().target, kLocalFilesTarget);
}

TEST(LocalFileListener, AListenerTheWindowRefusesIsLoggedAndAGoneWindowIsAnError) {
  auto log = testing::CaptureSink::Install();
  Window w;
  auto main = w.desktop.main();
  w.desktop.app().faults().FailNext("main.listen", "no message channel");
  EXPECT_TRUE(install_local_files(w.desktop.app(), *main, Site()));
  EXPECT_TRUE(log->WaitFor("listen for local files from the page: no message channel"));
  EXPECT_FALSE(main->PostFromPage("local-file", {"tessary.local-file:a", "https://site.example/app", {}}));

  ASSERT_TRUE(main->Destroy());
  auto gone = install_local_files(w.desktop.app(), *main, Site());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), framework::kWindowGone);
}

TEST(DesktopPickFiles, ThePicksInTheDialogsOrder) {
  Window w;
  w.tmp.File("docs/b.txt").Dir("docs/c");
  auto& dialogs = w.desktop.app().fake_dialogs();
  dialogs.Answer(std::optional<std::vector<framework::PickedItem>>(std::vector<framework::PickedItem>{
      {.path = w.tmp.At("docs/report.pdf")},
      {.uri = "file://localhost" + w.tmp.At("docs/b.txt")},
      {.path = w.tmp.At("docs/missing.txt")},
      {.uri = "smb://server/share/x.txt"},
      {.path = w.tmp.At("docs/c")},
      {.path = w.tmp.At("temp/t.txt")},  // the temp folder does not count here
  }));
  auto picked = w.desktop.Call("desktop_pick_files");
  ASSERT_TRUE(picked) << picked.error().json_text();
  EXPECT_EQ(picked->json_text(), framework::ToJsonText(picked_files_json({
                                     {.path = w.tmp.At("docs/report.pdf"), .folder = false},
                                     {.path = w.tmp.At("docs/b.txt"), .folder = false},
                                     {.path = w.tmp.At("docs/c"), .folder = true},
                                     {.path = w.tmp.At("temp/t.txt"), .folder = false},
                                 })));
  EXPECT_TRUE(picked->json_text().starts_with(R"([{"path":")")) << picked->json_text();
  EXPECT_EQ(dialogs.Requests().back().kind, "files");
  EXPECT_EQ(dialogs.Requests().back().options.parent, "main");

  dialogs.Answer(std::optional<std::vector<framework::PickedItem>>());
  EXPECT_EQ(w.desktop.Call("desktop_pick_files")->json_text(), "null");
}

}  // namespace
}  // namespace tessary::desktop::supervisor
