#include "question_screen/question_screen.hpp"

namespace lumeks {

Text zero_pad3(int n) {
  const Text digits = mid_text(number_to_text(n), 2);
  return repeat_char(3 - text_length(digits), "0") + digits;
}

void draw_progress_track(Quiz& quiz) {
  Console& console = quiz.console;
  console.locate(23, FRAME_LEFT_COLUMN);
  console.set_colors(color::light_grey);
  console.print_text(repeat_char(FRAME_WIDTH, char_text(PROGRESS_TRACK_CHAR)));
  console.new_line();
}

namespace {

void draw_counters(Console& console, const SessionState& s) {
  console.locate(3, 38);
  console.set_colors(color::white);
  for (const Text& piece : {zero_pad3(s.question_total), Text(":"), zero_pad3(s.right_count), Text(":"),
                            zero_pad3(s.wrong_count)}) {
    console.print_text(piece);
  }
  console.new_line();
}

// The session's elapsed time, kept in the session's fields as it is shown, and the time of day.
void draw_times(Console& console, SessionState& s) {
  console.set_colors(color::white);
  console.locate(3, 51);
  const double elapsed = console.whole_seconds_since(s.session_start_seconds);
  s.elapsed_hours = static_cast<int>(floor_int(elapsed / 3600));
  s.elapsed_minutes = static_cast<int>(floor_int((elapsed - s.elapsed_hours * 3600) / 60));
  s.elapsed_seconds = static_cast<int>(floor_int(elapsed - s.elapsed_hours * 3600 - s.elapsed_minutes * 60));
  console.print_text(hh_mm_ss(s.elapsed_hours, s.elapsed_minutes, s.elapsed_seconds) + "  " + console.time_text());
  console.new_line();
}

void draw_sound_switch(Console& console, const SessionState& s) {
  console.locate(3, 71);
  console.set_colors(s.sound_on == 1 ? color::white : color::light_grey);
  console.print_text("ЗВУК"_cp);
  console.new_line();
}

// The right answers in green from the left, the wrong ones in red after them.
void draw_progress_bars(Console& console, const SessionState& s) {
  const int right_cells = FRAME_WIDTH * s.right_count / QUESTION_COUNT;
  const int wrong_cells = FRAME_WIDTH * s.wrong_count / QUESTION_COUNT;
  console.locate(23, FRAME_LEFT_COLUMN);
  console.set_colors(color::light_green);
  console.print_text(repeat_char(right_cells, char_text(PROGRESS_BAR_CHAR)));
  console.new_line();
  console.set_colors(color::light_red);
  console.locate(23, FRAME_LEFT_COLUMN + right_cells);
  console.print_text(repeat_char(wrong_cells, char_text(PROGRESS_BAR_CHAR)));
  console.new_line();
}

}  // namespace

// Every field has a fixed width and is drawn over its last value, so nothing is erased; the
// bars only grow within a session and cover the track cell by cell.
void draw_status_line(Quiz& quiz) {
  Console& console = quiz.console;
  SessionState& s = quiz.session;
  draw_counters(console, s);
  draw_times(console, s);
  draw_sound_switch(console, s);
  if (s.question_number == 1) draw_progress_track(quiz);
  draw_progress_bars(console, s);
  console.set_colors(color::white);
}

}  // namespace lumeks
