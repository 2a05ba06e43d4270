// The quiz on the kernel's own terminal: Debian's kernel in QEMU (no network, software emulation)
// boots a small initramfs made here from the machine's own files: busybox, the built quiz and
// its libraries, the `linux` terminfo entry, locales made with localedef, and a 256-glyph
// Cyrillic console font loaded with setfont. A busybox script on the serial line starts the quiz
// on tty1 and dumps /dev/vcsa1 and /dev/vcsu1 on request; the keys are real key presses
// (`sendkey` on the QEMU monitor), and `screendump` gives the picture the VGA card shows.
//
// The screen is compared by the glyphs the console shows (vcsa), which is what the user reads
// in every code page; where the console is in UTF-8, vcsu gives the exact characters too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/cp866.hpp"
#include "console/screen_model.hpp"
#include "support/files.hpp"
#include "support/quiz_record.hpp"
#include "support/reaper.hpp"
#include "support/required_tools.hpp"
#include "support/run_command.hpp"
#include "support/screen_marks.hpp"
#include "support/temp_dir.hpp"

namespace lumeks::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::mark_of;
using testing::Shown;

// Generous: the whole machine is emulated in software on a loaded CI machine.
constexpr auto BOOT_DEADLINE = 90s;
constexpr auto SCREEN_DEADLINE = 30s;

// 256 glyphs with a Unicode table: in VGA text mode a font of 512 glyphs takes the bright bit of
// the foreground to pick its second half, and the bright colours are gone.
constexpr const char* FONT = "/usr/share/consolefonts/CyrSlav-VGA16.psf.gz";
constexpr const char* BUSYBOX = "/bin/busybox";
constexpr const char* TERMINFO = "/lib/terminfo/l/linux";
constexpr const char* GCONV = "/usr/lib/x86_64-linux-gnu/gconv";

// The program's file on PATH, or empty.
std::string program_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::optional<std::string> debian_kernel() {
  std::vector<std::string> kernels;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/boot", error)) {
    if (entry.path().filename().string().starts_with("vmlinuz-")) kernels.push_back(entry.path().string());
  }
  if (kernels.empty()) return std::nullopt;
  std::sort(kernels.begin(), kernels.end());
  return kernels.back();
}

// ---- The console font: which glyph shows which character

class ConsoleFont {
 public:
  // A PSF1 font of 256 glyphs with its Unicode table, as console-setup ships them.
  explicit ConsoleFont(const std::string& psf) {
    if (psf.size() < 4 || psf[0] != '\x36' || psf[1] != '\x04') throw std::runtime_error("not a PSF1 font");
    const auto mode = static_cast<unsigned char>(psf[2]);
    if ((mode & 0x01) != 0) throw std::runtime_error("a font of 512 glyphs");
    if ((mode & 0x06) == 0) throw std::runtime_error("a font without a Unicode table");
    std::size_t at = 4 + 256 * static_cast<unsigned char>(psf[3]);
    for (int glyph = 0; glyph < 256 && at + 1 < psf.size(); ++glyph) {
      bool sequence = false;  // after 0xFFFE: combining sequences, not single characters
      for (; at + 1 < psf.size(); at += 2) {
        const auto value = static_cast<char16_t>(static_cast<unsigned char>(psf[at]) |
                                                 static_cast<unsigned char>(psf[at + 1]) << 8);
        if (value == 0xFFFF) break;
        if (value == 0xFFFE) sequence = true;
        if (!sequence) glyphs_.emplace(value, static_cast<unsigned char>(glyph));
      }
      at += 2;
    }
  }
  // The glyphs of a UTF-8 text; a character the font lacks gives no glyph at all, so the text
  // can never match.
  std::optional<std::vector<unsigned char>> glyphs(std::string_view utf8) const {
    std::vector<unsigned char> out;
    for (std::size_t pos = 0; pos < utf8.size();) {
      const auto ch = decode_utf8(utf8, pos);
      const auto found = ch ? glyphs_.find(static_cast<char16_t>(*ch)) : glyphs_.end();
      if (found == glyphs_.end()) return std::nullopt;
      out.push_back(found->second);
    }
    return out;
  }

