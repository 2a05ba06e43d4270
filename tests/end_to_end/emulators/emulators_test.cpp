// The quiz in real terminal emulators on a private X display: real key presses, and the screen
// looked at by its pixels, cell by cell, as the user sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console/cp866.hpp"
#include "end_to_end/emulators/x_session.hpp"
#include "end_to_end/sound.hpp"
#include "support/required_tools.hpp"

namespace lumeks::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto SCREEN_DEADLINE = 20s;  // generous: Xvfb and the emulator share a loaded machine
constexpr auto POLL_INTERVAL = 50ms;

// The emulator window is larger than the quiz's grid, so that the border around it shows.
constexpr int COLUMNS = 84;
constexpr int ROWS = 27;
constexpr int GRID_TOP = (ROWS - 25) / 2;
constexpr int GRID_LEFT = (COLUMNS - 80) / 2;

enum class Colours { exact, palette256, xterm16 };

// What each colour the quiz uses looks like on the screen: the PC's own colours where the
// emulator does 24-bit colour, else the nearest of the xterm palette's 6x6x6 cube (levels 0, 95,
// 135, 175, 215, 255) and grey ramp (8 + 10n), worked out by hand, or xterm's own 16 colours.
Rgb shown(ConsoleColor colour, Colours colours) {
  struct Pair {
    ConsoleColor colour;
    Rgb exact, nearest, xterm16;
  };
  static constexpr Pair TABLE[] = {
      {color::blue, {0, 0, 170}, {0, 0, 175}, {0, 0, 238}},
      {color::light_grey, {170, 170, 170}, {168, 168, 168}, {229, 229, 229}},
      {color::light_green, {85, 255, 85}, {95, 255, 95}, {0, 255, 0}},
      {color::light_cyan, {85, 255, 255}, {95, 255, 255}, {0, 255, 255}},
      {color::light_red, {255, 85, 85}, {255, 95, 95}, {255, 0, 0}},
      {color::yellow, {255, 255, 85}, {255, 255, 95}, {255, 255, 0}},
      {color::white, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}},
  };
  for (const Pair& pair : TABLE) {
    if (pair.colour != colour) continue;
    return colours == Colours::exact ? pair.exact : colours == Colours::palette256 ? pair.nearest : pair.xterm16;
  }
  throw std::logic_error("a colour the quiz does not use");
}

bool same(Rgb a, Rgb b) {
  // The fonts are drawn without antialiasing, so a glyph's pixels are its colour; a little room
  // for an emulator that rounds.
  return std::abs(a.red - b.red) <= 3 && std::abs(a.green - b.green) <= 3 && std::abs(a.blue - b.blue) <= 3;
}

std::string describe(Rgb rgb) {
  return "(" + std::to_string(rgb.red) + "," + std::to_string(rgb.green) + "," + std::to_string(rgb.blue) + ")";
}

// Where the emulator's cells lie on the screen.
struct Grid {
  int left = 0, top = 0, cell_width = 0, cell_height = 0;
};

struct Emulator {
  const char* name;
  std::vector<std::string> command;  // the program to run follows
  Colours colours;
  bool required;  // CI installs it
  std::vector<std::string> environment = {};  // for the program, besides a desktop's
  // Variables the emulator sets that the shell takes away, as SSH, sudo or su would.
  std::string unset = {};
};

void PrintTo(const Emulator& emulator, std::ostream* out) { *out << emulator.name; }

class EmulatorRun {
 public:
  explicit EmulatorRun(const Emulator& emulator) : emulator_(emulator) {}

  XSession x;

