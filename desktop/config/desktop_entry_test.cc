// The desktop entry as GLib reads it: the program it starts (its path
// unquoted again from Exec, also for a path that must be quoted), the link
// handed over as %u, and the tessary: scheme it handles.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::vector<std::string> exec;  // Exec's arguments
  std::vector<std::string> types;
  std::string name;
  bool found = false;
};

// The entry as GLib reads a desktop entry: a key file whose Exec is
// unquoted like a command line.
Entry Read(const std::string& path) {
  Entry e;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    gchar* name = g_key_file_get_string(file, group, G_KEY_FILE_DESKTOP_KEY_NAME, nullptr);
    gchar* exec = g_key_file_get_string(file, group, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    gchar** types = g_key_file_get_string_list(file, group, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, nullptr, nullptr);
    gchar** argv = nullptr;
    e.found = name != nullptr && exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr);
    if (e.found) {
      e.name = name;
      for (gchar** a = argv; *a != nullptr; ++a) e.exec.emplace_back(*a);
      for (gchar** t = types; t != nullptr && *t != nullptr; ++t) e.types.emplace_back(*t);
    }
    g_strfreev(argv);
    g_strfreev(types);
    g_free(exec);
    g_free(name);
  }
  g_key_file_free(file);
  return e;
}

// Writes the entry for `program` with the build's own script.
std::string Generate(const std::string& program, const std::filesystem::path& out, int* status) {
  std::vector<std::string> args = {TESSARY_CMAKE,
                                   "-DDESKTOP_ENTRY_PROGRAM=" + program,
                                   "-DDESKTOP_ENTRY_TEMPLATE=" TESSARY_DESKTOP_TEMPLATE,
                                   "-DDESKTOP_ENTRY_OUTPUT=" + out.string(),
                                   "-P",
                                   TESSARY_DESKTOP_SCRIPT};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* err = nullptr;
  GError* error = nullptr;
  EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err,
                           status, &error));
  std::string text = err != nullptr ? err : "";
  g_free(err);
  if (error != nullptr) g_error_free(error);
  return text;
}

TEST(DesktopEntryTest, TheInstalledEntryStartsTheProgramWithTheLink) {
  Entry e = Read(TESSARY_DESKTOP_ENTRY);
  ASSERT_TRUE(e.found);
  EXPECT_EQ(e.name, "Tessary");
  EXPECT_EQ(e.exec, (std::vector<std::string>{TESSARY_INSTALLED_PROGRAM, "%u"}));
  EXPECT_EQ(e.types, std::vector<std::string>{"x-scheme-handler/tessary"});
}

TEST(DesktopEntryTest, APathThatNeedsQuotingIsQuoted) {
  auto dir = std::filesystem::temp_directory_path() / ("desktop-entry-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const std::string name : {"My Apps", "a\"b$HOME`x`back\\slash", "tilde~semi;colon"}) {
    SCOPED_TRACE(name);
    // A real program there, so GIO itself takes the entry.
    const auto program = dir / name / "Tessary";
    std::filesystem::create_directories(program.parent_path());
    { std::ofstream(program) << "#!/bin/sh\n"; }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto out = dir / "entry.desktop";
    int status = -1;
    std::string err = Generate(program.string(), out, &status);
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << err;
    EXPECT_EQ(Read(out.string()).exec, (std::vector<std::string>{program.string(), "%u"}));
    // GIO takes an entry only when the program its Exec names exists.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(out.c_str());
    ASSERT_NE(info, nullptr);
    g_object_unref(info);
  }
  int status = -1;
  std::string err = Generate("/opt/line\nbreak/Tessary", dir / "refused.desktop", &status);
  EXPECT_FALSE(g_spawn_check_wait_status(status, nullptr));
  EXPECT_NE(err.find("control character"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir / "refused.desktop"));
  std::filesystem::remove_all(dir);
}

}  // namespace
