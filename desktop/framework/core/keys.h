// Keys as accelerators name them: the W3C UI Events KeyboardEvent `code`
// values (a key's place on the keyboard: "KeyQ", "Digit1", "ArrowUp"), each
// with the X keysym name a toolkit shows and binds it by, as the key reads on
// a US layout ("q", "1", "Up").
//
// A key that no X keysym names (Fn, the numpad memory keys, ...) has an
// empty keysym: a backend cannot bind it.
#pragma once

#include <span>
#include <string_view>

namespace tessary::desktop::framework {

struct KeyName {
  std::string_view code;
  std::string_view keysym;
};

// Every key, letters and digits first, F1 to F35 among them.
std::span<const KeyName> KeyNames();

// The key whose code is `name` compared without regard to ASCII case
// ("keyq" finds KeyQ), or nullptr.
const KeyName* FindKeyCode(std::string_view name);

}  // namespace tessary::desktop::framework
