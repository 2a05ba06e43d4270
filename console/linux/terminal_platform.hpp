// The real machine: a Linux terminal driven through termios and escape sequences, the system
// clocks, and tones through the sound system. Signals are only recorded by their handlers and
// dealt with in the next wait or present, on the main thread.
#pragma once

#ifndef LUMEKS_LINUX_EDGE
#error "the Linux terminal, clocks and locale are for main.cpp and the tests; the quiz reaches them through Platform"
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/color_mode.hpp"
#include "console/linux/undo_stack.hpp"
#include "console/platform.hpp"
#include "console/renderer.hpp"
#include "console/tone.hpp"

namespace lumeks {

// Why the program cannot run here (in Russian, UTF-8), or nothing when both standard input and
// standard output are a terminal and TERM names one that can draw a screen (not unset, empty or
// "dumb").
std::optional<std::string> terminal_problem();

// One at a time: signal handling is per process, so a second one cannot enter while the first
// is in.
class TerminalPlatform final : public Platform {
 public:
  // The colour mode follows the environment and the terminfo entry (see choose_color_mode);
  // where they leave it open, enter() asks the terminal. Tones go to `tones`, which must
  // outlive the platform.
  explicit TerminalPlatform(ToneQueue& tones, const GlyphTable& glyphs = utf8_glyphs());
  TerminalPlatform(ToneQueue& tones, ColorChoice colors, const GlyphTable& glyphs = utf8_glyphs());
  TerminalPlatform(ToneQueue& tones, ColorMode mode, const GlyphTable& glyphs = utf8_glyphs())
      : TerminalPlatform(tones, ColorChoice{mode, false}, glyphs) {}
  ~TerminalPlatform() override;
  TerminalPlatform(const TerminalPlatform&) = delete;
  TerminalPlatform& operator=(const TerminalPlatform&) = delete;

  // Raw input, alternate screen, hidden cursor, no autowrap, stderr to /dev/null, signal
  // handlers; the first time, the colour query where the choice asks for it (at most
  // COLOR_REPLY_WAIT). Throws std::system_error with everything already undone when any step
  // fails.
  void enter() override;
  // Undoes enter() in reverse; does nothing when not entered.
  void leave() override;

  Nanos monotonic_now() override;
  Nanos wall_time_of_day() override;
  // Random, from the kernel: each run's clock turns at a moment of its own within the tick.
  Nanos tick_phase() override;

  void wait_for_input(Nanos deadline, WaitReason reason) override;
  std::string read_input() override;

  void present(const ScreenModel& screen) override;
  bool screen_visible() const override { return !renderer_.shows_notice(); }

  void play_tone(const Tone& tone) override;
  void drain_tones() override;

 private:
  void open_session();

  bool handle_signals();
  // When a resize waiting to be drawn is due.
  Nanos resize_due() const { return resize_drawn_at_ + RESIZE_GAP; }
  void drain_wake_pipe();
  void suspend();
  void update_size();
  [[noreturn]] void terminal_gone();

  void draw(const ScreenModel& screen);
  bool send(std::string_view bytes);
  void wait_writable();

  GlyphTable glyphs_;  // the renderer keeps a pointer to it
  Renderer renderer_;
  ToneQueue& tones_;
  bool ask_colors_ = false;
  // Bytes the colour query read that were no reply: the first keys, handed out by read_input.
  std::string early_input_;

  // Each change made to the process or the terminal pushes what takes it back.
  UndoStack session_undo_;   // signal handlers, wake-up pipe, stderr
  UndoStack terminal_undo_;  // termios and screen modes, also given back while suspended
  bool entered_ = false;
  // A shell above us can stop and continue us (Ctrl+Z, then fg).
  bool job_control_ = false;
  // The last wait timed out with nothing to read: until this moment reads need no poll of their
  // own (a pass after a wake-up reads the keyboard two or three times in a few microseconds).
  static constexpr Nanos INPUT_KNOWN_EMPTY_FOR = std::chrono::milliseconds(2);
  Nanos input_known_empty_until_ = Nanos::min();
  int wake_read_ = -1;
  // A terminal being dragged to a new size (or a client sending sizes by the hundred) is drawn
  // at most this often: each repaint is a whole frame, the resizes between are merged into one.
  static constexpr Nanos RESIZE_GAP = std::chrono::milliseconds(250);
  bool resize_waiting_ = false;
  Nanos resize_drawn_at_ = Nanos::min() / 2;

  // The last screen presented, drawn again after a resize or a resume.
  ScreenModel last_screen_;
  const ScreenModel* last_source_ = nullptr;
  std::uint64_t last_revision_ = 0;
  bool have_last_ = false;
  bool repaint_pending_ = true;
  std::string frame_;
};

}  // namespace lumeks
