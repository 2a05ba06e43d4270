// When the time of day on the status line turns, for quizzes started side by side: each run's
// clock lags the wall clock by a tick phase of its own, so their seconds should turn spread over
// the tick (0-55 ms after the wall clock's second), never before it.
//
//   build/bench/lumeks_clock_bench [--quizzes N] [--seconds N] [path/to/lumeks]
//
// Every quiz runs on a pseudo-terminal of its own, left waiting at question 1, read by a thread
// of its own into the strict test terminal. For each turn of its time of day the lateness is the
// wall clock's time of day when the chunk that turned it was read, less the second it now shows.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "process_usage.hpp"
#include "pty_child.hpp"
#include "quiz_view.hpp"

namespace lumeks::bench {
namespace {

using namespace std::chrono_literals;

// The time of day on the status line: row 3, hh:mm:ss from column 61.
constexpr int TIME_ROW = 3, TIME_COLUMN = 61, TIME_LENGTH = 8;
// One tick of the quiz's clock, in milliseconds.
constexpr double TICK_MS = 65536.0 / 1193180.0 * 1000.0;

struct Settings {
  int quizzes = 12;
  int seconds = 20;
  std::string binary = LUMEKS_BINARY;
};

// The local wall clock's time of day in milliseconds, at a moment of the steady clock: the two
// clocks are read side by side once, and the steady moment is carried over by their difference.
class WallClock {
 public:
  WallClock() {
    timespec real{};
    const Moment steady = Clock::now();
    clock_gettime(CLOCK_REALTIME, &real);
    tm local{};
    localtime_r(&real.tv_sec, &local);
    const double tod_ms = (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec) * 1000.0 + real.tv_nsec / 1e6;
    origin_ = steady;
    origin_tod_ms_ = tod_ms;
  }
  double time_of_day_ms(Moment at) const { return origin_tod_ms_ + millis_between(origin_, at); }

 private:
  Moment origin_{};
  double origin_tod_ms_ = 0;
};

int seconds_of(const std::string& hh_mm_ss) {
  return std::stoi(hh_mm_ss.substr(0, 2)) * 3600 + std::stoi(hh_mm_ss.substr(3, 2)) * 60 +
         std::stoi(hh_mm_ss.substr(6, 2));
}

struct QuizResult {
  std::vector<double> lateness_ms;  // one a turn of its second
  std::string error;
};

void watch_one(const Settings& settings, const WallClock& wall, QuizResult& out) {
  try {
    const QuizView view;
    PtyChild child({settings.binary});
    child.wait_for([&] { return title_complete(child.screen()); }, 5s, "the title screen");
    child.send("\r");
    child.wait_for([&] { return version_shown(child.screen()); }, 5s, "the version screen");
    child.send("\r");
    wait_typed_out(child, view, 1, 0, 10s);
    const auto shown = [&] { return cells_text(child.screen(), TIME_ROW, TIME_COLUMN, TIME_LENGTH); };
    std::string last = shown();
    // The first turn seen may have been read late (the question was being typed): skipped.
    bool first = true;
    for (int turn = 0; turn <= settings.seconds; ++turn) {
      const Moment at = child.wait_for([&] { return shown() != last; }, 3s, "the next second");
      last = shown();
      double lateness = wall.time_of_day_ms(at) - seconds_of(last) * 1000.0;
      if (lateness < -43200e3) lateness += 86400e3;  // read just after midnight
      if (!first) out.lateness_ms.push_back(lateness);
      first = false;
    }
    child.terminate();
    child.wait_exit(5s);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
}

int run(const Settings& settings) {
  const WallClock wall;
  std::vector<QuizResult> results(static_cast<std::size_t>(settings.quizzes));
  {
    std::vector<std::thread> threads;
    for (QuizResult& r : results) threads.emplace_back([&] { watch_one(settings, wall, r); });
    for (std::thread& t : threads) t.join();
  }
  std::printf("Time of day turning, %d quizzes side by side, %d seconds each (ms after the wall clock's second)\n",
              settings.quizzes, settings.seconds);
  std::printf("%-6s %8s %8s %8s %6s\n", "quiz", "min", "median", "max", "turns");
  std::vector<double> firsts, all;
  bool failed = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const QuizResult& r = results[i];
    if (!r.error.empty() || r.lateness_ms.empty()) {
      std::printf("%-6zu failed: %s\n", i + 1, r.error.empty() ? "no turn seen" : r.error.c_str());
      failed = true;
      continue;
    }
    const auto [earliest, latest] = std::minmax_element(r.lateness_ms.begin(), r.lateness_ms.end());
    firsts.push_back(*earliest);
    all.insert(all.end(), r.lateness_ms.begin(), r.lateness_ms.end());
    std::printf("%-6zu %8.2f %8.2f %8.2f %6zu\n", i + 1, *earliest, percentile(r.lateness_ms, 50), *latest,
                r.lateness_ms.size());
  }
  if (firsts.empty()) return 1;
  // A quiz's earliest turn is its own moment best seen: waking the reader only ever adds to it.
  const auto [lowest, highest] = std::minmax_element(firsts.begin(), firsts.end());
  const double spread = *highest - *lowest;
  const double latest = *std::max_element(all.begin(), all.end());
  std::printf("spread of the quizzes' earliest turns: %.2f ms (bar: at least 20 ms of the %.2f ms tick)\n", spread,
              TICK_MS);
  std::printf("earliest turn of all: %.2f ms (bar: not before the wall second, 0 ms)\n", *lowest);
  std::printf("latest of the quizzes' earliest turns: %.2f ms (bar: at most 55 ms)\n", *highest);
  std::printf("latest turn of all, with the delay in waking and reading: %.2f ms\n", latest);
  const bool pass = !failed && spread >= 20 && *lowest >= 0 && *highest <= 55;
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

Settings read_settings(int argc, char** argv) {
  Settings s;
  CommandLine line("lumeks_clock_bench", argc, argv);
  while (line.next()) {
    const std::string& arg = line.arg();
    if (arg == "--quizzes") {
      s.quizzes = line.whole(1, 200);
    } else if (arg == "--seconds") {
      s.seconds = line.whole(2, 600);
    } else if (!arg.empty() && arg[0] != '-') {
      s.binary = arg;
    } else {
      line.fail("unknown option " + arg + " (--quizzes N, --seconds N, path/to/lumeks)");
    }
  }
  return s;
}

}  // namespace
}  // namespace lumeks::bench

int main(int argc, char** argv) {
  try {
    return lumeks::bench::run(lumeks::bench::read_settings(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "lumeks_clock_bench: " << e.what() << "\n";
    return 2;
  }
}
