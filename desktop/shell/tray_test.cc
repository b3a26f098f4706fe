// The tray on the fake: the status dot pixel by pixel, the tray records'
// messages through `desktop_settings`, what apply_tray leaves after each
// call and each failure, menu ids and icon clicks, and when the tray counts
// as active.
#include "desktop/shell/tray.h"

#include <cmath>

#include "desktop/shell/command_testing.h"

namespace tessary::desktop::shell {
namespace {

using framework::Icon;
using framework::Json;
using framework::MenuItem;
using framework::TrayClick;

Icon Filled(uint32_t w, uint32_t h, std::array<uint8_t, 4> rgba) {
  Icon icon{.width = w, .height = h};
  for (size_t i = 0; i < size_t{w} * h; ++i) icon.rgba.insert(icon.rgba.end(), rgba.begin(), rgba.end());
  return icon;
}

std::array<uint8_t, 4> Pixel(const Icon& icon, uint32_t column, uint32_t row) {
  const uint8_t* p = &icon.rgba[(size_t{row} * icon.width + column) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(StatusDot, ThePixelsOfA32By32Icon) {
  const Icon plain = Filled(32, 32, {10, 20, 30, 255});
  const Icon paused = DrawStatusDot(plain, TrayDot::kPaused);
  using P = std::array<uint8_t, 4>;
  EXPECT_EQ(Pixel(paused, 23, 8), (P{255, 149, 0, 255}));
  EXPECT_EQ(Pixel(paused, 29, 8), (P{255, 149, 0, 193}));
  EXPECT_EQ(Pixel(paused, 23, 16), (P{10, 20, 30, 0}));
  EXPECT_EQ(Pixel(paused, 23, 17), (P{10, 20, 30, 184}));
  EXPECT_EQ(Pixel(paused, 31, 0), (P{10, 20, 30, 255}));
  EXPECT_EQ(Pixel(DrawStatusDot(plain, TrayDot::kDone), 23, 8), (P{52, 199, 89, 255}));
  // The dot replaces what was there; the ring scales the alpha it finds.
  const Icon faint = DrawStatusDot(Filled(32, 32, {10, 20, 30, 128}), TrayDot::kDone);
  EXPECT_EQ(Pixel(faint, 29, 8), (P{52, 199, 89, 193}));
  EXPECT_EQ(Pixel(faint, 23, 17), (P{10, 20, 30, 92}));
  EXPECT_EQ(plain.rgba, Filled(32, 32, {10, 20, 30, 255}).rgba);  // drawn into a copy

  // The whole icon: opaque dot well inside the disc, untouched well outside
  // the ring (the centre 8.64 px from the top and right edges).
  const double r = 6.4, g = 2.24, cx = 23.36, cy = 8.64;
  for (uint32_t row = 0; row < 32; ++row)
    for (uint32_t column = 0; column < 32; ++column) {
      const double d = std::hypot(column + 0.5 - cx, row + 0.5 - cy);
      if (d < r - 0.6) {
        EXPECT_EQ(Pixel(paused, column, row), (P{255, 149, 0, 255})) << column << "," << row;
      }
      if (d > r + g + 0.6) {
        EXPECT_EQ(Pixel(paused, column, row), (P{10, 20, 30, 255})) << column << "," << row;
      }
    }
}

TEST(StatusDot, TheSmallerSideSetsTheSizeTheWidthThePlace) {
  using P = std::array<uint8_t, 4>;
  const Icon wide = DrawStatusDot(Filled(48, 32, {1, 2, 3, 255}), TrayDot::kPaused);
  EXPECT_EQ(Pixel(wide, 39, 8), (P{255, 149, 0, 255}));
  EXPECT_EQ(Pixel(wide, 45, 8), (P{255, 149, 0, 193}));
  EXPECT_EQ(Pixel(wide, 39, 17), (P{1, 2, 3, 184}));
  EXPECT_EQ(Pixel(wide, 23, 8), (P{1, 2, 3, 255}));
  const Icon tall = DrawStatusDot(Filled(32, 48, {1, 2, 3, 255}), TrayDot::kPaused);
  EXPECT_EQ(Pixel(tall, 23, 8), (P{255, 149, 0, 255}));
  EXPECT_EQ(Pixel(tall, 23, 17), (P{1, 2, 3, 184}));
  EXPECT_EQ(Pixel(tall, 23, 40), (P{1, 2, 3, 255}));
  // Nothing to draw into.
  EXPECT_TRUE(DrawStatusDot(Icon{}, TrayDot::kDone).rgba.empty());
}

class TrayTest : public testing::CommandTest {
 protected:
  void SetUp() override { Open(); }

  std::string Settings(const Json& tray) {
    return Text(Call("desktop_settings", {{"settings", {{"tray", tray}, {"keepAwake", false}}}}));
  }
  std::string Settings(const char* tray) { return Settings(Json::parse(tray)); }
  std::optional<framework::TrayIconSpec> TrayIcon() { return app_->fake_tray().IconSpec(kTrayId); }
  std::vector<std::string> TrayOps() {
    std::vector<std::string> out;
    for (const auto& op : Ops("tray")) out.push_back(op.name);
    return out;
  }
  const framework::Icon& DefaultIcon() { return *app_->context().default_icon; }
};

constexpr char kInvalidSettings[] = "invalid args `settings` for command `desktop_settings`: ";

TEST_F(TrayTest, TheReadersMessages) {
  struct Case {
    const char* tray;
    const char* message;  // "" reads
  } cases[] = {
      {R"({"visible":false,"items":[]})", ""},
      {R"({"visible":false,"items":[],"dot":null,"other":1})", ""},
      {R"({})", "missing field `visible`"},
      {R"({"items":[]})", "missing field `visible`"},
      {R"({"visible":true})", "missing field `items`"},
      {R"({"visible":"true","items":[]})", "invalid type: string \"true\", expected a boolean"},
      {R"({"visible":true,"items":{}})", "invalid type: map, expected a sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct TraySpec"},
      {R"({"visible":true,"items":[],"dot":"busy"})", "unknown variant `busy`, expected `done` or `paused`"},
      {R"({"visible":true,"items":[],"dot":"Done"})", "unknown variant `Done`, expected `done` or `paused`"},
      {R"({"visible":true,"items":[],"dot":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"visible":true,"items":[],"dot":{"done":null}})", ""},
      {R"({"visible":true,"items":[],"dot":{"done":null,"paused":null}})",
       "invalid value: map, expected map with a single key"},
      {R"([true,[],null])", ""},
      {R"([true,[]])", "invalid length 2, expected struct TraySpec with 3 elements"},
      {R"([true,[],null,1])", "invalid length 4, expected fewer elements in array"},
      // The whole record is read, also when the icon is to go.
      {R"({"visible":false,"items":[{"kind":"open"}]})", "missing field `label`"},
      {R"({"visible":true,"items":[{}]})", "missing field `kind`"},
      {R"({"visible":true,"items":[{"kind":"menu"}]})",
       "unknown variant `menu`, expected one of `open`, `quit`, `action`, `check`, `separator`"},
      {R"({"visible":true,"items":[{"kind":"action","label":"x"}]})", "missing field `id`"},
      {R"({"visible":true,"items":[{"kind":"check","id":"a"}]})", "missing field `label`"},
      {R"({"visible":true,"items":[{"kind":"check","id":"a","label":"A"}]})", "missing field `checked`"},
      {R"({"visible":true,"items":[{"kind":"check","id":"a","label":"A","checked":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"visible":true,"items":[{"kind":"quit","label":7}]})", "invalid type: integer `7`, expected a string"},
      {R"({"visible":true,"items":[{"kind":"separator","label":7}]})", ""},
      {R"({"visible":true,"items":["open"]})", "invalid type: string \"open\", expected internally tagged enum TrayItem"},
      {R"({"visible":true,"items":[["open"]]})", "invalid length 0, expected struct variant TrayItem::Open with 1 element"},
      {R"({"visible":true,"items":[["quit"]]})", "invalid length 0, expected struct variant TrayItem::Quit with 1 element"},
      {R"({"visible":true,"items":[["action","a"]]})",
       "invalid length 1, expected struct variant TrayItem::Action with 2 elements"},
      {R"({"visible":true,"items":[["check","a","A"]]})",
       "invalid length 2, expected struct variant TrayItem::Check with 3 elements"},
      {R"({"visible":true,"items":[["open","O",1]]})", "invalid length 2, expected fewer elements in array"},
      {R"({"visible":true,"items":[["separator",1]]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"visible":true,"items":[["open","O"],["quit","Q"],["action","a","A"],["check","c","C",true],["separator"]]})",
       ""},
  };
  for (const auto& c : cases) {
    const std::string want = *c.message ? kInvalidSettings + std::string(c.message) : "answer null";
    EXPECT_EQ(Settings(c.tray), want) << c.tray;
  }
}

TEST_F(TrayTest, TheIconIsCreatedUpdatedAndRemoved) {
  // Nothing to remove: nothing happens.
  EXPECT_EQ(Settings(R"({"visible":false,"items":[]})"), "answer null");
  EXPECT_TRUE(TrayOps().empty());

  EXPECT_EQ(Settings(R"({"visible":true,"items":[]})"), "answer null");
  auto icon = TrayIcon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->tooltip, "Tessary");
  EXPECT_FALSE(icon->menu_on_left_click);
  EXPECT_TRUE(icon->menu.empty());
  ASSERT_TRUE(icon->icon);
  EXPECT_EQ(icon->icon->rgba, DefaultIcon().rgba);

  EXPECT_EQ(Settings(R"({"visible":true,"dot":"paused","items":[
      {"kind":"open","label":"Open Tessary"},
      {"kind":"action","id":"sync","label":"Sync now"},
      {"kind":"action","id":"","label":""},
      {"kind":"action","id":"sync","label":"Sync again"},
      {"kind":"separator"},
      {"kind":"check","id":"paused","label":"Pause","checked":true},
      {"kind":"check","id":"x","label":"X","checked":false},
      {"kind":"quit","label":"Quit"}]})"),
            "answer null");
  icon = TrayIcon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->tooltip, "Tessary");
  std::vector<std::tuple<MenuItem::Kind, std::string, std::string, bool>> menu;
  for (const auto& m : icon->menu) {
    EXPECT_TRUE(m.enabled);
    EXPECT_FALSE(m.accelerator);
    menu.emplace_back(m.kind, m.id, m.label, m.checked);
  }
  using K = MenuItem::Kind;
  EXPECT_EQ(menu, (decltype(menu){{K::kAction, "tray:open", "Open Tessary", false},
                                  {K::kAction, "tray:action:sync", "Sync now", false},
                                  {K::kAction, "tray:action:", "", false},
                                  {K::kAction, "tray:action:sync", "Sync again", false},
                                  {K::kSeparator, "", "", false},
                                  {K::kCheck, "tray:check:paused", "Pause", true},
                                  {K::kCheck, "tray:check:x", "X", false},
                                  {K::kAction, "tray:quit", "Quit", false}}));
  EXPECT_EQ(icon->icon->rgba, DrawStatusDot(DefaultIcon(), TrayDot::kPaused).rgba);

