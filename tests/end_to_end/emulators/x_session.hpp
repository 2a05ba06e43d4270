// A private X display for the tests that run the quiz in real terminal emulators: an Xvfb of its
// own on a free display, one emulator on it, real key events through the XTEST extension
// (xdotool) and screenshots of the whole screen (xwd). Every process it starts is stopped by its
// PID when the session ends, however the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/screen_model.hpp"

namespace lumeks::e2e {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;  // row by row from the top left
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// An X window dump (xwd's format) in TrueColor or DirectColor; throws when it is something else.
Image parse_xwd(std::string_view bytes);

// Whether every one of these programs is on PATH.
bool have_programs(const std::vector<std::string>& names);

class XSession {
 public:
  // Starts Xvfb with a screen of `screen` (width x height x depth); throws when it does not come up.
  explicit XSession(const std::string& screen = "800x600x24");
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  // A directory of the session's own, removed at the end.
  const std::string& dir() const { return dir_; }

  // Starts a program on the display with exactly this environment besides DISPLAY.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  // One key pressed and released, by its X keysym name ("Return", "1", "F1", "Escape").
  void key(std::string_view keysym);
  // Puts the pointer at (x, y): with no window manager the keyboard follows it.
  void point_at(int x, int y);
  Image screenshot();

 private:
  std::string run(const std::vector<std::string>& argv);
  void stop(pid_t pid);

  std::string dir_;
  std::string display_;
  pid_t xvfb_ = 0;
  std::vector<pid_t> started_;
};

}  // namespace lumeks::e2e
