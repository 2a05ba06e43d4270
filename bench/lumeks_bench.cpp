// The performance figures of lumeks, measured on the real binary over a pseudo-terminal of our
// own, and the in-memory session on the fake platform. Prints one table.
//
//   lumeks_bench [--runs N] [--answers N] [--window SECONDS] [--serial] [path/to/lumeks]
//
// Without a path it runs the lumeks built beside it (../lumeks from the bench's own folder).
#include <sys/utsname.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/console.hpp"
#include "support/fake_platform.hpp"
#include "process_usage.hpp"
#include "pty_child.hpp"
#include "quiz_view.hpp"
#include "session/main_line.hpp"
#include "support/scripted_user.hpp"

namespace lumeks::bench {
namespace {

using namespace std::chrono_literals;

// Runs the lumeks binary on pseudo-terminals and a session in memory, and prints one table of
// medians, spreads and bars. The settings go through run, which fills a Measured, to report, which
// only reads it. What needs a quiet machine comes first: the in-memory sessions and the launches,
// one at a time. Then the floor, the resizes and the whole sessions run in threads, each writing
// to its own part of Measured, and all are joined before the report. A session walks the screens
// in a fixed order, since each key is meant for the screen the step before waited for. A session
// that fails keeps its error text, is left out of the medians and turns the exit status to 1.
struct Settings {
  // Empty means no path was given; read_settings then fills it in and makes it absolute, so later
  // code can count on a path that was found executable.
  std::string binary;
  int runs = 3;
  int answers = 100;
  // Seconds for the question-waiting window. The shorter-lived screens take it with a cap: 10 s
  // for help and results, 30 s for the advertisements, 55 s for the prompt.
  double window = 20;
  bool serial = false;
  // The launch counts and fake_runs have no option on the command line, so the tables' headings
  // name them from here.
  int startups = 9;
  int truecolor_startups = 3;
  int fake_runs = 7;
};

// Several runs, their title threads and the resize thread report at the same time; the lock keeps
// one message from being mixed into another.
std::mutex log_mutex;
// Progress goes to standard error, so that standard output holds nothing but the table and can be
// redirected on its own.
void note(const std::string& who, const std::string& what) {
  const std::lock_guard lock(log_mutex);
  std::cerr << "[" << who << "] " << what << std::endl;
}

// Turns seconds with a fraction into the clock's own unit, so that a window can be added to a
// Moment; what is finer than that unit is cut off.
Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// ---- Statistics

double median(std::vector<double> v) {
  // No values give NAN rather than zero: the table prints it as a dash and "no figure", where a
  // zero would pass for a beaten bar.
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count has two middle values and takes their mean: 1, 2, 3, 10 give (2 + 3) / 2 = 2.5.
  // The vector came by value, so sorting leaves the caller's order alone.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The empty case must be caught first, as min_element would then give the end iterator, which
// cannot be read.
double lowest(const std::vector<double>& v) { return v.empty() ? NAN : *std::min_element(v.begin(), v.end()); }
double highest(const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

// The counters of one resting state, summed over its windows.
struct StateTally {
  // Rates are total counts over total seconds, so a longer window weighs more than a short one,
  // and several short windows read like one long one.
  double seconds = 0;
  std::int64_t cpu_ns = 0, cpu_ticks = 0, write_calls = 0, bytes = 0, wakes = 0, syscalls = 0;
  int windows = 0;
  // A counter that could not be read comes as a negative number. One such sample clears the flag
  // for the whole tally, because a sum with a gap in it would give a rate too low or meaningless.
  bool have_ns = true, have_writes = true, have_wakes = true, have_syscalls = true;

  // Takes the samples at the start and the end of one window, in that order. The differences are
  // added even for an unreadable counter; the flags keep such sums from being used.
  void add(const ProcSample& a, const ProcSample& b) {
    seconds += seconds_between(a.at, b.at);
    have_ns = have_ns && a.cpu_ns >= 0 && b.cpu_ns >= 0;
    have_writes = have_writes && a.write_calls >= 0 && b.write_calls >= 0;
    have_wakes = have_wakes && a.wakes >= 0 && b.wakes >= 0;
    have_syscalls = have_syscalls && a.syscalls >= 0 && b.syscalls >= 0;
    cpu_ns += b.cpu_ns - a.cpu_ns;
    cpu_ticks += b.cpu_ticks - a.cpu_ticks;
    write_calls += b.write_calls - a.write_calls;
    wakes += b.wakes - a.wakes;
    syscalls += b.syscalls - a.syscalls;
    bytes += b.bytes_read - a.bytes_read;
    ++windows;
  }
  // No time or no counter gives NAN, not a division by zero. As an example, 44 wake-ups in 20 s
  // are 2.2 a second.
  double wakes_per_second() const {
    return seconds > 0 && have_wakes ? static_cast<double>(wakes) / seconds : NAN;
  }
  double syscalls_per_second() const {
    return seconds > 0 && have_syscalls ? static_cast<double>(syscalls) / seconds : NAN;
  }
  // Share of one core: 20 ms of processor time in a 20 s window is 100 * 0.02 / 20 = 0.1%. Without
  // the nanosecond counter it falls back on the coarser ticks.
  double cpu_percent() const {
    if (!have_ns) return tick_percent();
    return seconds > 0 ? 100.0 * static_cast<double>(cpu_ns) / 1e9 / seconds : NAN;
  }
  // sysconf tells how many ticks make a second. At 100 a second, one tick in a 20 s window is
  // already 0.05%, so this figure moves in coarse steps and stands only in brackets beside the
  // finer one.
  double tick_percent() const {
    return seconds > 0 ? 100.0 * static_cast<double>(cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds : NAN;
  }
  double bytes_per_second() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : NAN; }
  double writes_per_second() const {
    return seconds > 0 && have_writes ? static_cast<double>(write_calls) / seconds : NAN;
  }
};

void add_tally(ChangeTally& into, const ChangeTally& t) {
  into.bytes += t.bytes;
  into.cells_written += t.cells_written;
  into.cells_changed += t.cells_changed;
  into.redundant_sgr += t.redundant_sgr;
  into.move_bytes += t.move_bytes;
  into.colour_bytes += t.colour_bytes;
  into.glyph_bytes += t.glyph_bytes;
}

// ---- One whole run: a session from start to exit, and the title windows beside it

struct RunResult {
  // Empty as long as the run went through. per_run and the report's own loops skip a run with any
  // text here, so half-filled tallies do not reach the medians.
  std::string error;
  StateTally title, version, waiting, help, typing, results, banner, ads, prompt, exit;
  StateTally clock_beside;  // tty-clock -s in the question-waiting window
  // One entry an answer, in the order asked: the time to the mark, and the time to the first
  // output of any kind after the key.
  std::vector<double> key_mark_ms, key_first_ms;
  // The first frame is kept for every change, the total only where the end of the typing was
  // certain, so the second list can be the shorter one.
  std::vector<double> change_first_bytes, change_total_bytes;
  ChangeTally change;           // every question change, typing included
  ChangeTally waiting_changes;  // the question-waiting window
  // Both stay at -1 until the session has come to its closing screens.
  long max_rss_kib = -1, vm_hwm_kib = -1;
};

// The window must end before the hold can: the hold lasts at least three seconds.
constexpr double TITLE_WINDOW_START = 0.1;
// Together with the start this gives 2.75 s of window, and leaves 0.15 s before the shortest hold
// is over.
constexpr double TITLE_WINDOW_END = 2.85;

// A hold of up to four seconds from `shown`: its window, from TITLE_WINDOW_START to
// TITLE_WINDOW_END, while `still` holds.
void hold_window(PtyChild& child, Moment shown, const std::function<bool(const testing::VtScreen&)>& still,
                 const std::string& what, StateTally& out) {
  // The first sample waits a moment after the screen is recognised, so that the output that
  // painted it is not counted as the cost of resting on it.
  child.pump_until(shown + seconds(TITLE_WINDOW_START));
  const ProcSample a = child.sample();
  child.pump_until(shown + seconds(TITLE_WINDOW_END));
  const ProcSample b = child.sample();
  // Checked after the second sample and before the tally is touched: if the screen has changed,
  // the window covers something else as well and must not be added.
  if (!still(child.screen())) throw BenchError(what + " ended inside its window");
  out.add(a, b);
}

// A screen that waits for a key: `length` from a moment after it is up.
void key_wait_window(PtyChild& child, Duration length, StateTally& out) {
  // Lets the painting of the screen come to rest before the first sample, as the window is meant
  // to show the cost of waiting alone.
  child.pump_for(300ms);
  const ProcSample a = child.sample();
  child.pump_for(length);
  const ProcSample b = child.sample();
  out.add(a, b);
}

// The lightest terminal clock there is, with its seconds shown, on a pty of its own of the same
// size, measured in the same window as a program of ours. Its output is drained, not decoded.
constexpr const char* TTY_CLOCK = "/usr/bin/tty-clock";

void title_windows(const Settings& settings, const std::string& who, StateTally& out) {
  // One launch gives one window of 2.75 s, so it takes several to fill the time asked for: 20 /
  // 2.75 is 7.3, rounded up to 8 launches and 22 s in all.
  const int launches = static_cast<int>(std::ceil(settings.window / (TITLE_WINDOW_END - TITLE_WINDOW_START)));
  for (int i = 0; i < launches; ++i) {
    PtyChild child({settings.binary});
    const Moment shown = child.wait_for([&] { return title_complete(child.screen()); }, 3s, "the title screen");
    hold_window(child, shown, title_complete, "the title screen", out);
    // The title has been sampled, so the program is ended here and waited for, before the next
    // launch starts a fresh title.
    child.terminate();
    child.wait_exit(3s);
  }
  note(who, "title windows done");
}

// A question waiting for its answer: only the clock changes. Beside it, in the same window,
// a terminal clock that shows its seconds.
void waiting_beside_a_clock(const Settings& settings, PtyChild& child, RunResult& r) {
  std::unique_ptr<PtyChild> clock;
  // Without the clock program the question is measured alone: clock stays null, clock_beside keeps
  // zero windows, and the report leaves the run out of the ratio.
  if (access(TTY_CLOCK, X_OK) == 0) {
    clock = std::make_unique<PtyChild>(PtyChild::Options{TTY_CLOCK, SCREEN_COLUMNS, SCREEN_ROWS, false, {"-s"}, false});
  }
  // One starting moment, worked out once and used by both threads, makes the two windows cover the
  // same stretch of time, so that other load on the machine falls on both alike.
  const Moment window_start = Clock::now() + 1s;  // both past their start
  const Moment window_end = window_start + seconds(settings.window);
  std::thread clock_window;
  if (clock) {
    // The clock needs a thread of its own because both terminals must be read at once. This thread
    // writes only clock_beside and the other only the waiting fields, so no lock is needed.
    clock_window = std::thread([&] {
      clock->pump_until(window_start);
      const ProcSample a = clock->sample();
      clock->pump_until(window_end);
      const ProcSample b = clock->sample();
      r.clock_beside.add(a, b);
      clock->terminate();
      clock->wait_exit(3s);
    });
  }
  child.pump_until(window_start);
  child.track_changes(true);
  // Whatever was gathered up to here is thrown away, so that waiting_changes begins with the
  // window.
  child.take_changes();
  {
    const ProcSample a = child.sample();
    child.pump_until(window_end);
    const ProcSample b = child.sample();
    r.waiting.add(a, b);
  }
  r.waiting_changes = child.take_changes();
  child.track_changes(false);
  // The thread works on this function's locals by reference, so it must have ended before they go.
  if (clock_window.joinable()) clock_window.join();
}

// The help screen waits for a key, with no clock on it; Enter types the question out anew.
// Gives the question's index.
int help_window(const Settings& settings, PtyChild& child, const QuizView& view, RunResult& r) {
  const auto& vt = [&]() -> const testing::VtScreen& { return child.screen(); };
  bool ambiguous = false;
  child.send(testing::F1);
  child.wait_for([&] { return help_shown(vt()); }, 3s, "the help screen");
  // The cap of 10 s keeps a long --window from stretching the session on a screen with nothing
  // moving on it.
  key_wait_window(child, seconds(std::min(settings.window, 10.0)), r.help);
  child.send(testing::ENTER);
  // The question is typed out from its start again, so it has to be recognised again. When its
  // text could still grow into that of another question, ambiguous is set and settled_question
  // decides.
  int index = await_typed_question(child, view, 1, 0, 5s, ambiguous);
  if (ambiguous) index = settled_question(child, view, index);
  return index;
}

// The answers, right and wrong in turn, each timed from the key to its mark; the change to the
// next question and its typing measured on the way.
void answer_questions(const Settings& settings, const std::string& who, PtyChild& child, const QuizView& view, int index,
                      RunResult& r) {
  const auto& vt = [&]() -> const testing::VtScreen& { return child.screen(); };
  std::mt19937 random(std::random_device{}());
  bool ambiguous = false;
  note(who, "answering " + std::to_string(settings.answers) + " questions");
  // The range is a little wider than one tick of about 55 ms, so the keys fall on every part of
  // the program's sleep.
  std::uniform_int_distribution<int> phase_ms(0, 60);
  // The number is that of the question on the screen. Each pass ends with the next question typed
  // out, so there must be one more question than answers; read_settings sees to that.
  for (int number = 1; number <= settings.answers; ++number) {
    // The index says which question is on the screen, and the mark depends on it: a wrong index
    // would make the wait below look for the wrong mark.
    const AnswerCode right = view.right_answer(index);
    // Right and wrong in turn, so that both marks are timed.
    const int chosen = number % 2 == 1 ? right : (right == 1 ? 2 : 1);
    // Keys come at any moment of the program's sleep, not just after a redraw.
    child.pump_for(std::chrono::milliseconds(phase_ms(random)));
    // The count must be taken before the key is sent. Anything read past it counts as the first
    // output, whatever it paints, so that time can be shorter than the one to the mark.
    const std::int64_t before = child.bytes_read();
    Moment first_output{};
    const Moment key_at = child.send(std::string(1, static_cast<char>('0' + chosen)));
    const Moment marked = child.wait_for(
        [&] {
          // An empty Moment stands for "nothing yet", so only the first output after the key is
          // noted and later chunks leave it alone.
          if (first_output == Moment{} && child.bytes_read() > before) first_output = child.last_chunk_at();
          return view.marked(vt(), chosen, right);
        },
        2s, "the answer mark");
    r.key_mark_ms.push_back(millis_between(key_at, marked));
    r.key_first_ms.push_back(millis_between(key_at, first_output));

    // From the marked screen to the next question typed out.
    child.pump_for(3ms);
    // Tracking starts once the mark is on the screen, so that the cells and bytes of the mark are
    // not charged to the question change.
    child.track_changes(true);
    child.take_changes();
    const std::int64_t change_start = child.bytes_read();
    child.wait_for([&] { return view.question(vt()).number == number + 1; }, 3s, "the next question");
    child.pump_for(5ms);  // the next typed character comes 14 ms later
    // Bytes from the marked screen to the first sight of the new number, plus the short pause that
    // lets the rest of that frame arrive. The pause must stay below the 14 ms between typed
    // characters, or typing would be counted in.
    r.change_first_bytes.push_back(static_cast<double>(child.bytes_read() - change_start));
    // The typing's own window begins after the first frame, so its processor time, wake-ups and
    // writes are those of the animation and not of the screen change.
    const ProcSample typing_start = child.sample();
    index = await_typed_question(child, view, number + 1, index, 5s, ambiguous);
    const ProcSample typing_end = child.sample();
    r.typing.add(typing_start, typing_end);
    // Taken before an unclear question is settled, so that the extra waiting does not add its
    // bytes and clock redraws to the change.
    const ChangeTally change = child.take_changes();
    child.track_changes(false);
    if (ambiguous) index = settled_question(child, view, index);
    // A name that begins another one may still be growing; its size would be cut short.
    if (!ambiguous) {
      // Only the sizes leave out an unclear change. Its typing window has been added above all the
      // same, because a rate does not depend on having caught the last character.
      r.change_total_bytes.push_back(static_cast<double>(change.bytes));
      add_tally(r.change, change);
    }
    if (number % 25 == 0) note(who, std::to_string(number) + " answered");
  }

}

// The results, the banner, the advertisements, the continue-or-quit prompt and the exit screen.
void closing_screens(const Settings& settings, const std::string& who, PtyChild& child, RunResult& r) {
  const auto& vt = [&]() -> const testing::VtScreen& { return child.screen(); };
  // One question is still unanswered at this point: after 100 answers, question 101 is on the
  // screen. Enter goes from there to the results.
  child.send(testing::ENTER);
  child.wait_for([&] { return results_shown(vt()); }, 3s, "the results");
  key_wait_window(child, seconds(std::min(settings.window, 10.0)), r.results);
  child.send(testing::ENTER);
  // The banner's window is counted from the moment it was seen, so nothing slow may come between
  // this wait and hold_window.
  const Moment banner = child.wait_for([&] { return banner_shown(vt()); }, 3s, "the advertisement banner");
  hold_window(child, banner, banner_shown, "the banner", r.banner);
  const Moment rolling = child.wait_for([&] { return ads_rolling(vt()); }, 6s, "the advertisements");
  note(who, "advertisements rolling; window");
  {
    // The window opens a second and a half after the rolling was seen, so that its start is not
    // part of the figure.
    child.pump_until(rolling + 1500ms);
    const ProcSample a = child.sample();
    child.pump_for(seconds(std::min(settings.window, 30.0)));
    const ProcSample b = child.sample();
    r.ads.add(a, b);
  }
  const Moment prompt = child.wait_for([&] { return prompt_shown(vt()); }, 40s, "the continue-or-quit prompt");
  note(who, "prompt up; countdown window");
  {
    child.pump_until(prompt + 300ms);
    const ProcSample a = child.sample();
    // The prompt has to be still up after the window, because the Escape below is meant for it;
    // the cap holds however long --window is.
    child.pump_for(seconds(std::min(settings.window, 55.0)));
    const ProcSample b = child.sample();
    r.prompt.add(a, b);
  }
  // The peak is asked of the living process, so it must be read before the keys that end it. The
  // figure from wait_exit below covers the exit as well.
  r.vm_hwm_kib = child.peak_rss_kib();
  child.send(testing::ESC);
  const Moment exit = child.wait_for([&] { return exit_shown(vt()); }, 3s, "the exit screen");
  hold_window(child, exit, exit_shown, "the exit screen", r.exit);
  child.send(testing::ESC);
  r.max_rss_kib = child.wait_exit(5s);
}

// The slowest answers, to tell a one-off (the sound library loading, say) from a pattern.
void note_slowest(const std::string& who, const RunResult& r) {
  // The time comes first in the pair, so that sorting orders by time; sorting through the reverse
  // iterators puts the slowest in front. Answers are numbered from 1, as on the screen.
  std::vector<std::pair<double, int>> slowest;
  for (std::size_t i = 0; i < r.key_mark_ms.size(); ++i) slowest.emplace_back(r.key_mark_ms[i], static_cast<int>(i) + 1);
  std::sort(slowest.rbegin(), slowest.rend());
  std::string worst;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, slowest.size()); ++i) {
    char text[48];
    std::snprintf(text, sizeof text, "%s%.2f ms (answer %d)", i == 0 ? "" : ", ", slowest[i].first, slowest[i].second);
    worst += text;
  }
  note(who, "session done; slowest answers " + worst);
}

// No key is pressed on the title or the version screen, so both holds run to their own end; this
// is why the waits after them are longer than a hold.
void whole_session(const Settings& settings, const std::string& who, RunResult& r) {
  const QuizView view;
  PtyChild child({settings.binary});
  const auto& vt = [&]() -> const testing::VtScreen& { return child.screen(); };

  child.wait_for([&] { return title_complete(vt()); }, 3s, "the title screen");
  const Moment version = child.wait_for([&] { return version_shown(vt()); }, 6s, "the version screen");
  hold_window(child, version, version_shown, "the version screen", r.version);
  bool ambiguous = false;
  const int first = await_typed_question(child, view, 1, 0, 8s, ambiguous);
  // Only the settling matters here, the index is dropped: help_window has the question typed out
  // once more and gives the index that the answers start from.
  if (ambiguous) settled_question(child, view, first);
  note(who, "question 1 up; question-waiting window beside tty-clock -s");
  waiting_beside_a_clock(settings, child, r);
  const int index = help_window(settings, child, view, r);
  answer_questions(settings, who, child, view, index, r);
  closing_screens(settings, who, child, r);
  note_slowest(who, r);
}

// Title windows and session run beside each other, each with its own child. An exception that left
// the thread would end the whole bench, so it is caught inside and carried over as text.
RunResult one_run(const Settings& settings, int number) {
  RunResult r;
  const std::string who = "run " + std::to_string(number);
  std::string title_error;
  std::thread titles([&] {
    try {
      title_windows(settings, who, r.title);
    } catch (const std::exception& e) {
      title_error = e.what();
    }
  });
  try {
    whole_session(settings, who, r);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  // After this the title error can be read and the result returned; before it the other thread may
  // still be writing to both. An error of the session itself is kept in preference to one from the
  // titles.
  titles.join();
  if (r.error.empty() && !title_error.empty()) r.error = "title windows: " + title_error;
  if (!r.error.empty()) note(who, "FAILED: " + r.error);
  return r;
}

// ---- Start-up and the full repaints

struct Startup {
  // The time runs from the child's start to the title's last missing piece. The frame's size is
  // found afterwards from the captured output and does not lengthen it.
  double ms = 0;
  double frame_bytes = 0;
  int redundant_sgr = 0;
};

// The title frame is the end of what was written: the last cursor-home after which the bytes
// alone paint every cell of the terminal and show the title.
Startup title_frame(const std::string& output, double ms) {
  Startup s{ms, -1, 0};
  // The search goes from the last cursor-home backwards. At position 0 it has to stop by hand: 0 -
  // 1 would wrap round to the largest value, and the search would begin again from the end without
  // finishing.
  for (std::size_t at = output.rfind("\x1b[H"); at != std::string::npos;
       at = at == 0 ? std::string::npos : output.rfind("\x1b[H", at - 1)) {
    testing::VtScreen vt(SCREEN_COLUMNS, SCREEN_ROWS);
    // The tail is fed to a fresh screen that missed what was set before it. Automatic wrapping is
    // therefore turned off here, as a character in the last column could otherwise move the cursor
    // on.
    vt.feed("\x1b[?7l");
    vt.feed(std::string_view(output).substr(at));
    // A home that only led to a small update leaves cells unpainted, and the search moves on to an
    // earlier one. If 9000 bytes were written and the frame starts at byte 1200, it is 7800 bytes
    // long.
    if (fully_painted(vt) && title_complete(vt)) {
      s.frame_bytes = static_cast<double>(output.size() - at);
      s.redundant_sgr = vt.redundant_sgr_codes();
      return s;
    }
  }
  throw BenchError("no whole title frame found in the output");
}

// The program alone on the machine, started and ended at once, for the start-up time.
Startup launch_to_title(const Settings& settings, bool truecolor) {
  PtyChild child({settings.binary, SCREEN_COLUMNS, SCREEN_ROWS, truecolor});
  std::string output;
  // Set before the first wait, so that the capture holds the output from the start of the program.
  child.set_capture(&output);
  const Moment shown = child.wait_for([&] { return title_complete(child.screen()); }, 3s, "the title screen");
  // The string is declared after the child and so is destroyed before it; the child must not be
  // left with a pointer to it. It also keeps the bytes of the shutdown out of the capture.
  child.set_capture(nullptr);
  const Startup s = title_frame(output, millis_between(child.started(), shown));
  child.terminate();
  child.wait_exit(3s);
  return s;
}

struct Repaint {
  // The text is more than a label: report_repaints looks for "80x25" in it to decide whether the
  // bar applies.
  std::string what;
  double bytes = 0;
  int redundant_sgr = 0;
};

Repaint resize_and_measure(PtyChild& child, int columns, int rows, const std::string& what,
                           const std::function<bool(const testing::VtScreen&)>& shown) {
  // Everything read from here until the screen is whole again is the price of the resize, so the
  // terminal must be quiet before it.
  const std::int64_t before = child.bytes_read();
  child.resize(columns, rows);
  child.wait_for([&] { return fully_painted(child.screen()) && shown(child.screen()); }, 2s, what);
  Repaint r{what, static_cast<double>(child.bytes_read() - before), child.screen().redundant_sgr_codes()};
  // Lets late output arrive now, or it would be counted in the next resize.
  child.pump_for(200ms);
  return r;
}

std::vector<Repaint> resize_repaints(const Settings& settings, bool truecolor) {
  const std::string mode = truecolor ? "truecolor" : "256-colour";
  const QuizView view;
  std::vector<Repaint> out;
  PtyChild child({settings.binary, SCREEN_COLUMNS, SCREEN_ROWS, truecolor});
  child.wait_for([&] { return title_complete(child.screen()); }, 3s, "the title screen");
  child.pump_for(200ms);
  out.push_back(resize_and_measure(child, 100, 30, "title 100x30 " + mode, title_complete));
  // Each screen is made larger and then brought back. Only the way back ends at the size the bar
  // is set for.
  out.push_back(resize_and_measure(child, 80, 25, "title back to 80x25 " + mode, title_complete));
  child.send(testing::ENTER);
  child.wait_for([&] { return version_shown(child.screen()); }, 3s, "the version screen");
  child.send(testing::ENTER);
  bool ambiguous = false;
  await_typed_question(child, view, 1, 0, 5s, ambiguous);
  child.pump_for(300ms);
  // Any first question will do here: only its number is compared, since the resizes need to know
  // that the screen is back, not which text it shows.
  const auto question_up = [&](const testing::VtScreen& vt) { return view.question(vt).number == 1; };
  out.push_back(resize_and_measure(child, 100, 30, "question 100x30 " + mode, question_up));
  out.push_back(resize_and_measure(child, 80, 25, "question back to 80x25 " + mode, question_up));
  child.terminate();
  child.wait_exit(3s);
  return out;
}

// ---- What waking costs here at all

// The typing's rhythm with nothing else: a sleep of 14 ms and a two-byte write to a pty, as a
// thread of our own that counts its own time. On a virtual machine a wake-up alone can cost
// tens of microseconds, and this is the floor under the typing's figure.
double typing_floor_percent(double seconds_long) {
  PtyPair pair;
  // Nothing is ever written to this pipe, so waiting on it can end only by its timeout. That gives
  // the sleep without any other work.
  int idle[2];
  if (pipe(idle) != 0) throw BenchError("pipe");
  std::atomic<bool> done{false};
  // Someone has to read the other end: a terminal's buffer that fills up would block the writes
  // and spoil the rhythm. The 50 ms limit lets the thread see within that time that the work is
  // done.
  std::thread drain([&] {
    char buffer[4096];
    while (!done) {
      pollfd fd{pair.master, POLLIN, 0};
      if (poll(&fd, 1, 50) > 0 && read(pair.master, buffer, sizeof buffer) <= 0) return;
    }
  });
  // The first number in this file is the time the calling thread has spent on a processor, in
  // nanoseconds, so the draining thread's share stays out.
  const auto own_ns = [] {
    std::ifstream in("/proc/thread-self/schedstat");
    std::int64_t ns = 0;
    in >> ns;
    return ns;
  };
  const Moment start = Clock::now();
  const std::int64_t before = own_ns();
  const timespec pause{0, 14'000'000};
  while (Clock::now() - start < seconds(seconds_long)) {
    pollfd fds[2] = {{idle[0], POLLIN, 0}, {idle[0], POLLIN, 0}};
    ppoll(fds, 2, &pause, nullptr);
    if (write(pair.slave, "\xd0\xb0", 2) != 2) break;
  }
  const std::int64_t after = own_ns();
  // At 14 ms a round there are some 71 wake-ups a second; if each costs 20 microseconds, the share
  // is about 0.14%. It is divided by the time really taken, as the last sleep can run over.
  const double share = 100.0 * static_cast<double>(after - before) / 1e9 / seconds_between(start, Clock::now());
  done = true;
  drain.join();
  close(idle[0]);
  close(idle[1]);
  return share;
}

// ---- The fake platform: one whole session in memory

std::vector<double> fake_sessions(int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    // Platform, console and user are made anew for each session, so nothing carries over, and they
    // are made before the clock starts.
    FakePlatform fake;
    Console console(fake);
    testing::ScriptedUser user(fake);
    const Moment start = Clock::now();
    run_program(console);
    const Moment end = Clock::now();
    // A session cut short would look fast, so the counts are checked before its time is kept: one
    // round, with as many questions asked as there are.
    if (user.asked.size() != 1 || user.asked[0].size() != static_cast<std::size_t>(QUESTION_COUNT)) {
      throw BenchError("the fake session did not ask every question once");
    }
    ms.push_back(millis_between(start, end));
  }
  return ms;
}

// ---- The table

struct Table {
  // The whole table is gathered here and printed in one go at the end.
  std::ostringstream out;