  // Without the dot the plain icon comes back.
  EXPECT_EQ(Settings(R"({"visible":true,"items":[]})"), "answer null");
  EXPECT_EQ(TrayIcon()->icon->rgba, DefaultIcon().rgba);

  // Removed, then made anew.
  EXPECT_EQ(Settings(R"({"visible":false,"items":[{"kind":"quit","label":"Q"}],"dot":"done"})"), "answer null");
  EXPECT_FALSE(TrayIcon());
  EXPECT_EQ(Settings(R"({"visible":true,"items":[],"dot":{"done":null}})"), "answer null");
  EXPECT_EQ(TrayIcon()->icon->rgba, DrawStatusDot(DefaultIcon(), TrayDot::kDone).rgba);

  EXPECT_EQ(TrayOps(), (std::vector<std::string>{"create", "set_icon", "set_menu", "set_icon", "set_menu", "set_icon",
                                                 "remove", "create", "set_icon"}));
}

TEST_F(TrayTest, WhatEachFailureLeaves) {
  const char* kFirst = R"({"visible":true,"items":[{"kind":"open","label":"First"}],"dot":"done"})";
  const char* kSecond = R"({"visible":true,"items":[{"kind":"open","label":"Second"}],"dot":"paused"})";
  const auto done = DrawStatusDot(DefaultIcon(), TrayDot::kDone).rgba;

  // Creating fails: no icon.
  app_->faults().FailNext("tray.create", "no tray here");
  EXPECT_EQ(Settings(kFirst), "no tray here");
  EXPECT_FALSE(TrayIcon());
  EXPECT_FALSE(tray_active(*app_));

  // The image of a new icon fails: the new menu, the plain default icon.
  app_->faults().FailNext("tray.set_icon", "the image did not load");
  EXPECT_EQ(Settings(kFirst), "the image did not load");
  ASSERT_TRUE(TrayIcon());
  EXPECT_EQ(TrayIcon()->menu.at(0).label, "First");
  EXPECT_EQ(TrayIcon()->icon->rgba, DefaultIcon().rgba);
  ASSERT_EQ(Settings(kFirst), "answer null");
  ASSERT_EQ(TrayIcon()->icon->rgba, done);

  // Replacing the menu fails: the old menu and image, and no try at the image.
  app_->journal().Clear();
  app_->faults().FailNext("tray.set_menu", "the menu is stuck");
  EXPECT_EQ(Settings(kSecond), "the menu is stuck");
  EXPECT_EQ(TrayIcon()->menu.at(0).label, "First");
  EXPECT_EQ(TrayIcon()->icon->rgba, done);
  EXPECT_TRUE(TrayOps().empty());

  // The image of an existing icon fails: the new menu, the old image.
  app_->faults().FailNext("tray.set_icon", "the image did not load");
  EXPECT_EQ(Settings(kSecond), "the image did not load");
  EXPECT_EQ(TrayIcon()->menu.at(0).label, "Second");
  EXPECT_EQ(TrayIcon()->icon->rgba, done);
}

