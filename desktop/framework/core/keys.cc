// The key table.
#include "desktop/framework/core/keys.h"

namespace tessary::desktop::framework {

namespace {

constexpr KeyName kKeys[] = {
    // Writing keys
    {"KeyA", "a"}, {"KeyB", "b"}, {"KeyC", "c"}, {"KeyD", "d"}, {"KeyE", "e"}, {"KeyF", "f"}, {"KeyG", "g"},
    {"KeyH", "h"}, {"KeyI", "i"}, {"KeyJ", "j"}, {"KeyK", "k"}, {"KeyL", "l"}, {"KeyM", "m"}, {"KeyN", "n"},
    {"KeyO", "o"}, {"KeyP", "p"}, {"KeyQ", "q"}, {"KeyR", "r"}, {"KeyS", "s"}, {"KeyT", "t"}, {"KeyU", "u"},
    {"KeyV", "v"}, {"KeyW", "w"}, {"KeyX", "x"}, {"KeyY", "y"}, {"KeyZ", "z"}, {"Digit0", "0"}, {"Digit1", "1"},
    {"Digit2", "2"}, {"Digit3", "3"}, {"Digit4", "4"}, {"Digit5", "5"}, {"Digit6", "6"}, {"Digit7", "7"},
    {"Digit8", "8"}, {"Digit9", "9"}, {"Backquote", "grave"}, {"Backslash", "backslash"},
    {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"}, {"Comma", "comma"}, {"Equal", "equal"},
    {"IntlBackslash", "less"}, {"IntlRo", "backslash"}, {"IntlYen", "yen"}, {"Minus", "minus"}, {"Period", "period"},
    {"Quote", "apostrophe"}, {"Semicolon", "semicolon"}, {"Slash", "slash"},
    // Functional keys, and the input-method keys of Japanese and Korean keyboards
    {"AltLeft", "Alt_L"}, {"AltRight", "Alt_R"}, {"Backspace", "BackSpace"}, {"CapsLock", "Caps_Lock"},
    {"ContextMenu", "Menu"}, {"ControlLeft", "Control_L"}, {"ControlRight", "Control_R"}, {"Enter", "Return"},
    {"MetaLeft", "Super_L"}, {"MetaRight", "Super_R"}, {"ShiftLeft", "Shift_L"}, {"ShiftRight", "Shift_R"},
    {"Space", "space"}, {"Tab", "Tab"}, {"Convert", "Henkan"}, {"KanaMode", "Hiragana_Katakana"}, {"Lang1", "Hangul"},
    {"Lang2", "Hangul_Hanja"}, {"Lang3", "Katakana"}, {"Lang4", "Hiragana"}, {"Lang5", "Zenkaku_Hankaku"},
    {"NonConvert", "Muhenkan"},
    // Control pad and arrows
    {"Delete", "Delete"}, {"End", "End"}, {"Help", "Help"}, {"Home", "Home"}, {"Insert", "Insert"},
    {"PageDown", "Page_Down"}, {"PageUp", "Page_Up"}, {"ArrowDown", "Down"}, {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"}, {"ArrowUp", "Up"},
    // Numpad
    {"NumLock", "Num_Lock"}, {"Numpad0", "KP_0"}, {"Numpad1", "KP_1"}, {"Numpad2", "KP_2"}, {"Numpad3", "KP_3"},
    {"Numpad4", "KP_4"}, {"Numpad5", "KP_5"}, {"Numpad6", "KP_6"}, {"Numpad7", "KP_7"}, {"Numpad8", "KP_8"},
    {"Numpad9", "KP_9"}, {"NumpadAdd", "KP_Add"}, {"NumpadBackspace", ""}, {"NumpadClear", "Clear"},
    {"NumpadClearEntry", ""}, {"NumpadComma", "KP_Separator"}, {"NumpadDecimal", "KP_Decimal"},
    {"NumpadDivide", "KP_Divide"}, {"NumpadEnter", "KP_Enter"}, {"NumpadEqual", "KP_Equal"},
    {"NumpadHash", "numbersign"}, {"NumpadMemoryAdd", ""}, {"NumpadMemoryClear", ""}, {"NumpadMemoryRecall", ""},
    {"NumpadMemoryStore", ""}, {"NumpadMemorySubtract", ""}, {"NumpadMultiply", "KP_Multiply"},
    {"NumpadParenLeft", "parenleft"}, {"NumpadParenRight", "parenright"}, {"NumpadStar", "asterisk"},
    {"NumpadSubtract", "KP_Subtract"},
    // Function section
    {"Escape", "Escape"}, {"F1", "F1"}, {"F2", "F2"}, {"F3", "F3"}, {"F4", "F4"}, {"F5", "F5"}, {"F6", "F6"},
    {"F7", "F7"}, {"F8", "F8"}, {"F9", "F9"}, {"F10", "F10"}, {"F11", "F11"}, {"F12", "F12"}, {"F13", "F13"},
    {"F14", "F14"}, {"F15", "F15"}, {"F16", "F16"}, {"F17", "F17"}, {"F18", "F18"}, {"F19", "F19"}, {"F20", "F20"},
    {"F21", "F21"}, {"F22", "F22"}, {"F23", "F23"}, {"F24", "F24"}, {"F25", "F25"}, {"F26", "F26"}, {"F27", "F27"},
    {"F28", "F28"}, {"F29", "F29"}, {"F30", "F30"}, {"F31", "F31"}, {"F32", "F32"}, {"F33", "F33"}, {"F34", "F34"},
    {"F35", "F35"}, {"Fn", ""}, {"FnLock", ""}, {"PrintScreen", "Print"}, {"ScrollLock", "Scroll_Lock"},
    {"Pause", "Pause"},
    // Media and browser keys
    {"BrowserBack", "XF86Back"}, {"BrowserFavorites", "XF86Favorites"}, {"BrowserForward", "XF86Forward"},
    {"BrowserHome", "XF86HomePage"}, {"BrowserRefresh", "XF86Refresh"}, {"BrowserSearch", "XF86Search"},
    {"BrowserStop", "XF86Stop"}, {"Eject", "XF86Eject"}, {"LaunchApp1", "XF86MyComputer"},
    {"LaunchApp2", "XF86Calculator"}, {"LaunchMail", "XF86Mail"}, {"MediaPlayPause", "XF86AudioPlay"},
    {"MediaSelect", "XF86AudioMedia"}, {"MediaStop", "XF86AudioStop"}, {"MediaTrackNext", "XF86AudioNext"},
    {"MediaTrackPrevious", "XF86AudioPrev"}, {"Power", "XF86PowerOff"}, {"Sleep", "XF86Sleep"},
    {"AudioVolumeDown", "XF86AudioLowerVolume"}, {"AudioVolumeMute", "XF86AudioMute"},
    {"AudioVolumeUp", "XF86AudioRaiseVolume"}, {"WakeUp", "XF86WakeUp"},
    // Keys of older keyboards
    {"Hyper", "Hyper_L"}, {"Super", "Super_L"}, {"Turbo", ""}, {"Abort", "Cancel"}, {"Resume", ""},
    {"Suspend", "XF86Suspend"}, {"Again", "Redo"}, {"Copy", "XF86Copy"}, {"Cut", "XF86Cut"}, {"Find", "Find"},
    {"Open", "XF86Open"}, {"Paste", "XF86Paste"}, {"Props", ""}, {"Select", "Select"}, {"Undo", "Undo"},
    {"Hiragana", "Hiragana"}, {"Katakana", "Katakana"},
};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const KeyName> KeyNames() { return kKeys; }

const KeyName* FindKeyCode(std::string_view name) {
  for (const auto& k : kKeys)
    if (SameIgnoringCase(k.code, name)) return &k;
  return nullptr;
}

}  // namespace tessary::desktop::framework
