// Which of the renderer's colour modes a terminal can show, worked out from the environment the
// terminal gave the program and its compiled terminfo entry. Plain code: the caller reads the
// variables and the entry's file.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "console/renderer.hpp"

namespace lumeks {

// The value of an environment variable, or null when it is not set (std::getenv will do).
using Environment = std::function<const char*(const char* name)>;
// A variable's value, or the empty text when it is not set.
std::string_view environment_value(const Environment& environment, const char* name);

// The `colors` number of a compiled terminfo entry (either binary format); nothing when the
// bytes are no entry or the entry has no such number.
std::optional<long> terminfo_colors(std::string_view entry);

// In this order:
// 1. LUMEKS_COLORS forces a mode: "24bit" (or "truecolor"), "256", "16" or "8".
// 2. COLORTERM=truecolor or 24bit: exact colours. TERM=linux*: the Linux console's eight.
// 3. Outside tmux and screen, a terminal that says who it is and does 24-bit colour: xterm 331
//    or later (XTERM_VERSION), VTE 0.36 or later (VTE_VERSION), Konsole (KONSOLE_VERSION),
//    mlterm (MLTERM), WezTerm and iTerm2 (TERM_PROGRAM), each only while TERM is the xterm kind
//    they set, so that a variable inherited by another emulator does not count; and kitty,
//    alacritty, foot and wezterm by their own TERM, or an entry of 2^24 colours (*-direct).
//    Inside a multiplexer TERM and those variables describe the multiplexer or the terminal it
//    was started from, not the one it draws on.
// 4. The terminfo entry's colors: 256 or more, the 256-colour palette; fewer, the 16 colours.
// 5. No entry: the 256-colour palette for a TERM ending in -256color, else the 16 colours.
ColorMode detect_color_mode(const Environment& environment, std::string_view terminfo_entry);

}  // namespace lumeks
