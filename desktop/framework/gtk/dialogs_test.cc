// The file dialogs as GTK shows them under a test display, answered by the
// test through the dialog itself, while the caller waits on its own thread.
#include "desktop/framework/gtk/dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/platform/root_testing.h"
#include "desktop/framework/gtk/gtk_app.h"
#include "desktop/framework/gtk/gtk_testing.h"
#include "desktop/testing/display.h"

namespace tessary::desktop::framework::gtk {
namespace {

using gtk::testing::kPatience;

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = desktop::testing::GtkTestDisplay();
    ASSERT_TRUE(display) << display.error().Text();
    AppContext c;
    c.identity = {.product_name = "DialogsTest", .version = "1.0.0", .identifier = "com.tessary.dialogs-test"};
    WindowConfig main;
    main.url = WindowUrl{.kind = WindowUrl::Kind::kExternal, .value = "about:blank"};
    c.windows.push_back(main);
    AppSetup setup{.setup = [](App& app) -> Status {
      auto w = app.BuildWindow(WindowSpec{.config = app.context().windows[0]});
      if (!w) return Fail(w.error());
      return {};
    }};
    GtkAppOptions options;
    options.app.folders = XdgFromEnvironment();
    auto app = GtkApp::Create(std::move(c), std::move(setup), std::move(options));
    ASSERT_TRUE(app) << app.error().Text();
    app_ = *app;
    ASSERT_TRUE(app_->Start());
    dir_.File("a.txt", "a").File("pick/b.txt", "b").File("pick/c.txt", "c");
  }
  void TearDown() override {
    // The program's end lets a caller still waiting on a dialog go.
    if (app_ && !app_->ExitCode()) {
      app_->Exit(0);
      app_->RunUntil([&] { return app_->ExitCode().has_value(); }, kPatience);
    }
    if (caller_.joinable()) caller_.join();
  }

  // Shows a dialog from another thread, as a command's task does.
  template <class F>
  void Ask(F ask) {
    answered_ = false;
    caller_ = std::thread([this, ask] {
      ask();
      answered_ = true;
    });
  }
  // The file chooser GTK shows, once it is there.
  GtkFileChooserDialog* Dialog() {
    GtkFileChooserDialog* found = nullptr;
    app_->RunUntil([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* t = all; t != nullptr; t = t->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
          found = GTK_FILE_CHOOSER_DIALOG(t->data);
      g_list_free(all);
      return found != nullptr;
    }, kPatience);
    return found;
  }
  void WaitForAnswer() {
    ASSERT_TRUE(app_->RunUntil([&] { return answered_.load(); }, kPatience));
    caller_.join();
  }

  tessary::platform::testing::TempTree dir_;
  std::shared_ptr<GtkApp> app_;
  std::thread caller_;
  std::atomic<bool> answered_{false};
};

TEST_F(DialogsTest, PickedFilesComeBackAsLocalPaths) {
  std::optional<std::vector<PickedItem>> picked;
  Ask([&] {
    picked = app_->dialogs().PickFiles({.parent = "main", .title = "Choose files", .start_folder = dir_.At("pick")});
  });
  GtkFileChooserDialog* d = Dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Choose files");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), app_->FindGtkWindow("main")->gtk_window());
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(fc));
  // Both files of the start folder, once the chooser has read it.
  ASSERT_TRUE(app_->RunUntil([&] {
    gtk_file_chooser_select_all(fc);
    GSList* files = gtk_file_chooser_get_filenames(fc);
    guint n = g_slist_length(files);
    g_slist_free_full(files, g_free);
    return n == 2;
  }, kPatience));
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  WaitForAnswer();
  ASSERT_TRUE(picked);
  std::vector<std::string> paths;
  for (const auto& item : *picked) {
    EXPECT_TRUE(item.IsLocal());
    paths.push_back(item.path.string());
  }
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre(dir_.At("pick/b.txt"), dir_.At("pick/c.txt")));
}

TEST_F(DialogsTest, TheSaveDialogProposesTheNameAndConfirmsAnOverwrite) {
  std::optional<PickedItem> saved;
  Ask([&] { saved = app_->dialogs().SaveFile({.parent = "main", .start_folder = dir_.Path(), .file_name = "a.txt"}); });
  GtkFileChooserDialog* d = Dialog();
  ASSERT_NE(d, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  EXPECT_EQ(gtk_file_chooser_get_action(fc), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(fc));
  gchar* name = gtk_file_chooser_get_current_name(fc);
  EXPECT_STREQ(name, "a.txt");
  g_free(name);
  // In the start folder, once the chooser has read it.
  ASSERT_TRUE(app_->RunUntil([&] {
    gchar* folder = gtk_file_chooser_get_current_folder(fc);
    bool there = folder != nullptr && dir_.Path() == folder;
    g_free(folder);
    return there;
  }, kPatience));
  // The name is taken: GTK asks the user (in a loop of its own, inside the
  // response) before the answer comes; the user says replace.
  struct Confirm {
    bool asked = false;
    bool answered_before = false;
    std::atomic<bool>* answered;
  } confirm{.answered = &answered_};
  guint watch = g_timeout_add(20, +[](gpointer data) -> gboolean {
    auto* c = static_cast<Confirm*>(data);
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* t = all; t != nullptr; t = t->next)
      if (GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) found = GTK_WIDGET(t->data);
    g_list_free(all);
    if (found == nullptr) return G_SOURCE_CONTINUE;
    c->asked = true;
    c->answered_before = c->answered->load();
    gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_ACCEPT);
    return G_SOURCE_REMOVE;
  }, &confirm);
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  WaitForAnswer();
  if (!confirm.asked) g_source_remove(watch);
  EXPECT_TRUE(confirm.asked);
  EXPECT_FALSE(confirm.answered_before);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->path.string(), dir_.At("a.txt"));
}

TEST_F(DialogsTest, ACancelAnswersNothingAndSoDoesTheProgramsEnd) {
  std::optional<PickedItem> folder = PickedItem{};
  Ask([&] { folder = app_->dialogs().PickFolder({.parent = "main"}); });
  GtkFileChooserDialog* d = Dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  WaitForAnswer();
  EXPECT_FALSE(folder);

  // A dialog still open when the program ends lets its caller go.
  folder = PickedItem{};
  Ask([&] { folder = app_->dialogs().PickFolder({}); });
  ASSERT_NE(Dialog(), nullptr);
  app_->Exit(0);
  ASSERT_TRUE(app_->RunUntil([&] { return app_->ExitCode().has_value(); }, kPatience));
  caller_.join();
  EXPECT_FALSE(folder);
}

}  // namespace
}  // namespace tessary::desktop::framework::gtk