  static std::string fixed(double v, int digits) {
    if (std::isnan(v)) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
  }
  // "ok, 12x under" when the bar is beaten, the miss otherwise.
  static std::string verdict(double value, double bar) {
    // This test must come first. NAN compares false with everything, so it would slip past the
    // tests below and come out as "ok".
    if (std::isnan(value)) return "no figure";
    if (value > bar) return "MISSED";
    // Zero or less is under any bar used here, and must not get to the division.
    if (value <= 0) return "ok";
    const double factor = bar / value;
    // A half of the bar is 2 and reads "ok, 2.0x under"; 0.5 against 10 reads "ok, 20x under".
    // Below one and a half times the factor is left out. A value equal to the bar is ok.
    return factor >= 1.5 ? "ok, " + fixed(factor, factor < 10 ? 1 : 0) + "x under" : "ok";
  }

  void heading(const std::string& text) { out << text << "\n"; }
  void row(const std::string& label, const std::string& value, const std::string& spread, const std::string& bar,
           const std::string& verdict_text) {
    char line[400];
    // Short texts are padded to their column and longer ones push the rest to the right. Only a
    // line longer than the buffer is cut.
    std::snprintf(line, sizeof line, "  %-52s %12s  %-30s %-11s %s\n", label.c_str(), value.c_str(), spread.c_str(),
                  bar.c_str(), verdict_text.c_str());
    out << line;
  }
  // The bar is passed twice, as a number for the verdict and as text for the column, and the two
  // must be changed together. NAN as the number means there is no bar, and the verdict stays
  // blank.
  void figure(const std::string& label, const std::vector<double>& values, int digits, const std::string& unit,
              double bar, const std::string& bar_text) {
    const double m = median(values);
    row(label, fixed(m, digits) + unit, fixed(lowest(values), digits) + ".." + fixed(highest(values), digits) + unit,
        bar_text, std::isnan(bar) ? "" : verdict(m, bar));
  }
};

template <class Get>
std::vector<double> per_run(const std::vector<RunResult>& runs, Get get) {
  std::vector<double> v;
  for (const RunResult& r : runs) {
    // Failed runs are left out, so the result can be shorter than the list of runs, or empty; its
    // positions are not run numbers.
    if (r.error.empty()) v.push_back(get(r));
  }
  return v;
}

// ---- Settings, the run, the report

// The settings from the command line; nothing after --help.
std::optional<Settings> read_settings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves the loop's own counter past it, so that a value is not
    // read again as an option.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw BenchError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--runs") {
      // Text that is not a number reads as 0 and becomes one run.
      settings.runs = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--answers") {
      // One question is kept back, because each answer is followed by a wait for the next
      // question. With 231 questions, 500 becomes 230.
      settings.answers = std::clamp(std::atoi(value().c_str()), 1, QUESTION_COUNT - 1);
    } else if (arg == "--window") {
      settings.window = std::max(1.0, std::atof(value().c_str()));
    } else if (arg == "--serial") {
      settings.serial = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: lumeks_bench [--runs N] [--answers N] [--window SECONDS] [--serial] [path/to/lumeks]\n";
      return std::nullopt;
    } else if (!arg.starts_with("--") && settings.binary.empty()) {
      settings.binary = arg;
    } else {
      throw BenchError("unknown argument " + arg);
    }
  }
  if (settings.binary.empty()) {
    // The link leads to the running bench itself. Taking off the file name and then its folder
    // turns build/bench/lumeks_bench into build/lumeks, wherever the bench was started from.
    settings.binary = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "lumeks").string();
  }
  settings.binary = std::filesystem::absolute(settings.binary).string();
  // Asked before anything is measured, so that a wrong path ends the bench at once and not in the
  // middle of its runs.
  if (access(settings.binary.c_str(), X_OK) != 0) throw BenchError("no lumeks to run at " + settings.binary);
  return settings;
}