  void start() {
    const std::string script = x.dir() + "/shell.sh";
    std::ofstream(script) << "printf 'before\\n'\n"
                          << (emulator_.unset.empty() ? "" : "unset " + emulator_.unset + "\n")
                          << "'" << LUMEKS_BINARY << "'\n"
                          << "echo $? > '" << x.dir() << "/status'\n"
                          // The shell's next line, in a colour of its own.
                          << "printf '\\033[32mshell: back\\033[0m\\n'\n"
                          << "exec sleep 600\n";
    std::vector<std::string> argv = emulator_.command;
    argv.insert(argv.end(), {"sh", script});
    // Only what a desktop session would give; the emulator sets TERM and says who it is.
    std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + x.dir(), "LC_ALL=C.UTF-8",
                                            write_sound_config(x.dir(), NULL_SOUND)};
    environment.insert(environment.end(), emulator_.environment.begin(), emulator_.environment.end());
    x.start(argv, environment);
  }

  int exit_status() const {
    std::ifstream in(x.dir() + "/status");
    int status = -1;
    in >> status;
    return status;
  }

  Rgb colour(ConsoleColor c) const { return shown(c, emulator_.colours); }

  // Finds the grid: the blue of the whole window, border included, is the emulator's text area.
  void locate_grid(const Image& image) {
    const Rgb blue = colour(color::blue);
    int left = image.width, right = -1, top = image.height, bottom = -1;
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        if (!same(image.at(x, y), blue)) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    if (right < 0) throw std::runtime_error("no pixel is the quiz's blue " + describe(blue));
    const int width = right - left + 1, height = bottom - top + 1;
    if (width % COLUMNS != 0 || height % ROWS != 0) {
      throw std::runtime_error("the blue area " + std::to_string(width) + "x" + std::to_string(height) +
                               " is not a whole " + std::to_string(COLUMNS) + "x" + std::to_string(ROWS) + " grid");
    }
    grid_ = {left, top, width / COLUMNS, height / ROWS};
  }

  // Pixels of one colour in the emulator's cell (row, column), both from 1.
  int count(const Image& image, int row, int column, Rgb rgb) const {
    int found = 0;
    const int x0 = grid_.left + (column - 1) * grid_.cell_width, y0 = grid_.top + (row - 1) * grid_.cell_height;
    for (int y = y0; y < y0 + grid_.cell_height; ++y) {
      for (int x = x0; x < x0 + grid_.cell_width; ++x) found += same(image.at(x, y), rgb) ? 1 : 0;
    }
    return found;
  }
  int cell_area() const { return grid_.cell_width * grid_.cell_height; }

  using Check = std::function<std::string(const Image&)>;

  // The quiz's text at its row and column: every cell that is not a blank has pixels of the
  // foreground, the rest of it the blue background.
  Check text(int row, int column, std::string_view utf8, ConsoleColor fg) {
    return [=, this, want = std::string(utf8)](const Image& image) -> std::string {
      const Rgb ink = colour(fg), blue = colour(color::blue);
      int c = column;
      for (std::size_t pos = 0; pos < want.size(); ++c) {
        const char32_t ch = decode_utf8(want, pos).value_or(U'?');
        const int r = GRID_TOP + row, col = GRID_LEFT + c;
        const int ink_pixels = ch == U' ' ? 0 : count(image, r, col, ink);
        const int blue_pixels = count(image, r, col, blue);
        const bool ok = ch == U' ' ? blue_pixels == cell_area()
                                   : ink_pixels >= 2 && ink_pixels + blue_pixels == cell_area();
        if (!ok) {
          return "row " + std::to_string(row) + " column " + std::to_string(c) + " of \"" + want + "\": " +
                 std::to_string(ink_pixels) + " pixels " + describe(ink) + ", " + std::to_string(blue_pixels) +
                 " blue, of " + std::to_string(cell_area());
        }
      }
      return {};
    };
  }

  // None of the text's cells shows this colour.
  Check without(int row, int column, int cells, ConsoleColor fg) {
    return [=, this](const Image& image) -> std::string {
      for (int c = column; c < column + cells; ++c) {
        if (count(image, GRID_TOP + row, GRID_LEFT + c, colour(fg)) != 0) {
          return "row " + std::to_string(row) + " column " + std::to_string(c) + " still shows " + describe(colour(fg));
        }
      }
      return {};
    };
  }

  // The cells around the grid, all blue: the background is the whole screen's.
  Check border() {
    return [this](const Image& image) -> std::string {
      for (int row = 1; row <= ROWS; ++row) {
        for (int column = 1; column <= COLUMNS; ++column) {
          const bool inside = row > GRID_TOP && row <= GRID_TOP + 25 && column > GRID_LEFT && column <= GRID_LEFT + 80;
          if (!inside && count(image, row, column, colour(color::blue)) != cell_area()) {
            return "border cell " + std::to_string(row) + "," + std::to_string(column) + " is not all blue";
          }
        }
      }
      return {};
    };
  }

  // Polls screenshots until every check holds; the time it took.
  std::chrono::milliseconds await(std::string_view what, const std::vector<Check>& checks) {
    const auto start = Clock::now();
    std::string problems;
    for (;;) {
      const Image image = x.screenshot();
      problems.clear();
      try {
        if (grid_.cell_width == 0) locate_grid(image);
        for (const Check& check : checks) {
          if (std::string problem = check(image); !problem.empty()) problems += "\n  " + problem;
        }
      } catch (const std::exception& error) {
        problems = std::string("\n  ") + error.what();
      }
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (problems.empty()) {
        std::cout << "  " << emulator_.name << ": " << what << " after " << waited.count() << " ms\n";
        return waited;
      }
      if (waited > SCREEN_DEADLINE) {
        throw std::runtime_error("waited " + std::to_string(waited.count()) + " ms for " + std::string(what) +
                                 " in " + emulator_.name + "; still:" + problems);
      }
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
  }

  const Grid& grid() const { return grid_; }

 private:
  Emulator emulator_;
  Grid grid_;
};