 private:
  std::map<char16_t, unsigned char> glyphs_;
};

// ---- What tty1 shows

constexpr int ROWS = 25;
constexpr int COLUMNS = 80;

struct ConsoleScreen {
  std::vector<unsigned char> glyph, attribute;  // from vcsa: the VGA card's two bytes a cell
  std::u32string text;                          // from vcsu, where the console is in UTF-8
  unsigned char glyph_at(int row, int column) const { return glyph[static_cast<std::size_t>((row - 1) * COLUMNS + column - 1)]; }
  unsigned char attribute_at(int row, int column) const {
    return attribute[static_cast<std::size_t>((row - 1) * COLUMNS + column - 1)];
  }
};

// The VGA attribute byte of a PC colour pair: the background in the high half, the foreground
// (bright bit included) in the low one.
constexpr unsigned char attribute_of(ConsoleColor fg, ConsoleColor bg = color::blue) {
  return static_cast<unsigned char>(bg << 4 | fg);
}

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// A look at the screen: empty when it shows what is wanted, else what it shows instead.
using Check = std::function<std::string(const ConsoleScreen&)>;

std::string utf8_of(std::u32string_view text) {
  std::string out;
  for (const char32_t ch : text) append_utf8(out, ch);
  return out;
}

Check text_at(const ConsoleFont& font, int row, int column, std::string utf8, ConsoleColor fg) {
  return [&font, row, column, utf8, fg](const ConsoleScreen& screen) -> std::string {
    const auto want = font.glyphs(utf8);
    if (!want) return "the font lacks a character of \"" + utf8 + "\"";
    const std::string where = "row " + std::to_string(row) + " column " + std::to_string(column);
    if (column + static_cast<int>(want->size()) - 1 > COLUMNS) return "\"" + utf8 + "\" does not fit at " + where;
    for (std::size_t i = 0; i < want->size(); ++i) {
      const int c = column + static_cast<int>(i);
      if (screen.glyph_at(row, c) != (*want)[i]) {
        std::string shown;
        for (std::size_t k = 0; k < want->size(); ++k) shown += hex(screen.glyph_at(row, column + static_cast<int>(k))) + " ";
        return where + " shows the glyphs " + shown + "for \"" + utf8 + "\"";
      }
      // A blank shows only its background.
      const bool blank = (*want)[i] == (*font.glyphs(" "))[0];
      const unsigned mask = blank ? 0xF0 : 0xFF;
      if ((screen.attribute_at(row, c) & mask) != (attribute_of(fg) & mask)) {
        return "attribute " + hex(screen.attribute_at(row, c)) + " at row " + std::to_string(row) + " column " +
               std::to_string(c) + " of \"" + utf8 + "\", not " + hex(attribute_of(fg));
      }
    }
    // The characters themselves, where the console can tell them (it is in UTF-8).
    if (!screen.text.empty()) {
      const auto at = static_cast<std::size_t>((row - 1) * COLUMNS + column - 1);
      const std::string shown = utf8_of(std::u32string_view(screen.text).substr(at, want->size()));
      if (shown != utf8) return where + " reads \"" + shown + "\", not \"" + utf8 + "\"";
    }
    return {};
  };
}

Check mark(const ConsoleFont& font, Shown shown) {
  const testing::ScreenMark& m = mark_of(shown);
  return text_at(font, m.row, m.column, std::string(m.text), m.colour);
}

// The text on some row, anywhere (the advertisements roll up the screen).
Check somewhere(const ConsoleFont& font, std::string utf8) {
  return [&font, utf8](const ConsoleScreen& screen) -> std::string {
    const auto want = font.glyphs(utf8);
    if (!want) return "the font lacks a character of \"" + utf8 + "\"";
    for (int row = 1; row <= ROWS; ++row) {
      const auto begin = screen.glyph.begin() + (row - 1) * COLUMNS;
      if (std::search(begin, begin + COLUMNS, want->begin(), want->end()) != begin + COLUMNS) return {};
    }
    return "\"" + utf8 + "\" is nowhere on the screen";
  };
}