// Everything measured, for the report.
struct Measured {
  double took_seconds = 0;
  std::vector<double> fake_ms;
  std::vector<double> startup_ms, frame_256, frame_true;
  int startup_redundant_sgr = 0;
  std::vector<RunResult> runs;
  std::vector<Repaint> repaints;
  std::string repaint_error;
  // One figure a run, measured in a thread of its own while the sessions are going on.
  std::vector<double> floor_percent;
};

// An exception from the in-memory sessions or the launches is not caught here and ends the bench
// without a table. Failures in the sessions and resizes are kept as text, and the rest goes on.
Measured run(const Settings& settings) {
  const Moment bench_start = Clock::now();
  Measured m;

  note("fake", "whole sessions in memory");
  m.fake_ms = fake_sessions(settings.fake_runs);

  // Start-up alone on the machine, one launch at a time.
  note("start-up", std::to_string(settings.startups) + " launches");
  for (int i = 0; i < settings.startups; ++i) {
    const Startup s = launch_to_title(settings, false);
    m.startup_ms.push_back(s.ms);
    m.frame_256.push_back(s.frame_bytes);
    m.startup_redundant_sgr += s.redundant_sgr;
  }
  for (int i = 0; i < settings.truecolor_startups; ++i) {
    const Startup s = launch_to_title(settings, true);
    // Of these launches only the size and the repeated colour codes are kept; the start-up time is
    // that of the 256-colour launches.
    m.frame_true.push_back(s.frame_bytes);
    m.startup_redundant_sgr += s.redundant_sgr;
  }

  // The runs side by side: they sleep nearly all the time, and each is timed on its own.
  std::vector<RunResult>& runs = m.runs;
  // All places are made before the threads start. Each run then writes to its own element and the
  // vector does not move under them.
  runs.resize(static_cast<std::size_t>(settings.runs));
  std::vector<Repaint>& repaints = m.repaints;
  std::string& repaint_error = m.repaint_error;
  std::vector<double>& floor_percent = m.floor_percent;
  std::thread floors([&] {
    for (int i = 0; i < settings.runs; ++i) floor_percent.push_back(typing_floor_percent(std::min(settings.window, 10.0)));
  });
  std::thread resizes([&] {
    try {
      for (const bool truecolor : {false, true}) {
        // A mode's repaints are added only when all of them are done: if truecolor fails, those in
        // 256 colours are still reported.
        for (Repaint& r : resize_repaints(settings, truecolor)) repaints.push_back(std::move(r));
      }
      note("resize", "done");
    } catch (const std::exception& e) {
      repaint_error = e.what();
      note("resize", "FAILED: " + repaint_error);
    }
  });
  // With --serial the resizes end before the first run begins, and the runs then follow one
  // another; the floor still goes on beside them. A joined thread is no longer joinable, which the
  // check further down relies on.
  if (settings.serial) resizes.join();
  std::vector<std::thread> threads;
  for (int i = 0; i < settings.runs; ++i) {
    // The number is copied because the loop moves on while the thread runs; by reference, two runs
    // could end up in the same place.
    const auto run = [&, i] { runs[static_cast<std::size_t>(i)] = one_run(settings, i + 1); };
    if (settings.serial) {
      run();
    } else {
      threads.emplace_back(run);
    }
  }
  for (std::thread& t : threads) t.join();
  if (resizes.joinable()) resizes.join();
  // After this join no thread is left, so the time taken covers everything and the report can read
  // without locks.
  floors.join();
  m.took_seconds = seconds_between(bench_start, Clock::now());
  return m;
}

