// The application menu through `desktop_menu` on the fake: the reader's
// messages, accelerators, what gets installed and what a failure leaves, and
// the standard entries acting on the main window.
#include "desktop/shell/menu.h"

#include <gdk/gdk.h>

#include <atomic>
#include <set>

#include "desktop/framework/core/keys.h"
#include "desktop/shell/command_testing.h"

namespace tessary::desktop::shell {
namespace {

using framework::Accelerator;
using framework::Json;
using framework::MenuBar;
using framework::MenuItem;
using framework::Submenu;

class MenuTest : public testing::CommandTest {
 protected:
  void SetUp() override { Open(); }
  std::string Menu(const char* menu_json) { return Text(Call("desktop_menu", Json{{"menu", Json::parse(menu_json)}})); }
  size_t Installs() { return app_->journal().Select([](const auto& op) { return op.name == "set_menu"; }).size(); }
};

constexpr char kInvalidMenu[] = "invalid args `menu` for command `desktop_menu`: ";

TEST_F(MenuTest, TheReadersMessages) {
  struct Case {
    const char* menu;
    std::string message;  // "" reads
  };
  const std::string one_of_roles =
      "expected one of `services`, `hide`, `hideOthers`, `showAll`, `quit`, `undo`, `redo`, `cut`, `copy`, "
      "`paste`, `selectAll`, `fullscreen`, `closeWindow`, `minimize`, `zoom`, `bringAllToFront`";
  const Case cases[] = {
      {R"([])", ""},
      {R"({})", "invalid type: map, expected a sequence"},
      {R"("File")", "invalid type: string \"File\", expected a sequence"},
      // Submenus: the first missing key in declaration order.
      {R"([{}])", "missing field `label`"},
      {R"([{"items":[]}])", "missing field `label`"},
      {R"([{"label":"File"}])", "missing field `items`"},
      {R"([{"Label":"File","items":[]}])", "missing field `label`"},
      {R"([5])", "invalid type: integer `5`, expected struct SubmenuSpec"},
      {R"([{"label":1,"items":[]}])", "invalid type: integer `1`, expected a string"},
      {R"([{"label":"File","items":{}}])", "invalid type: map, expected a sequence"},
      {R"([{"label":"File","items":null}])", "invalid type: null, expected a sequence"},
      {R"([{"label":"File","role":"edit","items":[]}])", "unknown variant `edit`, expected `window` or `help`"},
      {R"([{"label":"File","role":"Window","items":[]}])", "unknown variant `Window`, expected `window` or `help`"},
      {R"([{"label":"File","role":5,"items":[]}])", "invalid type: integer `5`, expected string or map"},
      {R"([{"label":"File","role":{},"items":[]}])", "invalid value: map, expected map with a single key"},
      {R"([{"label":"File","role":{"window":null,"help":null},"items":[]}])",
       "invalid value: map, expected map with a single key"},
      {R"([{"label":"File","role":{"window":null},"items":[]}])", ""},
      {R"([{"label":"File","role":null,"items":[],"other":1}])", ""},
      // Items.
      {R"([{"label":"F","items":[{}]}])", "missing field `kind`"},
      {R"([{"label":"F","items":[{"id":"a","label":"A"}]}])", "missing field `kind`"},
      {R"([{"label":"F","items":[{"kind":5}]}])", "invalid type: integer `5`, expected variant identifier"},
      {R"([{"label":"F","items":[{"kind":"submenu"}]}])",
       "unknown variant `submenu`, expected one of `action`, `system`, `separator`"},
      {R"([{"label":"F","items":["separator"]}])",
       "invalid type: string \"separator\", expected internally tagged enum ItemSpec"},
      {R"([{"label":"F","items":[{"kind":"action"}]}])", "missing field `id`"},
      {R"([{"label":"F","items":[{"kind":"action","label":"A"}]}])", "missing field `id`"},
      {R"([{"label":"F","items":[{"kind":"action","id":"a"}]}])", "missing field `label`"},
      {R"([{"label":"F","items":[{"kind":"action","id":null,"label":"A"}]}])", "invalid type: null, expected a string"},
      {R"([{"label":"F","items":[{"kind":"action","id":"a","label":"A","accelerator":5}]}])",
       "invalid type: integer `5`, expected a string"},
      {R"([{"label":"F","items":[{"kind":"system"}]}])", "missing field `role`"},
      {R"([{"label":"F","items":[{"kind":"system","label":"Q"}]}])", "missing field `role`"},
      {R"([{"label":"F","items":[{"kind":"system","role":"quit"}]}])", "missing field `label`"},
      {R"([{"label":"F","items":[{"kind":"system","role":"exit","label":"Q"}]}])", "unknown variant `exit`, " + one_of_roles},
      {R"([{"label":"F","items":[{"kind":"system","role":true,"label":"Q"}]}])",
       "invalid type: boolean `true`, expected string or map"},
      {R"([{"label":"F","items":[{"kind":"system","role":{"exit":null},"label":"Q"}]}])",
       "unknown variant `exit`, " + one_of_roles},
      {R"([{"label":"F","items":[{"kind":"separator","label":"x","id":5}]}])", ""},
      // Array forms.
      {R"([["File",null,[]]])", ""},
      {R"([["File"]])", "invalid length 1, expected struct SubmenuSpec with 3 elements"},
      {R"([["File",null]])", "invalid length 2, expected struct SubmenuSpec with 3 elements"},
      {R"([["File",null,[],1]])", "invalid length 4, expected fewer elements in array"},
      {R"([["F",null,[["action","a"]]]])", "invalid length 1, expected struct variant ItemSpec::Action with 3 elements"},
      {R"([["F",null,[["action","a","A"]]]])",
       "invalid length 2, expected struct variant ItemSpec::Action with 3 elements"},
      {R"([["F",null,[["action","a","A",null,1]]]])", "invalid length 4, expected fewer elements in array"},
      {R"([["F",null,[["system"]]]])", "invalid length 0, expected struct variant ItemSpec::System with 2 elements"},
      {R"([["F",null,[["system","quit"]]]])",
       "invalid length 1, expected struct variant ItemSpec::System with 2 elements"},
      {R"([["F",null,[["system","quit","Q",1]]]])", "invalid length 3, expected fewer elements in array"},
      {R"([["F",null,[["separator",1]]]])", "invalid length 1, expected 0 elements in sequence"},
      {R"([["F","help",[["action","a","A",null],["system",{"quit":null},"Q"],["separator"]]]])", ""},
  };
  for (const auto& c : cases) {
    const std::string want = c.message.empty() ? "answer null" : kInvalidMenu + c.message;
    EXPECT_EQ(Menu(c.menu), want) << c.menu;
  }
  EXPECT_EQ(Text(Call("desktop_menu", Json::object())),
            "invalid args `menu` for command `desktop_menu`: command desktop_menu missing required key menu");
}

TEST_F(MenuTest, TheDescriptionIsInstalledAsWritten) {
  EXPECT_EQ(Menu(R"([
    {"label": "&File", "items": [
      {"kind": "action", "id": "file:new", "label": "New", "accelerator": "CmdOrCtrl+N"},
      {"kind": "action", "id": "", "label": "", "accelerator": null},
      {"kind": "separator", "id": "ignored"},
      {"kind": "system", "role": "quit", "label": ""}]},
    {"label": "Window", "role": "window", "items": []},
    ["Help", {"help": null}, [["action", "help:about", "About && more", "Shift+F1"], ["system", "copy", "Copy"]]]
  ])"),
            "answer null");
  MenuBar want{.submenus = {
                   Submenu{.label = "&File",
                           .items = {MenuItem::Action("file:new", "New", Accelerator{.ctrl = true, .key = "KeyN"}),
                                     MenuItem::Action("", ""), MenuItem::Separator(),
                                     MenuItem::System(framework::SystemRole::kQuit, "")}},
                   Submenu{.label = "Window", .role = framework::SubmenuRole::kWindow},
                   Submenu{.label = "Help",
                           .role = framework::SubmenuRole::kHelp,
                           .items = {MenuItem::Action("help:about", "About && more", Accelerator{.shift = true, .key = "F1"}),
                                     MenuItem::System(framework::SystemRole::kCopy, "Copy")}},
               }};
  auto installed = app_->fake_menus().Installed();
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->submenus.size(), want.submenus.size());
  for (size_t i = 0; i < want.submenus.size(); ++i) {
    const auto &got = installed->submenus[i], &w = want.submenus[i];
    EXPECT_EQ(got.label, w.label);
    EXPECT_EQ(got.role, w.role);
    ASSERT_EQ(got.items.size(), w.items.size()) << w.label;
    for (size_t j = 0; j < w.items.size(); ++j) {
      SCOPED_TRACE(w.label + " " + std::to_string(j));
      EXPECT_EQ(got.items[j].kind, w.items[j].kind);
      EXPECT_EQ(got.items[j].id, w.items[j].id);
      EXPECT_EQ(got.items[j].label, w.items[j].label);
      EXPECT_EQ(got.items[j].accelerator, w.items[j].accelerator);
      EXPECT_EQ(got.items[j].role, w.items[j].role);
      EXPECT_TRUE(got.items[j].enabled);
    }
  }