// The question on the screen: the recorded one whose name row 10 shows, fully typed out.
const testing::RecordedQuestion* question_on(const ConsoleFont& font, const ConsoleScreen& screen) {
  for (const testing::RecordedQuestion& q : testing::QUESTION_RECORD) {
    const auto want = font.glyphs(q.rest);
    if (!want || want->size() > 70) continue;
    bool same = true;
    for (int column = 5; column <= 74 && same; ++column) {
      const std::size_t i = static_cast<std::size_t>(column - 5);
      const unsigned char blank = *font.glyphs(" ")->begin();
      same = screen.glyph_at(10, column) == (i < want->size() ? (*want)[i] : blank);
    }
    if (same) return &q;
  }
  return nullptr;
}

// ---- The machine

// The busybox script that runs as init: it sets up the console and answers on the serial line.
//   run LANG MAP  the quiz on tty1 in that locale; MAP is the console's 8-bit map, or - for UTF-8
//   dump          "screen u=<vcsu1> a=<vcsa1>", each in base64 (vcsu only in UTF-8)
//   wait          "exited <status>" once the quiz has ended
//   put HEX       those bytes written to tty1, as a shell after the quiz would
//   burst N       "burst started", then N looks at vcsa1 some 20 ms apart, and every one that
//                 differs from the look before as "screen u= a=<vcsa1>", then "burst done": for
//                 what shows only a moment (the marks of an answer stay a second)
constexpr const char* INIT_SCRIPT = R"SH(#!/bin/busybox sh
/bin/busybox mkdir -p /usr/bin /sbin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
exec </dev/ttyS0 >/dev/ttyS0 2>&1
stty raw -echo
setfont -C /dev/tty1 /font.psf
echo READY
while read -r cmd a b; do
  case $cmd in
    run)
      printf '\033[0m\033[H\033[2J\033%%G' >/dev/tty1
      # vcsu keeps the characters from its first read on, in either mode.
      cat /dev/vcsu1 >/dev/null
      if [ "$b" != - ]; then
        printf '\033%%@' >/dev/tty1
        setfont -C /dev/tty1 /font.psf -m /$b
        # G0 through the map just loaded
        printf '\033(K' >/dev/tty1
      fi
      LANG=$a TERM=linux setsid -c /bin/lumeks </dev/tty1 >/dev/tty1 2>&1 &
      pid=$!
      echo "started";;
    dump) echo "screen u=$(base64 /dev/vcsu1 2>/dev/null | tr -d '\n') a=$(base64 /dev/vcsa1 | tr -d '\n')";;
    burst)
      echo "burst started"
      rm -f /tmp/look.*
      : >/tmp/last
      n=0
      while [ $n -lt $a ]; do
        cat /dev/vcsa1 >/tmp/now
        cmp -s /tmp/now /tmp/last || cp /tmp/now /tmp/look.$(printf %03d $n)
        mv /tmp/now /tmp/last
        n=$((n + 1))
        usleep 20000
      done
      for look in /tmp/look.*; do echo "screen u= a=$(base64 $look | tr -d '\n')"; done
      echo "burst done";;
    wait) wait $pid; echo "exited $?";;
    put) printf "$(echo "$a" | sed 's/../\\x&/g')" >/dev/tty1; echo "done";;
  esac
done
)SH";

std::string decode_base64(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    if (value < 0) continue;
    bits = bits << 6 | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The console's 8-bit map for a set, in setfont's text form: each byte and the character iconv
// says it stands for.
std::string console_map(const char* set) {
  std::string map;
  const iconv_t cd = iconv_open("UTF-32LE", set);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("no iconv for ") + set);
  for (int byte = 0; byte < 256; ++byte) {
    char in_byte = static_cast<char>(byte);
    char out[4] = {};
    char* in = &in_byte;
    char* to = out;
    std::size_t in_left = 1, out_left = 4;
    if (iconv(cd, &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1)) continue;
    const unsigned code = static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8 |
                          static_cast<unsigned char>(out[2]) << 16;
    char line[32];
    std::snprintf(line, sizeof line, "0x%02x U+%04x\n", static_cast<unsigned>(byte), code);
    map += line;
  }
  iconv_close(cd);
  return map;
}