// The states of a session that the tables go through, with where each run keeps its tally.
struct StateRow {
  std::string name;
  // Names a field of RunResult without a run. The tables use it to take the same state out of each
  // run, and compare it with a given field to choose that state's bar.
  StateTally RunResult::*tally;
};

// Built at the first call and kept, so the references handed out stay valid. The order of the list
// is the order of the rows in each table.
const std::vector<StateRow>& state_rows() {
  static const std::vector<StateRow> states = {
      {"title hold", &RunResult::title},
      {"version hold", &RunResult::version},
      {"question waiting", &RunResult::waiting},
      {"help (key wait)", &RunResult::help},
      {"question typing", &RunResult::typing},
      {"results (key wait)", &RunResult::results},
      {"banner hold", &RunResult::banner},
      {"rolling advertisements", &RunResult::ads},
      {"continue-or-quit countdown", &RunResult::prompt},
      {"exit pause", &RunResult::exit},
  };
  return states;
}

// The table's heading: the machine, the runs, the columns.
void report_heading(Table& t, const Settings& settings, const Measured& m, int ok_runs) {
  utsname host{};
  uname(&host);
  t.heading("lumeks bench: " + settings.binary);
  t.heading("  " + std::to_string(std::thread::hardware_concurrency()) + " cores, Linux " + host.release + "; " +
            std::to_string(ok_runs) + " of " + std::to_string(settings.runs) + " runs" +
            (settings.serial ? " one after another" : " side by side") + ", " + Table::fixed(settings.window, 0) +
            " s windows, " + std::to_string(settings.answers) + " answers a run; took " +
            Table::fixed(m.took_seconds, 0) + " s");
  t.heading("  median over runs, spread min..max over runs unless said otherwise");
  char header[400];
  std::snprintf(header, sizeof header, "  %-52s %12s  %-30s %-11s %s", "figure", "median", "spread", "bar", "");
  t.heading(header);
}

