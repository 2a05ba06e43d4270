#include "console/color_mode.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>

namespace lumeks {
namespace {

constexpr long DIRECT_COLORS = 1L << 24;

// Longer than any reply to the colour query.
constexpr std::size_t MAX_REPLY = 512;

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

ColorChoice choose_color_mode(const Environment& environment, std::string_view terminfo_entry) {
  const auto get = [&](const char* name) { return environment_value(environment, name); };
  if (const auto forced = forced_mode(get("LUMEKS_COLORS"))) return {*forced, false};

  const std::string_view term = get("TERM");
  const std::string_view colorterm = get("COLORTERM");
  if (colorterm == "truecolor" || colorterm == "24bit") return {ColorMode::truecolor, false};
  // Eterm, like the Linux console, ignores the bright colours 90-97 but shows bold brightly, and
  // answers no query at all (asking would hold up every start by the whole wait).
  if (term.starts_with("linux") || term.starts_with("Eterm")) return {ColorMode::linux_console, false};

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
        (xterm_kind && !get("ZUTTY_VERSION").empty()) ||
        term == "xterm-kitty" || term.starts_with("alacritty") || term.starts_with("foot") || term.starts_with("wezterm");
    if (announced || (colors && *colors >= DIRECT_COLORS)) return {ColorMode::truecolor, false};
  }
  // GNU screen's own TERM, unless tmux (which may use the same entry) says it is there.
  const bool gnu_screen = !get("STY").empty() || (term.starts_with("screen") && get("TMUX").empty());
  if (colors) return {*colors >= 256 ? ColorMode::palette256 : ColorMode::ansi16, !gnu_screen};
  return {term.ends_with("-256color") ? ColorMode::palette256 : ColorMode::ansi16, !gnu_screen};
}

// ---- The terminal's replies

void ColorReplies::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (complete_) {
      other_ += c;
      continue;
    }
    switch (state_) {
      case State::ground: in_ground(c); break;
      case State::escape: after_escape(c); break;
      case State::dcs:
      case State::dcs_escape: in_dcs(c); break;
      case State::csi: in_csi(c); break;
    }
  }
}

void ColorReplies::in_ground(char c) {
  if (c == '\033') {
    state_ = State::escape;
    reply_ = c;
  } else {
    other_ += c;
  }
}

void ColorReplies::after_escape(char c) {
  reply_ += c;
  if (c == 'P') {
    state_ = State::dcs;
  } else if (c == '[') {
    state_ = State::csi;
  } else {
    give_back();  // a key after all (Esc, Alt and a key): the decoder's to judge
  }
}

void ColorReplies::in_dcs(char c) {
  if ((state_ == State::dcs_escape && c == '\\') || c == '\a') return end_dcs();
  state_ = c == '\033' ? State::dcs_escape : State::dcs;
  reply_ += c;
  // No reply is this long: whatever it is, it is not read further.
  if (reply_.size() > MAX_REPLY) give_back();
}

void ColorReplies::in_csi(char c) {
  reply_ += c;
  if (c >= 0x40 && c <= 0x7E) {
    end_csi(c);
  } else if (c < 0x20 || reply_.size() > MAX_REPLY) {
    give_back();
  }
}

void ColorReplies::give_back() {
  other_ += reply_;
  end_reply();
}

void ColorReplies::end_reply() {
  reply_.clear();
  state_ = State::ground;
}

void ColorReplies::end_dcs() {
  // "ESC P 1 $ r <SGR> m": the SGR in force, as the terminal keeps it. A terminal that took the
  // 24-bit colour gives it back (with colons or semicolons); one that did not, a palette index.
  // "ESC P 1 + r <name in hex>[=<value>]": a capability the terminal has.
  std::string body = reply_.substr(2);  // after ESC P, the terminator left out
  if (body.ends_with('\033')) body.pop_back();
  if (body.starts_with("1$r") && body.ends_with('m')) {
    std::string sgr = body.substr(3, body.size() - 4);
    for (char& c : sgr) c = c == ';' ? ':' : c;
    std::string fields;  // empty sub-parameters (the colour space of "48:2::1:2:3") left out
    for (std::size_t i = 0; i < sgr.size(); ++i) {
      if (!(sgr[i] == ':' && (i + 1 == sgr.size() || sgr[i + 1] == ':'))) fields += sgr[i];
    }
    if ((":" + fields + ":").find(":48:2:1:2:3:") != std::string::npos) exact_ = true;
  } else if (body.starts_with("1+r")) {
    std::string name = body.substr(3, body.find('=') == std::string::npos ? std::string::npos : body.find('=') - 3);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "524742" || name == "5463") exact_ = true;
  }
  // Any other DCS is a reply too, of no concern here.
  end_reply();
}

void ColorReplies::end_csi(char final_byte) {
  if (final_byte == 'c' && reply_.size() > 3 && reply_[2] == '?') {
    complete_ = true;
    end_reply();
  } else {
    give_back();  // a key (F1, an arrow) typed meanwhile
  }
}

std::string ColorReplies::take_other_input() {
  std::string out = std::move(other_);
  out += reply_;
  other_.clear();
  end_reply();
  return out;
}

}  // namespace lumeks
