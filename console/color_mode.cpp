#include "console/color_mode.hpp"

#include <charconv>
#include <cstdint>

namespace lumeks {
namespace {

constexpr long DIRECT_COLORS = 1L << 24;

// The index of `colors` among an entry's numbers.
constexpr std::size_t COLORS_INDEX = 13;

// The magic numbers of the two formats: 16-bit numbers, and (ncurses 6.1 on) 32-bit ones.
constexpr int LEGACY_MAGIC = 0432;
constexpr int EXTENDED_MAGIC = 01036;

std::optional<long> leading_number(std::string_view text) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

std::optional<ColorMode> forced_mode(std::string_view value) {
  if (value == "24bit" || value == "truecolor") return ColorMode::truecolor;
  if (value == "256") return ColorMode::palette256;
  if (value == "16") return ColorMode::ansi16;
  if (value == "8") return ColorMode::linux_console;
  return std::nullopt;
}

// "XTerm(379)": the patch level in the parentheses.
bool xterm_with_direct_colour(std::string_view version) {
  const auto open = version.find('(');
  if (open == std::string_view::npos) return false;
  const auto patch = leading_number(version.substr(open + 1));
  return patch && *patch >= 331;
}

}  // namespace

std::optional<long> terminfo_colors(std::string_view entry) {
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(entry[at]); };
  const auto short_at = [&](std::size_t at) { return static_cast<int>(byte(at) | byte(at + 1) << 8); };
  if (entry.size() < 12) return std::nullopt;
  const int magic = short_at(0);
  if (magic != LEGACY_MAGIC && magic != EXTENDED_MAGIC) return std::nullopt;
  const std::size_t number_size = magic == LEGACY_MAGIC ? 2 : 4;
  const int names = short_at(2), booleans = short_at(4), numbers = short_at(6);
  // Sizes are non-negative 16-bit values; anything else is no entry.
  if (names > 0x7FFF || booleans > 0x7FFF || numbers > 0x7FFF) return std::nullopt;
  if (static_cast<std::size_t>(numbers) <= COLORS_INDEX) return std::nullopt;
  std::size_t at = 12 + static_cast<std::size_t>(names) + static_cast<std::size_t>(booleans);
  at += at % 2;  // the numbers start on an even byte
  at += COLORS_INDEX * number_size;
  if (at + number_size > entry.size()) return std::nullopt;
  std::int32_t value = 0;
  if (number_size == 2) {
    value = static_cast<std::int16_t>(short_at(at));
  } else {
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(short_at(at)) |
                                      static_cast<std::uint32_t>(short_at(at + 2)) << 16);
  }
  if (value < 0) return std::nullopt;  // absent or cancelled
  return value;
}

std::string_view environment_value(const Environment& environment, const char* name) {
  const char* value = environment(name);
  return value != nullptr ? value : "";
}

ColorMode detect_color_mode(const Environment& environment, std::string_view terminfo_entry) {
  const auto get = [&](const char* name) { return environment_value(environment, name); };
  if (const auto forced = forced_mode(get("LUMEKS_COLORS"))) return *forced;

  const std::string_view term = get("TERM");
  const std::string_view colorterm = get("COLORTERM");
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorMode::truecolor;
  if (term.starts_with("linux")) return ColorMode::linux_console;

  const std::optional<long> colors = terminfo_colors(terminfo_entry);
  const bool multiplexer =
      term.starts_with("screen") || term.starts_with("tmux") || !get("TMUX").empty() || !get("STY").empty();
  if (!multiplexer) {
    const bool xterm_kind = term.starts_with("xterm");
    const std::string_view program = get("TERM_PROGRAM");
    const auto vte = leading_number(get("VTE_VERSION"));
    const bool announced =
        (xterm_kind && xterm_with_direct_colour(get("XTERM_VERSION"))) || (xterm_kind && vte && *vte >= 3600) ||
        ((xterm_kind || term.starts_with("konsole")) && !get("KONSOLE_VERSION").empty()) ||
        ((xterm_kind || term.starts_with("mlterm")) && !get("MLTERM").empty()) ||
        (xterm_kind && (program == "WezTerm" || program == "iTerm.app")) ||
        term == "xterm-kitty" || term.starts_with("alacritty") || term.starts_with("foot") || term.starts_with("wezterm");
    if (announced || (colors && *colors >= DIRECT_COLORS)) return ColorMode::truecolor;
  }
  if (colors) return *colors >= 256 ? ColorMode::palette256 : ColorMode::ansi16;
  return term.ends_with("-256color") ? ColorMode::palette256 : ColorMode::ansi16;
}

}  // namespace lumeks