// 1: the CPU of each state, beside a terminal clock and the machine's floor.
void report_cpu(Table& t, const Measured& m) {
  const std::vector<RunResult>& runs = m.runs;
  const std::vector<StateRow>& states = state_rows();
  // The heading of a row tells how much was measured. With no good run both medians are NAN, which
  // print as dashes.
  const auto window_text = [&](const StateRow& s) {
    const std::vector<double> secs = per_run(runs, [&](const RunResult& r) { return (r.*(s.tally)).seconds; });
    const std::vector<double> wins = per_run(runs, [&](const RunResult& r) { return double((r.*(s.tally)).windows); });
    return " (" + Table::fixed(median(wins), 0) + (median(wins) == 1 ? " window, " : " windows, ") +
           Table::fixed(median(secs), 1) + " s)";
  };
  const auto cpu_of = [&](StateTally RunResult::*tally) {
    return per_run(runs, [&](const RunResult& r) { return (r.*tally).cpu_percent(); });
  };
  t.heading("1 CPU, all threads, share of one core (schedstat ns; stat utime+stime in brackets)");
  for (const StateRow& s : states) {
    const std::vector<double> cpu = cpu_of(s.tally);
    const std::vector<double> ticks = per_run(runs, [&](const RunResult& r) { return (r.*(s.tally)).tick_percent(); });
    const double cpu_median = median(cpu);
    // The typing is an animation, not a resting state: its figure has no bar.
    const bool barred = s.tally != &RunResult::typing;
    t.row(s.name + window_text(s), Table::fixed(cpu_median, 4) + "%",
          Table::fixed(lowest(cpu), 4) + ".." + Table::fixed(highest(cpu), 4) + "% [" + Table::fixed(median(ticks), 2) + "%]",
          barred ? "<= 0.1%" : "", barred ? Table::verdict(cpu_median, 0.1) : "");
  }
  {
    const std::vector<double> clock_cpu = cpu_of(&RunResult::clock_beside);
    t.figure("tty-clock -s beside the question waiting, same window", clock_cpu, 4, "%", NAN, "");
    std::vector<double> ratio;
    for (const RunResult& r : runs) {
      // The ratio is taken inside each run, since its two windows shared the same time and load; a
      // ratio of the two medians could mix different runs. Runs without the clock are passed over.
      if (r.error.empty() && r.clock_beside.windows > 0) ratio.push_back(r.waiting.cpu_percent() / r.clock_beside.cpu_percent());
    }
    t.figure("ratio question waiting / tty-clock -s, run by run", ratio, 2, "", 1.0, "<= 1.0");
    if (ratio.empty()) t.row("tty-clock -s", "not run", std::string("no ") + TTY_CLOCK, "", "");
  }
  t.figure("floor here: 14 ms sleeps + 2-byte pty writes alone", m.floor_percent, 4, "%", NAN, "");
}