TEST_F(TrayTest, WithoutADefaultIconTheIconHasNoImageAndNoDot) {
  TearDown();
  auto context = testing::ProgramContext();
  context.default_icon.reset();
  Open({.context = std::move(context)});
  EXPECT_EQ(Settings(R"({"visible":true,"items":[],"dot":"paused"})"), "answer null");
  EXPECT_EQ(Settings(R"({"visible":true,"items":[],"dot":"done"})"), "answer null");
  ASSERT_TRUE(TrayIcon());
  EXPECT_FALSE(TrayIcon()->icon);
  EXPECT_EQ(TrayOps(), (std::vector<std::string>{"create", "set_menu"}));
}

TEST_F(TrayTest, MenuIdsAreRouted) {
  struct Case {
    const char* id;
    bool tray;                          // false: it goes to the page
    bool shows;                         // the main window is shown
    std::optional<std::string> event;   // "desktop://tray" with this payload
  } cases[] = {
      {"tray:open", true, true, std::nullopt},
      {"tray:action:sync", true, true, "sync"},
      {"tray:action:", true, true, ""},
      {"tray:action:tray:quit", true, true, "tray:quit"},
      {"tray:check:dark", true, false, "dark"},
      {"tray:check:", true, false, ""},
      {"tray:", true, false, std::nullopt},
      {"tray:opened", true, false, std::nullopt},
      {"tray:open ", true, false, std::nullopt},
      {"tray:quitnow", true, false, std::nullopt},
      {"tray:actions", true, false, std::nullopt},
      {"Tray:open", false, false, std::nullopt},
      {"TRAY:quit", false, false, std::nullopt},
      {"tray", false, false, std::nullopt},
      {"", false, false, std::nullopt},
      {"file:open", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(main_->Minimize());
    ASSERT_TRUE(main_->Hide());
    app_->journal().Clear();
    bool handled = false;
    app_->OnUi([&] { handled = handle_tray_menu(*app_, c.id); });
    EXPECT_EQ(handled, c.tray);
    std::vector<std::string> window_ops;
    for (const auto& op : Ops("main")) window_ops.push_back(op.name);
    std::vector<std::string> shown = {"unminimize", "show", "focus"};
    std::vector<std::string> emitted = c.event ? std::vector<std::string>{"emit"} : std::vector<std::string>{};
    if (c.shows) emitted.insert(emitted.begin(), shown.begin(), shown.end());
    EXPECT_EQ(window_ops, emitted);
    if (c.event) {
      auto emits = app_->journal().Select([](const auto& op) { return op.name == "emit"; });
      ASSERT_EQ(emits.size(), 1u);
      EXPECT_EQ(emits[0].target, "main");
      EXPECT_EQ(emits[0].detail, "desktop://tray");
      EXPECT_EQ(emits[0].payload, Json(*c.event).dump());
    }
    EXPECT_FALSE(app_->ExitCode());
  }
  bool handled = false;
  app_->OnUi([&] { handled = handle_tray_menu(*app_, "tray:quit"); });
  EXPECT_TRUE(handled);
  ASSERT_TRUE(app_->WaitForExit());
  EXPECT_EQ(app_->ExitCode(), 0);
}

TEST_F(TrayTest, ClicksOnTheIconAndWhenTheTrayIsActive) {
  EXPECT_FALSE(tray_active(*app_));
  ASSERT_EQ(Settings(R"({"visible":true,"items":[]})"), "answer null");
  EXPECT_TRUE(tray_active(*app_));

  ASSERT_TRUE(main_->Hide());
  app_->journal().Clear();
  app_->fake_tray().Click(kTrayId, TrayClick::kMenu);
  app_->fake_tray().Click(kTrayId, TrayClick::kOther);
  EXPECT_TRUE(Ops("main").empty());
  app_->fake_tray().Click(kTrayId, TrayClick::kActivate);
  EXPECT_TRUE(main_->state().visible);
  EXPECT_EQ(Ops("main").size(), 3u);

  // An icon no tray host shows does not count: closing the main window must
  // then end the program rather than hide it out of reach.
  app_->fake_tray().SetHostPresent(false);
  EXPECT_FALSE(tray_active(*app_));
  app_->fake_tray().SetHostPresent(true);
  EXPECT_TRUE(tray_active(*app_));
  ASSERT_EQ(Settings(R"({"visible":false,"items":[]})"), "answer null");
  EXPECT_FALSE(tray_active(*app_));
}

}  // namespace
}  // namespace tessary::desktop::shell