// What every emulator test needs besides the emulator: a private X display, keys and pixels.
// What is missing, each with the Debian package that brings it (st's is not called st).
std::optional<std::string> missing_tools(const Emulator& emulator) {
  static const std::map<std::string, std::string> PACKAGES = {{"Xvfb", "xvfb"},   {"xdotool", "xdotool"},
                                                              {"xwd", "x11-apps"}, {"st", "stterm"},
                                                              {"urxvt", "rxvt-unicode"}};
  std::string missing;
  for (const std::string& program : {std::string("Xvfb"), std::string("xdotool"), std::string("xwd"), emulator.command.front()}) {
    if (have_programs({program})) continue;
    const auto package = PACKAGES.find(program);
    missing += (missing.empty() ? "needs " : ", ") + program + " (" + (package != PACKAGES.end() ? package->second : program) + ")";
  }
  if (missing.empty()) return std::nullopt;
  return missing;
}

// From the title, by Enter on it and on the version screen, to the first question.
void past_title_and_version(EmulatorRun& run) {
  run.await("the title", {run.border(), run.text(13, 37, "ЛУМЕКС", color::yellow)});
  // With no window manager the keyboard goes to the window under the pointer.
  run.x.point_at(run.grid().left + 40, run.grid().top + 40);
  run.x.key("Return");
  run.await("the version", {run.border(), run.text(13, 34, "Версия 1.01", color::light_grey)});
  run.x.key("Return");
}

class EmulatorsTest : public ::testing::TestWithParam<Emulator> {};