// 2 and 2b: wake-ups, system calls and output of each state.
void report_wakes_and_output(Table& t, const Measured& m) {
  const std::vector<RunResult>& runs = m.runs;
  const std::vector<StateRow>& states = state_rows();
  t.heading("2 wake-ups (voluntary context switches, all threads) and system calls (kernel counter) per second");
  for (const StateRow& s : states) {
    const std::vector<double> wakes = per_run(runs, [&](const RunResult& r) { return (r.*(s.tally)).wakes_per_second(); });
    const std::vector<double> calls = per_run(runs, [&](const RunResult& r) { return (r.*(s.tally)).syscalls_per_second(); });
    // Two clocks on the question screen, one on the countdown, none on the other resting states.
    double wake_bar = 1.2;
    // The comparison is by field, not by name, so renaming a row does not change its bar. For the
    // typing the bar becomes NAN, which leaves both its column and its verdict empty.
    if (s.tally == &RunResult::waiting) wake_bar = 2.2;
    if (s.tally == &RunResult::typing) wake_bar = NAN;
    const bool barred_calls = s.tally == &RunResult::waiting;
    t.figure(s.name + " wake-ups", wakes, 2, " /s", wake_bar, std::isnan(wake_bar) ? "" : "<= " + Table::fixed(wake_bar, 1) + " /s");
    t.figure(s.name + " system calls", calls, 2, " /s", barred_calls ? 5 : NAN, barred_calls ? "<= 5 /s" : "");
  }
  t.figure("tty-clock -s wake-ups", per_run(runs, [](const RunResult& r) { return r.clock_beside.wakes_per_second(); }), 2,
           " /s", NAN, "");
  t.figure("tty-clock -s system calls", per_run(runs, [](const RunResult& r) { return r.clock_beside.syscalls_per_second(); }),
           2, " /s", NAN, "");
  t.heading("2b output: bytes read from the pty per second / write calls per second (syscw, all threads)");
  for (const StateRow& s : states) {
    const std::vector<double> bytes = per_run(runs, [&](const RunResult& r) { return (r.*(s.tally)).bytes_per_second(); });
    const std::vector<double> writes = per_run(runs, [&](const RunResult& r) { return (r.*(s.tally)).writes_per_second(); });
    const bool barred = s.tally == &RunResult::waiting;
    t.figure(s.name + " bytes", bytes, 1, " B/s", barred ? 40 : NAN, barred ? "<= 40 B/s" : "");
    // Every frame of the typing is one write: the writes are its frames per second.
    t.figure(s.name + (s.tally == &RunResult::typing ? " writes (frames)" : " writes"), writes, 2, " /s", barred ? 3 : NAN,
             barred ? "<= 3 /s" : "");
  }
}