  // Each call replaces the whole menu: fewer submenus, then none.
  EXPECT_EQ(Menu(R"([{"label": "Edit", "items": [{"kind": "system", "role": "paste", "label": "Paste"}]}])"), "answer null");
  ASSERT_EQ(app_->fake_menus().Installed()->submenus.size(), 1u);
  EXPECT_EQ(app_->fake_menus().Installed()->submenus[0].label, "Edit");
  EXPECT_EQ(Menu("[]"), "answer null");
  EXPECT_TRUE(app_->fake_menus().Installed()->submenus.empty());
  EXPECT_EQ(Installs(), 3u);
}

TEST_F(MenuTest, AcceleratorSyntax) {
  struct Case {
    const char* text;
    std::optional<Accelerator> want;
  };
  auto ctrl = [](const char* key) { return Accelerator{.ctrl = true, .key = key}; };
  const Case cases[] = {
      {"CmdOrCtrl+K", ctrl("KeyK")},
      {"commandorcontrol+k", ctrl("KeyK")},
      {"CmdOrControl+K", ctrl("KeyK")},
      {"CommandOrCtrl+K", ctrl("KeyK")},
      {"Control+q", ctrl("KeyQ")},
      {"Cmd+K", Accelerator{.super = true, .key = "KeyK"}},
      {"Meta+K", Accelerator{.super = true, .key = "KeyK"}},
      {"Command+K", Accelerator{.super = true, .key = "KeyK"}},
      {"Super+K", Accelerator{.super = true, .key = "KeyK"}},
      {"F25", Accelerator{.key = "F25"}},
      {"f5", Accelerator{.key = "F5"}},
      {"Option+Shift+Up", Accelerator{.alt = true, .shift = true, .key = "ArrowUp"}},
      {"ALT+F4", Accelerator{.alt = true, .key = "F4"}},
      {"Ctrl+Alt+Shift+Super+Tab", Accelerator{.ctrl = true, .alt = true, .shift = true, .super = true, .key = "Tab"}},
      {"Ctrl+Ctrl+K", ctrl("KeyK")},
      {"Ctrl+1", ctrl("Digit1")},
      {"Ctrl+,", ctrl("Comma")},
      {"Ctrl+`", ctrl("Backquote")},
      {"Ctrl+\\", ctrl("Backslash")},
      {"Ctrl+'", ctrl("Quote")},
      {"Ctrl+=", ctrl("Equal")},
      {"Ctrl+[", ctrl("BracketLeft")},
      {"Ctrl+Esc", ctrl("Escape")},
      {"Ctrl+esc", ctrl("Escape")},
      {"Ctrl+PgDn", ctrl("PageDown")},
      {"Ctrl+Return", ctrl("Enter")},
      {"Ctrl+keyq", ctrl("KeyQ")},
      {"Ctrl+ArrowUp", ctrl("ArrowUp")},
      {"Ctrl+numpad7", ctrl("Numpad7")},
      {"Ctrl+Space", ctrl("Space")},
      // None of these parse.
      {"Ctrl+Q+W", std::nullopt},
      {"Q+Ctrl", std::nullopt},
      {"Ctrl+Nokey", std::nullopt},
      {"Ctrl+Shift", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"+K", std::nullopt},
      {"Ctrl++", std::nullopt},
      {"Ctrl++K", std::nullopt},
      {"", std::nullopt},
      {"Ctrl + K", std::nullopt},
      {"Ctrl+F36", std::nullopt},
      {"Ctrl+F0", std::nullopt},
      {"Ctrl+!", std::nullopt},
      {"Ctrl+\xC3\xA9", std::nullopt},
      {"Hyper+K", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAccelerator(c.text), c.want) << c.text;

  // What a menu can carry.
  EXPECT_TRUE(CheckMenuAccelerator(*ParseAccelerator("Ctrl+Alt+Shift+F24")));
  EXPECT_EQ(CheckMenuAccelerator(*ParseAccelerator("Cmd+K")).error().Text(),
            "not a key a menu accelerator can carry: Windows accelerator modifier: Super");
  EXPECT_EQ(CheckMenuAccelerator(*ParseAccelerator("Ctrl+F25")).error().Text(),
            "not a key a menu accelerator can carry: F25");
  EXPECT_EQ(CheckMenuAccelerator(*ParseAccelerator("Fn")).error().Text(), "not a key a menu accelerator can carry: Fn");
}

TEST_F(MenuTest, AnAcceleratorThatDoesNotParseIsDroppedOneThatCannotBeCarriedFailsTheCall) {
  const char* kBefore = R"([{"label": "Before", "items": []}])";
  ASSERT_EQ(Menu(kBefore), "answer null");
  for (const char* dropped : {"Ctrl+Q+W", "Ctrl+Nokey", "Ctrl++K", ""}) {
    const std::string menu = Json::array({{{"label", "F"},
                                           {"items", {{{"kind", "action"}, {"id", "x"}, {"label", "X"},
                                                       {"accelerator", dropped}}}}}})
                                 .dump();
    ASSERT_EQ(Menu(menu.c_str()), "answer null") << dropped;
    auto item = app_->fake_menus().Installed()->submenus.at(0).items.at(0);
    EXPECT_EQ(item.id, "x");
    EXPECT_FALSE(item.accelerator) << dropped;
  }
  ASSERT_EQ(Menu(kBefore), "answer null");
  const size_t installs = Installs();
  struct Case {
    const char* accelerator;
    const char* error;
  } refused[] = {
      {"Cmd+K", "menu error: not a key a menu accelerator can carry: Windows accelerator modifier: Super"},
      {"Meta+K", "menu error: not a key a menu accelerator can carry: Windows accelerator modifier: Super"},
      {"F25", "menu error: not a key a menu accelerator can carry: F25"},
      {"Ctrl+NumpadMemoryAdd", "menu error: not a key a menu accelerator can carry: NumpadMemoryAdd"},
  };
  for (const auto& c : refused) {
    // The refused item comes after good ones: nothing of the menu is installed.
    const std::string menu =
        Json::array({{{"label", "Good"}, {"items", Json::array({Json{{"kind", "separator"}}})}},
                     {{"label", "F"},
                      {"items", {{{"kind", "action"}, {"id", "x"}, {"label", "X"}, {"accelerator", "Ctrl+X"}},
                                 {{"kind", "action"}, {"id", "y"}, {"label", "Y"}, {"accelerator", c.accelerator}}}}}})
            .dump();
    EXPECT_EQ(Menu(menu.c_str()), c.error);
  }
  EXPECT_EQ(Installs(), installs);
  EXPECT_EQ(app_->fake_menus().Installed()->submenus.at(0).label, "Before");

  // A description that does not read installs nothing either; a failure of
  // the menu facility itself is a menu error too.
  EXPECT_NE(Menu(R"([{"label": "After", "items": [{"kind": "nothing"}]}])"), "answer null");
  app_->faults().FailNext("menus.set", "the window has no menu bar");
  EXPECT_EQ(Menu(R"([{"label": "After", "items": []}])"), "menu error: the window has no menu bar");
  EXPECT_EQ(app_->fake_menus().Installed()->submenus.at(0).label, "Before");
  EXPECT_EQ(Installs(), installs);
}

TEST(KeyTable, EveryKeyCarriedHasAKeysymAndEveryShortNameAKey) {
  std::set<std::string> unshowable(std::begin(kUnshowableKeys), std::end(kUnshowableKeys));
  std::set<std::string> codes;
  for (const auto& key : framework::KeyNames()) {
    codes.insert(std::string(key.code));
    EXPECT_EQ(framework::FindKeyCode(key.code), &key);
    if (key.keysym.empty()) {
      EXPECT_TRUE(unshowable.contains(std::string(key.code))) << key.code;
      continue;
    }
    EXPECT_NE(gdk_keyval_from_name(std::string(key.keysym).c_str()), static_cast<guint>(GDK_KEY_VoidSymbol))
        << key.code << " " << key.keysym;
  }
  EXPECT_EQ(codes.size(), framework::KeyNames().size());
  for (const auto& key : unshowable) EXPECT_TRUE(codes.contains(key)) << key;
  for (const auto& [name, code] : kShortKeyNames) {
    EXPECT_TRUE(codes.contains(std::string(code))) << name;
    EXPECT_EQ(framework::FindKeyCode(name), nullptr) << name << " shadows a key code";
  }
  for (size_t i = 0; i < framework::kSystemRoleNames.size(); ++i) {
    auto shortcut = framework::DescribeSystemRole(static_cast<framework::SystemRole>(i)).shortcut;
    if (!shortcut) continue;
    EXPECT_TRUE(CheckMenuAccelerator(*shortcut)) << framework::kSystemRoleNames[i];
    EXPECT_TRUE(codes.contains(shortcut->key)) << framework::kSystemRoleNames[i];
  }
}

// The standard entries on the window that shows the menu; none of them tells
// the page anything.
class MenuRolesTest : public testing::CommandTest {};

TEST_F(MenuRolesTest, TheStandardEntriesActOnTheMainWindow) {
  auto close_requests = std::make_shared<std::atomic<int>>(0);
  Open({.on_run_event = [close_requests](framework::App&, framework::RunEvent& e) {
    if (e.kind != framework::RunEventKind::kCloseRequested) return;
    ++*close_requests;
    e.PreventClose();
  }});
  Json items = Json::array();
  for (auto name : framework::kSystemRoleNames) items.push_back({{"kind", "system"}, {"role", name}, {"label", name}});
  ASSERT_TRUE(Call("desktop_menu", {{"menu", {{{"label", "All"}, {"items", items}}}}}));
  auto& menus = app_->fake_menus();
  using R = framework::SystemRole;

  for (R greyed : {R::kServices, R::kHideOthers, R::kShowAll, R::kFullscreen, R::kBringAllToFront})
    EXPECT_FALSE(menus.ChooseRole(greyed)) << static_cast<int>(greyed);
  for (R edit : {R::kUndo, R::kRedo, R::kCut, R::kCopy, R::kPaste, R::kSelectAll}) EXPECT_TRUE(menus.ChooseRole(edit));
  EXPECT_TRUE(menus.ChooseRole(R::kMinimize));
  EXPECT_TRUE(main_->state().minimized);
  EXPECT_TRUE(menus.ChooseRole(R::kZoom));
  EXPECT_TRUE(menus.ChooseRole(R::kZoom));
  EXPECT_TRUE(main_->state().maximized);
  EXPECT_TRUE(menus.ChooseRole(R::kHide));
  EXPECT_FALSE(main_->state().visible);
  EXPECT_TRUE(menus.ChooseRole(R::kCloseWindow));
  EXPECT_EQ(*close_requests, 1);
  EXPECT_FALSE(main_->state().destroyed);

  std::vector<std::string> ops;
  for (const auto& op : Ops("main")) ops.push_back(op.detail.empty() ? op.name : op.name + " " + op.detail);
  EXPECT_EQ(ops, (std::vector<std::string>{"edit undo", "edit redo", "edit cut", "edit copy", "edit paste",
                                           "edit selectAll", "minimize", "maximize", "maximize", "hide", "close"}));

  // A role the menu does not hold cannot be chosen.
  ASSERT_TRUE(Call("desktop_menu", {{"menu", Json::array()}}));
  EXPECT_FALSE(menus.ChooseRole(R::kQuit));
  ASSERT_TRUE(Call("desktop_menu", {{"menu", {{{"label", "All"}, {"items", items}}}}}));
  EXPECT_TRUE(menus.ChooseRole(R::kQuit));
  ASSERT_TRUE(app_->WaitForExit());
  EXPECT_EQ(app_->ExitCode(), 0);
  EXPECT_TRUE(app_->journal().Select([](const auto& op) { return op.name == "emit"; }).empty());
}

}  // namespace
}  // namespace tessary::desktop::shell