TEST_P(EmulatorsTest, TheQuizByRealKeysAndItsScreenByPixelsThenACleanShell) {
  const Emulator& emulator = GetParam();
  if (const auto missing = missing_tools(emulator)) LUMEKS_SKIP_WITHOUT_TOOL_REQUIRED_IF(*missing, emulator.required);
  EmulatorRun run(emulator);
  run.start();
  past_title_and_version(run);
  std::vector<EmulatorRun::Check> question = {
      run.border(),
      run.text(3, 5, "ЛУМЕКС", color::yellow),
      run.text(4, 5, "_", color::white),
      run.text(4, 74, "_", color::white),
      run.text(9, 5, "В какой части света", color::light_grey),
      run.text(12, 5, "Варианты ответа", color::light_cyan),
  };
  for (int option = 1; option <= 7; ++option) {
    question.push_back(run.text(13 + option, 5, std::to_string(option) + ".", color::light_grey));
  }
  const auto with = [](std::vector<EmulatorRun::Check> checks, EmulatorRun::Check more) {
    checks.push_back(std::move(more));
    return checks;
  };
  run.await("question 1", with(question, run.text(3, 71, "ЗВУК", color::white)));

  // The right option turns light green; if 1 was not it, option 1 turns light red.
  run.x.key("1");
  int right = 0;
  run.await("the marks", {[&](const Image& image) -> std::string {
              for (int option = 1; option <= 7; ++option) {
                if (run.text(13 + option, 5, std::to_string(option) + ".", color::light_green)(image).empty()) {
                  right = option;
                  return right == 1 ? "" : run.text(14, 5, "1.", color::light_red)(image);
                }
              }
              return "no option is light green";
            }});
  std::cout << "  " << emulator.name << ": option " << right << " was right\n";

  run.await("question 2", with(question, run.text(3, 71, "ЗВУК", color::white)));
  run.x.key("F2");
  run.await("the sound off", {run.text(3, 71, "ЗВУК", color::light_grey), run.without(3, 71, 4, color::white)});
  run.x.key("F1");
  run.await("the help", {run.border(), run.text(3, 28, "ИСПОЛЬЗОВАНИЕ КЛАВИАТУРЫ", color::light_cyan),
                         run.text(9, 5, "<F1>", color::light_grey)});
  run.x.key("Return");
  run.await("question 2 again", with(question, run.text(3, 71, "ЗВУК", color::light_grey)));
  run.x.key("F2");
  run.await("the sound on", {run.text(3, 71, "ЗВУК", color::white), run.without(3, 71, 4, color::light_grey)});

  run.x.key("Escape");
  run.await("the prompt", {run.border(), run.text(13, 10, "Для продолжения работы нажмите", color::light_grey)});
  run.x.key("Escape");
  run.await("the exit screen", {run.border(), run.text(13, 8, "Спасибо за игру!", color::light_grey)});
  run.x.key("Escape");

  // The shell's screen as it was, its next line below "before", and nothing of the quiz: no
  // blue, and every other cell in the emulator's own background.
  run.await("the clean shell", {[&](const Image& image) -> std::string {
              const Grid& g = run.grid();
              const Rgb background = image.at(g.left + COLUMNS * g.cell_width - 1, g.top + ROWS * g.cell_height - 1);
              if (same(background, run.colour(color::blue))) return "the screen is still blue";
              const auto plain = [&](int row, int column) {
                return run.count(image, row, column, background) == run.cell_area();
              };
              for (int column = 1; column <= 6; ++column) {
                if (plain(1, column)) return "\"before\" is gone from row 1";
              }
              for (int column = 1; column <= 11; ++column) {
                if (column != 7 && plain(2, column)) return "\"shell: back\" is not at row 2, column 1";
              }
              for (int row = 1; row <= ROWS; ++row) {
                for (int column = 1; column <= COLUMNS; ++column) {
                  const bool written = (row == 1 && column <= 6) || (row == 2 && column <= 11) || (row == 3 && column == 1);
                  if (!written && !plain(row, column)) {
                    return "cell " + std::to_string(row) + "," + std::to_string(column) + " is not blank";
                  }
                }
              }
              return {};
            }});
  EXPECT_EQ(run.exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    X, EmulatorsTest,
    ::testing::Values(
        // Debian's xterm: TERM=xterm, and XTERM_VERSION says it does 24-bit colour.
        Emulator{"xterm",
                 {"xterm", "-geometry", "84x27+0+0", "-b", "0", "-fa", "DejaVu Sans Mono:antialias=false", "-fs", "11",
                  "-e"},
                 Colours::exact,
                 true},
        // xterm reached as over SSH: TERM=xterm and nothing else says what it is. Asked, it
        // gives the 24-bit colour back.
        Emulator{"xterm_asked",
                 {"xterm", "-geometry", "84x27+0+0", "-b", "0", "-fa", "DejaVu Sans Mono:antialias=false", "-fs", "11",
                  "-e"},
                 Colours::exact,
                 true,
                 {},
                 "XTERM_VERSION COLORTERM"},
        // The same xterm told to use the 256-colour palette.
        Emulator{"xterm_forced_256",
                 {"xterm", "-geometry", "84x27+0+0", "-b", "0", "-fa", "DejaVu Sans Mono:antialias=false", "-fs", "11",
                  "-e"},
                 Colours::palette256,
                 true,
                 {"LUMEKS_COLORS=256"}},
        // st: TERM=st-256color.
        Emulator{"st",
                 {"st", "-g", "84x27+0+0", "-f", "DejaVu Sans Mono:pixelsize=15:antialias=false", "-e"},
                 Colours::palette256,
                 true},
        // rxvt-unicode: TERM=rxvt-unicode-256color.
        Emulator{"urxvt",
                 {"urxvt", "-geometry", "84x27+0+0", "-b", "0", "-fn", "xft:DejaVu Sans Mono:pixelsize=15:antialias=false",
                  "-e"},
                 Colours::palette256,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The sound indicator in the 16 and 8 colours of xterm's palette

// Only the indicator's colour says whether the sound is on, and xterm's bright white and light
// grey (#FFFFFF, #E5E5E5) are nearly one: the two states must still differ clearly in ink, the
// light the word gives off above its background, summed over its cells.
class SoundIndicatorTest : public ::testing::TestWithParam<Emulator> {};

double ink(const EmulatorRun& run, const Image& image, int row, int column, int cells) {
  const auto luminance = [](Rgb c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; };
  const double background = luminance(run.colour(color::blue));
  const Grid& g = run.grid();
  double total = 0;
  const int x0 = g.left + (GRID_LEFT + column - 1) * g.cell_width, y0 = g.top + (GRID_TOP + row - 1) * g.cell_height;
  for (int y = y0; y < y0 + g.cell_height; ++y) {
    for (int x = x0; x < x0 + cells * g.cell_width; ++x) total += std::max(0.0, luminance(image.at(x, y)) - background);
  }
  return total;
}

TEST_P(SoundIndicatorTest, OnAndOffDifferClearlyInInk) {
  const Emulator& emulator = GetParam();
  if (const auto missing = missing_tools(emulator)) LUMEKS_SKIP_WITHOUT_TOOL(*missing);
  EmulatorRun run(emulator);
  run.start();
  past_title_and_version(run);
  run.await("the sound on", {run.text(3, 71, "ЗВУК", color::white), run.text(12, 5, "Варианты ответа", color::light_cyan)});
  const double on = ink(run, run.x.screenshot(), 3, 71, 4);
  run.x.key("F2");
  run.await("the sound off", {run.text(3, 71, "ЗВУК", color::light_grey), run.without(3, 71, 4, color::white)});
  const double off = ink(run, run.x.screenshot(), 3, 71, 4);
  std::cout << "  " << emulator.name << ": ink of \"ЗВУК\" on " << on << ", off " << off << ", " << on / off
            << " times\n";
  EXPECT_GE(on, 1.25 * off);
  run.x.key("Escape");
  run.await("the prompt", {run.text(13, 10, "Для продолжения работы нажмите", color::light_grey)});
  run.x.key("Escape");
  run.await("the exit screen", {run.text(13, 8, "Спасибо за игру!", color::light_grey)});
  run.x.key("Escape");
}

INSTANTIATE_TEST_SUITE_P(
    X, SoundIndicatorTest,
    ::testing::Values(Emulator{"xterm_16",
                               {"xterm", "-geometry", "84x27+0+0", "-b", "0", "-fa", "DejaVu Sans Mono:antialias=false",
                                "-fs", "11", "-e"},
                               Colours::xterm16,
                               true,
                               {"LUMEKS_COLORS=16"}},
                      Emulator{"xterm_8",
                               {"xterm", "-geometry", "84x27+0+0", "-b", "0", "-fa", "DejaVu Sans Mono:antialias=false",
                                "-fs", "11", "-e"},
                               Colours::xterm16,
                               true,
                               {"LUMEKS_COLORS=8"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumeks::e2e
