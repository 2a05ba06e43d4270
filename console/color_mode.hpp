// Which of the renderer's colour modes a terminal can show, worked out from the environment the
// terminal gave the program and its compiled terminfo entry. Plain code: the caller reads the
// variables and the entry's file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "console/clock.hpp"
#include "console/environment.hpp"

namespace lumeks {

// How the renderer writes the PC's 16 colours.
enum class ColorMode {
  truecolor,      // exact RGB
  palette256,     // nearest colours of the 256-colour palette
  ansi16,         // the 16 SGR colours
  linux_console,  // the 16 SGR colours with bold for the bright foregrounds
};

// The `colors` number of a compiled terminfo entry (either binary format); nothing when the
// bytes are no entry or the entry has no such number.
std::optional<long> terminfo_colors(std::string_view entry);

// In this order:
// 1. LUMEKS_COLORS forces a mode: "24bit" (or "truecolor"), "256", "16" or "8".
// 2. COLORTERM=truecolor or 24bit: exact colours. TERM=linux* or Eterm*: the Linux console's
//    eight, bright by bold.
// 3. Outside tmux and screen, a terminal that says who it is and does 24-bit colour: xterm 331
//    or later (XTERM_VERSION), VTE 0.36 or later (VTE_VERSION), Konsole (KONSOLE_VERSION),
//    mlterm (MLTERM), WezTerm and iTerm2 (TERM_PROGRAM), zutty (ZUTTY_VERSION), each only while TERM is the xterm kind
//    they set, so that a variable inherited by another emulator does not count; and kitty,
//    alacritty, foot and wezterm by their own TERM, or an entry of 2^24 colours (*-direct).
//    Inside a multiplexer TERM and those variables describe the multiplexer or the terminal it
//    was started from, not the one it draws on.
// 4. The terminfo entry's colors: 256 or more, the 256-colour palette; fewer, the 16 colours.
// 5. No entry: the 256-colour palette for a TERM ending in -256color, else the 16 colours.
struct ColorChoice {
  ColorMode mode;
  // Steps 1 to 3 decided nothing, so the terminal itself may say that it takes exact colours
  // (SSH, sudo and su do not pass the variables on). Not inside GNU screen, which hands the
  // queries' text to the terminal outside to show; tmux answers them itself.
  bool ask_terminal;
};
ColorChoice choose_color_mode(const Environment& environment, std::string_view terminfo_entry);

// Asks whether the terminal takes exact colours: sets a 24-bit background and asks for the
// current SGR back (DECRQSS), asks for the RGB and Tc capabilities (XTGETTCAP), then for the
// device attributes (DA1), which every terminal answers, and last, so that its answer says that
// all the others have come or never will.
inline constexpr std::string_view COLOR_QUERY =
    "\033[48;2;1;2;3m\033P$qm\033\\\033[0m\033P+q524742;5463\033\\\033[c";
// How long a terminal that answers nothing may keep the program from its first screen.
inline constexpr Nanos COLOR_REPLY_WAIT = std::chrono::milliseconds(150);

// Reads the replies to COLOR_QUERY out of the bytes that come back, in as many pieces as they
// arrive. Whatever is no reply (keys typed meanwhile) is kept apart for the key decoder.
class ColorReplies {
 public:
  void feed(std::string_view bytes);
  // The device attributes have come: every reply the terminal is going to give is in.
  bool complete() const { return complete_; }
  // A reply said that the terminal shows the 24-bit colour it was given, or has RGB or Tc.
  bool exact_colors() const { return exact_; }
  // The bytes that were no reply, and then those of a reply cut short, which the key decoder
  // drops with the rest of it.
  std::string take_other_input();

 private:
  enum class State { ground, escape, dcs, dcs_escape, csi };
  void in_ground(char c);
  void after_escape(char c);
  void in_dcs(char c);
  void in_csi(char c);
  void end_dcs();
  void end_csi(char final_byte);
  // The bytes read as a reply were none: they go to the keys.
  void give_back();
  void end_reply();

  State state_ = State::ground;
  std::string reply_;  // the bytes of the reply being read, ESC included
  std::string other_;
  bool complete_ = false;
  bool exact_ = false;
};

}  // namespace lumeks