// 3 and 4: key to screen, and start-up.
void report_keys_and_start_up(Table& t, const Settings& settings, const Measured& m) {
  const std::vector<RunResult>& runs = m.runs;
  t.heading("3 key to screen: digit written to the pty until the answer's mark is decoded");
  // Two steps: first the median of the answers within each run, then figure takes the median of
  // those over the runs. The spread is thus between runs, not between answers.
  const std::vector<double> mark_median = per_run(runs, [](const RunResult& r) { return median(r.key_mark_ms); });
  const std::vector<double> mark_p99 = per_run(runs, [](const RunResult& r) { return percentile(r.key_mark_ms, 99); });
  const std::vector<double> first_median = per_run(runs, [](const RunResult& r) { return median(r.key_first_ms); });
  t.figure("median of " + std::to_string(settings.answers) + " answers a run", mark_median, 3, " ms", 2, "<= 2 ms");
  t.figure("99th percentile", mark_p99, 3, " ms", 10, "<= 10 ms");
  t.figure("median to the first byte after the key", first_median, 3, " ms", NAN, "");
  t.heading("4 start-up: fork to the whole title frame decoded (launches alone, min..max over launches)");
  t.figure("start-up, " + std::to_string(settings.startups) + " launches", m.startup_ms, 2, " ms", 15, "<= 15 ms");
}