void copy_into(const std::string& root, const std::string& file) {
  const fs::path target = fs::path(root) / fs::path(file).relative_path();
  fs::create_directories(target.parent_path());
  fs::copy_file(fs::canonical(file), target, fs::copy_options::overwrite_existing);
}

// The libraries a program loads, as ldd lists them.
std::vector<std::string> libraries_of(const std::string& program) {
  const cli::Result listed = cli::run_piped({{"ldd", program}, {}});
  std::vector<std::string> libraries;
  std::size_t at = 0;
  while ((at = listed.out.find('/', at)) != std::string::npos) {
    const std::size_t end = listed.out.find_first_of(" \n", at);
    libraries.push_back(listed.out.substr(at, end - at));
    at = end;
  }
  return libraries;
}

class LinuxConsole {
 public:
  LinuxConsole(const std::string& kernel, const std::string& initramfs, const std::string& dir) : dir_(dir) {
    int to_guest[2], from_guest[2];
    if (pipe2(to_guest, O_CLOEXEC) != 0 || pipe2(from_guest, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    const std::string monitor = dir + "/monitor";
    // KVM where it works would be quicker, but a /dev/kvm that opens may still not run a guest
    // (nested virtualisation); software emulation always does.
    std::vector<std::string> argv = {"qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-nic", "none",
                                     "-display", "none", "-vga", "std", "-no-reboot",
                                     "-kernel", kernel, "-initrd", initramfs,
                                     "-append", "console=ttyS0 quiet loglevel=0",
                                     "-serial", "stdio", "-monitor", "unix:" + monitor + ",server=on,wait=off"};
    const std::string errors = dir + "/qemu.log";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_guest[0], STDIN_FILENO);
      dup2(from_guest[1], STDOUT_FILENO);
      const int log = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) dup2(log, STDERR_FILENO);
      std::vector<char*> args;
      for (std::string& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(to_guest[0]);
    close(from_guest[1]);
    serial_in_ = to_guest[1];
    serial_out_ = from_guest[0];
    if (pid_ < 0) throw std::runtime_error("no fork");
    await_line("READY", BOOT_DEADLINE);
    // The monitor's socket is there by the time the guest runs.
    monitor_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    monitor.copy(address.sun_path, sizeof address.sun_path - 1);
    if (connect(monitor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("no QEMU monitor at " + monitor);
    }
    monitor_command("");  // its greeting and first prompt
  }
  ~LinuxConsole() {
    if (serial_in_ >= 0) close(serial_in_);
    if (serial_out_ >= 0) close(serial_out_);
    if (monitor_ >= 0) close(monitor_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      testing::reap_by(pid_, {.deadline = Clock::now() + 10s});
    }
  }
  LinuxConsole(const LinuxConsole&) = delete;
  LinuxConsole& operator=(const LinuxConsole&) = delete;

  // A line from the guest that starts with `prefix`; what comes before it (boot messages) is dropped.
  std::string await_line(std::string_view prefix, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      for (std::size_t end; (end = serial_.find('\n')) != std::string::npos;) {
        std::string line = serial_.substr(0, end);
        serial_.erase(0, end + 1);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) throw std::runtime_error("the guest did not say \"" + std::string(prefix) + "\"");
      pollfd fd{serial_out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t got = read(serial_out_, buffer, sizeof buffer);
      if (got <= 0) throw std::runtime_error("QEMU has gone: " + testing::read_file(dir_ + "/qemu.log"));
      serial_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  std::string ask(const std::string& command, std::string_view answer, Clock::duration within = SCREEN_DEADLINE) {
    const std::string line = command + "\n";
    if (write(serial_in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("the guest's serial line is gone");
    }
    return await_line(answer, within);
  }

  // An HMP command, answered once the monitor prompts again.
  void monitor_command(const std::string& command) {
    if (!command.empty()) {
      const std::string line = command + "\n";
      if (write(monitor_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("the QEMU monitor is gone");
      }
    }
    std::string reply;
    const auto deadline = Clock::now() + 10s;
    while (!reply.ends_with("(qemu) ")) {
      pollfd fd{monitor_, POLLIN, 0};
      if (Clock::now() > deadline) throw std::runtime_error("the QEMU monitor did not answer " + command);
      if (poll(&fd, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(monitor_, buffer, sizeof buffer);
      if (got <= 0) throw std::runtime_error("the QEMU monitor is gone");
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }

  void key(const std::string& name) { monitor_command("sendkey " + name); }

  ConsoleScreen screen() { return parse_screen(ask("dump", "screen ")); }

  // Every screen shown while `act` runs and for about a second after it.
  std::vector<ConsoleScreen> screens_while(const std::function<void()>& act) {
    ask("burst 50", "burst started");
    act();
    std::vector<ConsoleScreen> screens;
    for (;;) {
      const std::string line = await_line("", SCREEN_DEADLINE);
      if (line == "burst done") return screens;
      if (line.starts_with("screen ")) screens.push_back(parse_screen(line));
    }
  }

  static ConsoleScreen parse_screen(const std::string& line) {
    const std::size_t u = line.find("u="), a = line.find(" a=");
    if (u == std::string::npos || a == std::string::npos) throw std::runtime_error("a dump cut short");
    const std::string unicode = decode_base64(line.substr(u + 2, a - u - 2));
    const std::string attributes = decode_base64(line.substr(a + 3));
    ConsoleScreen screen;
    if (attributes.size() != 4 + 2 * ROWS * COLUMNS || attributes[0] != ROWS || attributes[1] != COLUMNS) {
      throw std::runtime_error("vcsa1 is not an 80x25 screen");
    }
    for (std::size_t cell = 0; cell < ROWS * COLUMNS; ++cell) {
      screen.glyph.push_back(static_cast<unsigned char>(attributes[4 + 2 * cell]));
      screen.attribute.push_back(static_cast<unsigned char>(attributes[5 + 2 * cell]));
    }
    if (unicode.size() == 4 * ROWS * COLUMNS) {
      for (std::size_t cell = 0; cell < ROWS * COLUMNS; ++cell) {
        char32_t ch = 0;
        for (int b = 3; b >= 0; --b) ch = ch << 8 | static_cast<unsigned char>(unicode[4 * cell + static_cast<std::size_t>(b)]);
        screen.text.push_back(ch);
      }
    }
    return screen;
  }

  // Looks until every check holds; the last screen.
  ConsoleScreen await(const std::string& what, const std::vector<Check>& checks) {
    const auto deadline = Clock::now() + SCREEN_DEADLINE;
    std::string problems;
    for (;;) {
      ConsoleScreen shown = screen();
      problems = problems_of(shown, checks);
      if (problems.empty()) return shown;
      if (Clock::now() > deadline) break;
    }
    ADD_FAILURE() << "the console never showed " << what << ":" << problems;
    throw std::runtime_error("the console never showed " + what);
  }

  static std::string problems_of(const ConsoleScreen& shown, const std::vector<Check>& checks) {
    std::string problems;
    for (const Check& check : checks) {
      if (std::string problem = check(shown); !problem.empty()) problems += "\n  " + problem;
    }
    return problems;
  }

  // The picture the VGA card shows: width, height and RGB bytes.
  struct Picture {
    int width = 0, height = 0;
    std::string pixels;
  };
  Picture picture() {
    const std::string file = dir_ + "/screen.ppm";
    monitor_command("screendump " + file);
    const std::string ppm = testing::read_file(file);
    Picture picture;
    int max = 0, read = 0;
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &picture.width, &picture.height, &max, &read) != 3 || max != 255) {
      throw std::runtime_error("screendump gave no PPM picture");
    }
    picture.pixels = ppm.substr(static_cast<std::size_t>(read) + 1);
    return picture;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int serial_in_ = -1, serial_out_ = -1, monitor_ = -1;
  std::string serial_;
};

// The colours the VGA card shows in text mode: the console's palette in the DAC's 6-bit levels
// 0, 21, 42 and 63, which QEMU's picture widens to 8 bits by repeating the lowest bit (0, 87, 168,
// 255).
struct Shade {
  ConsoleColor colour;
  std::array<int, 3> rgb;
};
constexpr Shade SHADES[] = {
    {color::blue, {0, 0, 168}},          {color::light_grey, {168, 168, 168}}, {color::light_green, {87, 255, 87}},
    {color::light_red, {255, 87, 87}},   {color::yellow, {255, 255, 87}},       {color::white, {255, 255, 255}},
    {6, {168, 87, 0}},  // brown: the yellow without its bright bit
};

std::array<int, 3> shade_of(ConsoleColor colour) {
  for (const Shade& shade : SHADES) {
    if (shade.colour == colour) return shade.rgb;
  }
  throw std::logic_error("no shade");
}

// How many pixels of the cells from `column` on, `cells` long, in `row` have exactly this colour.
int pixels_of(const LinuxConsole::Picture& picture, int row, int column, int cells, ConsoleColor colour) {
  const int cell_width = picture.width / COLUMNS, cell_height = picture.height / ROWS;
  const auto want = shade_of(colour);
  int found = 0;
  for (int y = (row - 1) * cell_height; y < row * cell_height; ++y) {
    for (int x = (column - 1) * cell_width; x < (column - 1 + cells) * cell_width; ++x) {
      const std::size_t at = 3 * static_cast<std::size_t>(y * picture.width + x);
      if (at + 2 >= picture.pixels.size()) return found;
      const auto& p = picture.pixels;
      if (static_cast<unsigned char>(p[at]) == want[0] && static_cast<unsigned char>(p[at + 1]) == want[1] &&
          static_cast<unsigned char>(p[at + 2]) == want[2]) {
        ++found;
      }
    }
  }
  return found;
}

// The colours of those cells, for a failure message.
std::string colours_in(const LinuxConsole::Picture& picture, int row, int column, int cells) {
  const int cell_width = picture.width / COLUMNS, cell_height = picture.height / ROWS;
  std::map<std::array<int, 3>, int> counts;
  for (int y = (row - 1) * cell_height; y < row * cell_height; ++y) {
    for (int x = (column - 1) * cell_width; x < (column - 1 + cells) * cell_width; ++x) {
      const std::size_t at = 3 * static_cast<std::size_t>(y * picture.width + x);
      if (at + 2 >= picture.pixels.size()) break;
      const auto& p = picture.pixels;
      ++counts[{static_cast<unsigned char>(p[at]), static_cast<unsigned char>(p[at + 1]), static_cast<unsigned char>(p[at + 2])}];
    }
  }
  std::string out = std::to_string(picture.width) + "x" + std::to_string(picture.height) + ":";
  for (const auto& [rgb, count] : counts) {
    out += " (" + std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," + std::to_string(rgb[2]) + ") " + std::to_string(count);
  }
  return out;
}

// ---- The test

struct CodePage {
  const char* name;
  const char* locale;   // as the player's LANG names it
  const char* charmap;  // localedef's name of the set
  const char* map;      // the console's 8-bit map, made from iconv's table; null: UTF-8
  const char* a_bytes;  // "А" as the console takes it after the quiz, in hex
};

constexpr CodePage CODE_PAGES[] = {
    {"UTF-8", "ru_RU.UTF-8", "UTF-8", nullptr, "d090"},
    {"KOI8-R", "ru_RU.KOI8-R", "KOI8-R", "KOI8-R", "e1"},
    {"CP866", "ru_RU.CP866", "IBM866", "CP866", "80"},
};

class LinuxConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_ = debian_kernel();
    for (const char* program : {"qemu-system-x86_64", "setfont", "localedef", "ldd", "gzip"}) {
      if (!cli::have_program(program)) LUMEKS_SKIP_WITHOUT_TOOL(std::string("no ") + program);
    }
    for (const char* file : {BUSYBOX, FONT, TERMINFO}) {
      if (!fs::exists(file)) LUMEKS_SKIP_WITHOUT_TOOL(std::string("no ") + file);
    }
    if (!kernel_) LUMEKS_SKIP_WITHOUT_TOOL("no kernel in /boot (linux-image-amd64)");
  }

  // Everything the guest runs, from this machine's own files.
  std::string make_initramfs(const std::string& dir) {
    const std::string root = dir + "/root";
    for (const char* sub : {"bin", "dev", "proc", "sys", "tmp"}) fs::create_directories(root + "/" + sub);
    fs::copy_file(BUSYBOX, root + "/bin/busybox");
    fs::copy_file(LUMEKS_BINARY, root + "/bin/lumeks");
    const std::string setfont = fs::canonical(program_path("setfont"));
    fs::copy_file(setfont, root + "/bin/setfont");
    for (const std::string& program : {std::string(LUMEKS_BINARY), setfont}) {
      for (const std::string& library : libraries_of(program)) copy_into(root, library);
    }
    copy_into(root, TERMINFO);
    // iconv's modules for the 8-bit sets, which the quiz loads by name.
    for (const char* module : {"gconv-modules", "KOI8-R.so", "IBM866.so"}) copy_into(root, std::string(GCONV) + "/" + module);
    for (const auto& entry : fs::directory_iterator(std::string(GCONV) + "/gconv-modules.d")) copy_into(root, entry.path());
    for (const CodePage& page : CODE_PAGES) {
      fs::create_directories(root + "/usr/lib/locale");
      cli::run_piped({{"localedef", "-i", "ru_RU", "-f", page.charmap, root + "/usr/lib/locale/" + page.locale}, {}});
      if (!fs::exists(root + "/usr/lib/locale/" + page.locale + "/LC_CTYPE")) {
        throw std::runtime_error(std::string("localedef made no ") + page.locale);
      }
      if (page.map != nullptr) testing::write_file(root + "/" + page.map + ".acm", console_map(page.map));
    }
    const cli::Result font = cli::run_piped({{"gzip", "-dc", FONT}, {}});
    testing::write_file(root + "/font.psf", font.out);
    font_.emplace(font.out);
    testing::write_file(root + "/init", INIT_SCRIPT);
    fs::permissions(root + "/init", fs::perms::owner_all);
    const std::string initramfs = dir + "/initramfs";
    const cli::Result packed = cli::run_piped(
        {{"sh", "-c", "cd \"$0\" && " + std::string(BUSYBOX) + " find . | " + BUSYBOX + " cpio -o -H newc > \"$1\"", root,
          initramfs},
         {}});
    if (packed.status != 0) throw std::runtime_error("no initramfs: " + packed.err);
    return initramfs;
  }

  std::optional<std::string> kernel_;
  std::optional<ConsoleFont> font_;
};

// Each code page in turn, in one boot: the title's colour, F2 and F1, the help screen with its
// Ы, a wrong answer's marks (on the VGA card's picture too: bright, not dim), the results with
// their Ы, the advertisements, Esc to the end, and the console left as the shell needs it.
TEST_F(LinuxConsoleTest, EveryCodePageShowsItsLettersAndColoursAndTheConsoleIsGivenBack) {
  const testing::TempDir dir("lumeks-console");
  const auto started = Clock::now();
  LinuxConsole console(*kernel_, make_initramfs(dir.path()), dir.path());
  const ConsoleFont& font = *font_;
  std::cout << "booted in " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms\n";
  for (const CodePage& page : CODE_PAGES) {
    SCOPED_TRACE(page.name);
    console.ask(std::string("run ") + page.locale + " " + (page.map != nullptr ? std::string(page.map) + ".acm" : "-"),
                "started");
    console.await("the title", {mark(font, Shown::title)});
    console.key("ret");
    console.await("the version", {mark(font, Shown::version)});
    console.key("ret");
    const ConsoleScreen question = console.await(
        "question 1",
        // KOI8-R has no "№": the quiz shows "N" there.
        {text_at(font, 7, 5, "Вопрос", color::light_cyan), text_at(font, 3, 5, "ЛУМЕКС", color::yellow),
         text_at(font, 3, 71, "ЗВУК", color::white), [&font](const ConsoleScreen& s) -> std::string {
           return question_on(font, s) != nullptr ? "" : "row 10 shows no whole question of the record";
         }});
    const testing::RecordedQuestion& asked = *question_on(font, question);
    console.key("f2");
    console.await("the sound switched off", {text_at(font, 3, 71, "ЗВУК", color::light_grey)});
    console.key("f1");
    console.await("the help", {mark(font, Shown::help), text_at(font, 9, 5, "<F1>        справка", color::light_grey),
                               text_at(font, 10, 5, "<F2>        включение/выключение звука", color::light_grey)});
    console.key("ret");
    console.await("question 1 again", {text_at(font, 7, 5, "Вопрос", color::light_cyan), [&](const ConsoleScreen& s) -> std::string {
                                         return question_on(font, s) == &asked ? "" : "another question";
                                       }});
    const int wrong = asked.code == 1 ? 2 : 1;
    const testing::RecordedOption& right_option = testing::OPTION_RECORD.at(static_cast<std::size_t>(asked.code - 1));
    const testing::RecordedOption& wrong_option = testing::OPTION_RECORD.at(static_cast<std::size_t>(wrong - 1));
    const std::vector<Check> marks = {
        text_at(font, wrong_option.row, wrong_option.column, std::string(wrong_option.label), color::light_red),
        text_at(font, right_option.row, right_option.column, std::string(right_option.label), color::light_green)};
    // The marks stay a second: looked at and pictured within it, however slow the machine. The
    // console paints one write glyph by glyph, so a picture may catch the red mark before the
    // green one; the one kept shows both.
    std::optional<LinuxConsole::Picture> marked;
    const std::vector<ConsoleScreen> looks = console.screens_while([&] {
      console.key(std::to_string(wrong));
      for (int shot = 0; shot < 40 && !marked; ++shot) {
        LinuxConsole::Picture picture = console.picture();
        if (pixels_of(picture, wrong_option.row, 5, 10, color::light_red) > 0 &&
            pixels_of(picture, right_option.row, 5, 10, color::light_green) > 0) {
          marked = std::move(picture);
        }
      }
    });
    std::string problems = "no look at all";
    for (const ConsoleScreen& look : looks) {
      problems = LinuxConsole::problems_of(look, marks);
      if (problems.empty()) break;
    }
    EXPECT_EQ(problems, "") << "the marks never showed";
    ASSERT_TRUE(marked) << "no picture showed the light red and the light green mark";
    const LinuxConsole::Picture& picture = *marked;
    EXPECT_GT(pixels_of(picture, 3, 5, 6, color::yellow), 0) << "no bright yellow in the title: " << colours_in(picture, 3, 5, 6);
    EXPECT_EQ(pixels_of(picture, 3, 5, 6, 6), 0) << "the title is drawn dim";
    EXPECT_GT(pixels_of(picture, 3, 5, 6, color::blue), 0) << "no blue behind the title";
    console.key("ret");
    console.await("the results", {mark(font, Shown::results),
                                  text_at(font, 14, 22, "Вы правильно ответили на 0% вопросов.", color::light_grey)});
    console.key("ret");
    console.await("the advertisements", {somewhere(font, std::string(mark_of(Shown::ads).text))});
    console.key("esc");
    console.await("the prompt", {mark(font, Shown::prompt)});
    console.key("esc");
    console.await("the exit screen", {mark(font, Shown::exit)});
    console.key("esc");
    EXPECT_EQ(console.ask("wait", "exited"), "exited 0");
    // An empty screen in light grey on black, and the console in its own set again: the "А" a
    // shell writes next shows as А.
    console.ask(std::string("put ") + page.a_bytes, "done");
    console.await("the console given back", {[&font](const ConsoleScreen& s) -> std::string {
      const unsigned char blank = (*font.glyphs(" "))[0];
      for (int row = 1; row <= ROWS; ++row) {
        for (int column = 1; column <= COLUMNS; ++column) {
          if (row == 1 && column == 1) continue;
          if (s.glyph_at(row, column) != blank || s.attribute_at(row, column) != 0x07) {
            return "row " + std::to_string(row) + " column " + std::to_string(column) + " is not blank light grey on black";
          }
        }
      }
      if (s.glyph_at(1, 1) != (*font.glyphs("А"))[0]) return "the shell's А shows as glyph " + hex(s.glyph_at(1, 1));
      return {};
    }});
  }
  std::cout << "three code pages in " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms\n";
}

}  // namespace
}  // namespace lumeks::e2e