// 5: the bytes of repaints and changes, and what they spent on cells that did not change.
void report_repaints(Table& t, const Measured& m) {
  const std::vector<RunResult>& runs = m.runs;
  t.heading("5 repaints and changes, bytes");
  t.figure("title first frame 80x25 256-colour", m.frame_256, 0, " B", 10240, "<= 10 KiB");
  t.figure("title first frame 80x25 truecolor", m.frame_true, 0, " B", 10240, "<= 10 KiB");
  for (const Repaint& r : m.repaints) {
    // A resize to 100x30 is shown without a bar, since the bar of 10 KiB is meant for 80x25.
    const bool barred = r.what.find("80x25") != std::string::npos;
    t.figure("resize: " + r.what, {r.bytes}, 0, " B", barred ? 10240 : NAN, barred ? "<= 10 KiB" : "");
  }
  if (!m.repaint_error.empty()) t.row("resize", "FAILED", m.repaint_error, "", "");
  std::vector<double> firsts, totals;
  ChangeTally change;
  ChangeTally waiting;
  // Here the changes of all good runs are put into one pool, so the spread is over single changes,
  // unlike in the tables above.
  for (const RunResult& r : runs) {
    if (!r.error.empty()) continue;
    firsts.insert(firsts.end(), r.change_first_bytes.begin(), r.change_first_bytes.end());
    totals.insert(totals.end(), r.change_total_bytes.begin(), r.change_total_bytes.end());
    add_tally(change, r.change);
    add_tally(waiting, r.waiting_changes);
  }
  t.figure("question change, its first frame (all changes)", firsts, 0, " B", NAN, "");
  t.figure("question change with the typing (all changes)", totals, 0, " B", NAN, "");
  // A part of all the bytes spent on changes: 300 of 1200 is 25%. With no bytes at all it gives a
  // dash instead of dividing by zero.
  const auto share = [&](std::int64_t part) {
    return change.bytes > 0 ? Table::fixed(100.0 * static_cast<double>(part) / static_cast<double>(change.bytes), 0) + "%" : "-";
  };
  t.row("  of which glyphs / moves / colours", share(change.glyph_bytes) + " " + share(change.move_bytes) + " " +
        share(change.colour_bytes), "", "", "");
  // Every cell written without need costs bytes and shows nothing new, so the bar is zero and a
  // single such cell misses it.
  const std::int64_t unchanged = change.cells_written - change.cells_changed;
  t.row("cells written that did not change (changes)", std::to_string(unchanged),
        "of " + std::to_string(change.cells_written) + " written", "0", unchanged <= 0 ? "ok" : "MISSED");
  t.row("colour codes sent again for the same colour", std::to_string(change.redundant_sgr + waiting.redundant_sgr + m.startup_redundant_sgr),
        "changes, waiting, titles", "0", change.redundant_sgr + waiting.redundant_sgr + m.startup_redundant_sgr == 0 ? "ok" : "MISSED");
  const std::int64_t waiting_unchanged = waiting.cells_written - waiting.cells_changed;
  t.row("cells written that did not change (waiting)", std::to_string(waiting_unchanged),
        "of " + std::to_string(waiting.cells_written) + " written", "0", waiting_unchanged <= 0 ? "ok" : "MISSED");
}

// 6 and 7: memory, and the whole session on the fake platform.
void report_memory_and_fake(Table& t, const Settings& settings, const Measured& m) {
  const std::vector<RunResult>& runs = m.runs;
  t.heading("6 peak resident memory over a whole session");
  // The kernel's figure is in KiB, so 5120 becomes 5 MiB. Only good runs are asked, and those have
  // the figure filled in.
  t.figure("ru_maxrss at exit", per_run(runs, [](const RunResult& r) { return r.max_rss_kib / 1024.0; }), 2, " MiB", 6,
           "<= 6 MiB");
  t.figure("VmHWM before the last key", per_run(runs, [](const RunResult& r) { return r.vm_hwm_kib / 1024.0; }), 2, " MiB",
           6, "<= 6 MiB");
  t.heading("7 fake platform: one whole 231-question session in memory (min..max over sessions)");
  t.figure("run_program, " + std::to_string(settings.fake_runs) + " sessions", m.fake_ms, 2, " ms", 50, "<= 50 ms");
}

// Prints the table; the exit status: 0 when every run went through.
int report(const Settings& settings, const Measured& m) {
  const std::vector<RunResult>& runs = m.runs;
  Table t;
  int ok_runs = 0;
  // Counted before the heading, which tells how many of the runs the medians rest on.
  for (const RunResult& r : runs) ok_runs += r.error.empty() ? 1 : 0;
  report_heading(t, settings, m, ok_runs);
  report_cpu(t, m);
  report_wakes_and_output(t, m);
  report_keys_and_start_up(t, settings, m);
  report_repaints(t, m);
  report_memory_and_fake(t, settings, m);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].error.empty()) t.heading("run " + std::to_string(i + 1) + " FAILED: " + runs[i].error);
  }
  std::cout << t.out.str() << std::flush;
  // The status tells whether the measuring went through, not whether the bars were met: a MISSED
  // in the table still gives 0, while a failed run or resize gives 1.
  return ok_runs == settings.runs && m.repaint_error.empty() ? 0 : 1;
}

}  // namespace

int bench_main(int argc, char** argv) {
  const std::optional<Settings> settings = read_settings(argc, argv);
  // Asking for help is not a failure, so it ends with 0 before anything is started.
  if (!settings) return 0;
  return report(*settings, run(*settings));
}

}  // namespace lumeks::bench

// Status 2 is for what stopped the bench before it had a table, such as an unknown argument or a
// launch without a title; 1 comes from report, with the table printed.
int main(int argc, char** argv) {
  try {
    return lumeks::bench::bench_main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "lumeks_bench: " << e.what() << "\n";
    return 2;
  }
}
