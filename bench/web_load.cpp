// A class in web browsers: many headless Chromium pages at once, each through wetty (run as
// docs/serving.md runs it) in front of a private sshd on loopback, each answering questions with
// keys at random moments, then all waiting at a question. Key to mark is timed in the page, from
// the key press to the terminal's drawing of the mark (the DOM renderer, as the guide recommends
// where there is no graphics chip). CPU and memory are counted per player for wetty, its ssh
// clients, sshd and the quizzes apart. Prints the figures and holds them to their bars; the exit
// status says whether every bar was met.
//
//   lumeks_web_bench [--pages N] [--answers N] [--window SECONDS] [--webgl] [path/to/lumeks]
//
// --webgl gives the pages WebGL (in software here), which wetty then draws with.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "end_to_end/quiz_screens.hpp"
#include "process_usage.hpp"
#include "ssh/private_sshd.hpp"
#include "stop_on_signal.hpp"
#include "web/browser_pages.hpp"
#include "web/private_wetty.hpp"

namespace lumeks::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Capture;
using e2e::Check;
using e2e::Palette;

// The comparison is strict: a p99 of exactly 100 ms fails.
constexpr double KEY_TO_MARK_P99_BAR_MS = 100;
// The whole run may take no longer than this, whatever happens.
constexpr auto RUN_LIMIT = 10min;
constexpr Palette PALETTE = Palette::truecolor;

struct Settings {
  int pages = 20;
  int answers = 10;
  double window = 10;  // seconds of the waiting window
  bool webgl = false;
  std::string binary = LUMEKS_BINARY;
};

// Filled by one player's thread and read by run after the join, so it needs no lock. An empty
// failure means the session ran to its end; marks made before a failure still count.
struct Player {
  std::vector<double> key_to_mark_ms;
  int marks = 0;
  std::string failure;
};

// Three digits each, padded with zeros: 3 right and 2 wrong give "231:003:002", the text the
// question screen is checked for.
std::string counters(int right, int wrong) {
  char text[32];
  std::snprintf(text, sizeof text, "231:%03d:%03d", right, wrong);
  return text;
}

// Players meet here between the phases; a failed one counts as arrived.
class Meeting {
 public:
  explicit Meeting(int players) : players_(players) {}
  // Called once per player and meeting, by the session or, if it failed too early, by play. Both
  // kinds of waiter share one condition variable, hence notify_all.
  void arrive() {
    std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  // False means the time ran out with players still missing. The count stays, and a late arrival
  // is still added.
  bool await_all(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] { return arrived_ >= players_; });
  }
  // The flag is never cleared, so a player who comes after the opening walks straight through
  // await_open.
  void open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
  }
  // Has no deadline of its own: run must call open even when await_all timed out, or the waiting
  // threads could never be joined.
  void await_open() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_; });
  }

 private:
  const int players_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool opened_ = false;
};

// Shared by all player threads. It keeps references to the settings, the browser and wetty, which
// must therefore outlive it; run declares them first.
class LoadRun {
 public:
  LoadRun(const Settings& settings, web::BrowserPages& pages, const web::PrivateWetty& wetty)
      : settings_(settings), pages_(pages), wetty_(wetty), at_first_(settings.pages), answered_(settings.pages) {}

  // The body of a player's thread. An exception leaving a std::thread would end the whole program,
  // so it is kept as the player's failure. The phase is passed by reference to tell which arrivals
  // are still owed: both in phase 0, the second in phase 1, none in phase 2.
  void play(int number, Player& player) {
    int phase = 0;
    try {
      session(number, player, phase);
    } catch (const std::exception& error) {
      player.failure = error.what();
      // A failed player no longer holds the others up.
      if (phase == 0) at_first_.arrive();
      if (phase <= 1) answered_.arrive();
    }
  }

  Meeting& at_first() { return at_first_; }
  Meeting& answered() { return answered_; }

 private:
  // Polls the page about every 20 ms until one and the same capture passes all checks; a check
  // passes by returning an empty text. The deadline is looked at after a capture has failed, so at
  // least one is examined even with a short limit. The error carries the last screen for the
  // report.
  Capture await(const std::string& page, std::string_view what, const std::vector<Check>& checks,
                std::chrono::milliseconds deadline) {
    const auto give_up = Clock::now() + deadline;
    for (;;) {
      const Capture screen = pages_.screen(page);
      bool all = true;
      for (const Check& check : checks) all = all && check(screen).empty();
      if (all) return screen;
      if (Clock::now() > give_up) throw std::runtime_error(page + ": no " + std::string(what) + "\n" + screen.dump());
      std::this_thread::sleep_for(20ms);
    }
  }

  // One player from opening the page to the question after the last answer. Each key is sent after
  // the screen before it has been recognised, so none goes to a screen that is not there yet.
  void session(int number, Player& player, int& phase) {
    const std::string page = "p" + std::to_string(number);
    // The seed depends on the page number alone: page 0 gets 13, page 1 gets 7932. The pauses
    // differ between pages but repeat from run to run.
    std::mt19937 random(static_cast<unsigned>(number) * 7919U + 13U);
    std::uniform_int_distribution<int> pause_ms(200, 600);
    pages_.open(page, wetty_.url("/"));
    pages_.grid(page, 25, 80);
    await(page, "title", {e2e::title_screen(PALETTE)}, 60s);
    pages_.keys(page, {"Enter"});
    await(page, "version", {e2e::version_screen(PALETTE)}, 20s);
    pages_.keys(page, {"Enter"});
    e2e::QuestionShown question =
        e2e::question_on(await(page, "question 1", e2e::question_screen(PALETTE, 1, "231:000:000", true), 20s));
    // Raised before arriving, so that a failure from here on does not arrive at the first meeting
    // twice.
    phase = 1;
    at_first_.arrive();
    // Holds the player until run has taken its first snapshot, which keeps the start-up costs out
    // of the answering figures.
    at_first_.await_open();

    int right_count = 0, wrong_count = 0;
    for (int n = 1; n <= settings_.answers; ++n) {
      // Odd questions are answered right and even ones wrong, so both mark colours are timed: ten
      // answers end at five and five.
      const AnswerCode chosen = n % 2 == 1 ? question.right : e2e::wrong_answer(question.right);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      const Rgb mark = e2e::pc_colour(chosen == question.right ? color::light_green : color::light_red).rgb;
      const auto took = pages_.mark(page, std::to_string(chosen), 13 + chosen, 5, mark);
      // A count of 45000 is stored as 45.0 ms.
      player.key_to_mark_ms.push_back(static_cast<double>(took.count()) / 1000.0);
      ++player.marks;
      (chosen == question.right ? right_count : wrong_count) += 1;
      // Confirms that the answer was counted and fetches the right answer for the next round.
      // After the last of ten answers this is question 11, which stays unanswered: the state the
      // waiting window measures.
      question = e2e::question_on(await(page, "the next question",
                                        e2e::question_screen(PALETTE, n + 1, counters(right_count, wrong_count), true,
                                                             question.name),
                                        20s));
    }
    phase = 2;
    answered_.arrive();
  }

  const Settings& settings_;
  web::BrowserPages& pages_;
  const web::PrivateWetty& wetty_;
  Meeting at_first_;
  Meeting answered_;
};

// A later option overrides an earlier one, and so does a later path. An argument starting with
// "--" that matches no option prints the usage and exits with 2.
Settings parse(int argc, char** argv) {
  Settings s;
  bench::CommandLine line("lumeks_web_bench", argc, argv);
  while (line.next()) {
    const std::string& arg = line.arg();
    if (arg == "--pages") {
      s.pages = line.whole(1, 200);
    } else if (arg == "--answers") {
      s.answers = line.whole(1, 100);
    } else if (arg == "--window") {
      s.window = line.number(1.0, 120.0);
    } else if (arg == "--webgl") {
      s.webgl = true;
    } else if (!arg.starts_with("--")) {
      s.binary = arg;
    } else {
      std::fprintf(stderr, "usage: lumeks_web_bench [--pages N] [--answers N] [--window SECONDS] [--webgl] [lumeks]\n");
      std::exit(2);
    }
  }
  return s;
}

// The processes of each part, as they are now.
struct Parts {
  std::vector<pid_t> wetty, ssh, sshd, quiz, browser;
};

// Sorts processes by name into the parts, ignoring other names below wetty and sshd. The lists are
// fixed at the moment of the call, so it has to run while the sessions are up; processes started
// later are not counted.
Parts parts_of(const ssh::PrivateSshd& sshd, const web::PrivateWetty& wetty, const web::BrowserPages& pages) {
  Parts parts;
  parts.wetty.push_back(wetty.pid());
  for (const auto& [pid, name] : wetty.processes()) {
    if (name == "ssh") parts.ssh.push_back(pid);
  }
  for (const auto& [pid, name] : sshd.processes()) {
    if (name == "sshd") parts.sshd.push_back(pid);
    if (name == "lumeks") parts.quiz.push_back(pid);
  }
  parts.browser.push_back(pages.pid());
  for (const auto& [pid, name] : ssh::processes_below(pages.pid())) parts.browser.push_back(pid);
  return parts;
}

struct Snapshot {
  Usage wetty, ssh, sshd, quiz, browser;
  Clock::time_point at;
};

// Braced values are evaluated from left to right, so the clock is read after the totals, in the
// same order in each snapshot.
Snapshot snapshot(const Parts& parts) {
  return {total(parts.wetty), total(parts.ssh), total(parts.sshd), total(parts.quiz), total(parts.browser), Clock::now()};
}

// CPU time over elapsed time, divided among the players: 1 s of CPU over a 10 s window with 20
// players prints 0.500 %.
void print_costs(const char* phase, const Snapshot& from, const Snapshot& to, int players) {
  const double ns = std::chrono::duration<double, std::nano>(to.at - from.at).count();
  const auto share = [&](const Usage& a, const Usage& b) {
    return 100.0 * static_cast<double>(b.cpu_ns - a.cpu_ns) / ns / players;
  };
  std::printf("%-44s wetty %.3f %%, ssh %.3f %%, sshd %.3f %%, quiz %.3f %% (browser %.2f %%)\n", phase,
              share(from.wetty, to.wetty), share(from.ssh, to.ssh), share(from.sshd, to.sshd), share(from.quiz, to.quiz),
              share(from.browser, to.browser));
}

int run(const Settings& settings) {
  if (const auto why = ssh::sshd_unavailable()) {
    std::fprintf(stderr, "lumeks_web_bench: %s\n", why->c_str());
    return 2;
  }
  if (const auto why = web::wetty_unavailable(LUMEKS_WEB_DIR, LUMEKS_SERVING_MD)) {
    std::fprintf(stderr, "lumeks_web_bench: %s\n", why->c_str());
    return 2;
  }
  // Raises the soft limit on open files to the hard one. It comes before the servers and the
  // browser start, because child processes inherit the limit.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  // The guide's drop-ins, with a start-up limit for the bench's pages that all come at once.
  ssh::PrivateSshd sshd(ssh::SshdOptions{.binary = settings.binary,
                                         .serving_md = LUMEKS_SERVING_MD,
                                         .last_lines = {"MaxStartups " + std::to_string(settings.pages + 50)},
                                         .more_drop_ins = {std::string(web::WEB_DROP_IN)},
                                         .key_for_every_account = false});
  // Each server is registered as soon as it is up, in starting order; a signal thus stops the
  // browser first, then wetty, then sshd.
  stop_on_signal(sshd.pid());
  web::PrivateWetty wetty(sshd, LUMEKS_SERVING_MD, LUMEKS_WEB_DIR);
  stop_on_signal(wetty.pid());
  web::BrowserPages pages(LUMEKS_WEB_DIR, settings.webgl);
  stop_on_signal(pages.pid());
  std::printf("sshd %d on 127.0.0.1:%d, wetty %d on 127.0.0.1:%d; %d headless Chromium pages of %d answers each, %s\n",
              sshd.pid(), sshd.port(), wetty.pid(), wetty.port(), settings.pages, settings.answers,
              settings.webgl ? "WebGL renderer" : "DOM renderer");
  // Output to a pipe or file is buffered, and the PIDs and ports should be visible while the run
  // goes on.
  std::fflush(stdout);

  LoadRun load(settings, pages, wetty);
  // Sized in full before the first thread starts: the threads hold references to its elements,
  // which growing would invalidate.
  std::vector<Player> players(static_cast<std::size_t>(settings.pages));
  std::vector<std::thread> threads;
  const auto started = Clock::now();
  for (int i = 0; i < settings.pages; ++i) {
    threads.emplace_back([&, i] { load.play(i, players[static_cast<std::size_t>(i)]); });
  }
  // Both deadlines count from the same start. The limit is in whole minutes, so the division drops
  // the rest: 3 minutes here and 6 for the answers.
  const bool all_at_first = load.at_first().await_all(started + RUN_LIMIT / 3);
  const double opening_s = std::chrono::duration<double>(Clock::now() - started).count();
  const Parts parts = parts_of(sshd, wetty, pages);
  const Snapshot before_answers = snapshot(parts);
  // Opened even when some players are missing, since those who arrived would otherwise wait for
  // ever.
  load.at_first().open();
  const bool all_answered = load.answered().await_all(started + RUN_LIMIT * 2 / 3);
  // Ends the answering phase and begins the waiting one, so the two intervals share this snapshot
  // and leave no gap.
  const Snapshot after_answers = snapshot(parts);
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.window));
  const Snapshot after_waiting = snapshot(parts);
  for (std::thread& t : threads) t.join();

  std::vector<double> latencies;
  int marks = 0, failed = 0;
  std::string first_failure;
  for (const Player& p : players) {
    latencies.insert(latencies.end(), p.key_to_mark_ms.begin(), p.key_to_mark_ms.end());
    marks += p.marks;
    // The count goes up for each failed player, while the text is kept for three: five failures
    // give failed = 5 and three messages.
    if (!p.failure.empty() && ++failed <= 3) first_failure += "\n  " + p.failure;
  }
  const double p99 = percentile(latencies, 99);
  const int n = std::max(1, settings.pages);
  std::printf("\n%-44s %d of %d (%zu quizzes, %zu ssh clients, %zu sshd processes)\n", "pages that played through",
              settings.pages - failed, settings.pages, parts.quiz.size(), parts.ssh.size(), parts.sshd.size());
  std::printf("%-44s %d of %d\n", "answers marked", marks, settings.pages * settings.answers);
  std::printf("%-44s median %.1f ms, p99 %.1f ms, max %.1f ms\n", "key to mark, drawn in the page",
              percentile(latencies, 50), p99, percentile(latencies, 100));
  print_costs("CPU per player while answering, of one core", before_answers, after_answers, n);
  print_costs("CPU per player while waiting, of one core", after_answers, after_waiting, n);
  // Proportional memory splits a shared page among the processes using it, so many alike processes
  // can be added up without counting it repeatedly. The resident figure for wetty below counts
  // such pages in full.
  const auto kib = [&](const Usage& u) { return static_cast<double>(u.pss_kib) / n; };
  std::printf("%-44s wetty %.0f kB, ssh %.0f kB, sshd %.0f kB, quiz %.0f kB (browser %.0f kB)\n",
              "memory per player, proportional", kib(after_waiting.wetty), kib(after_waiting.ssh),
              kib(after_waiting.sshd), kib(after_waiting.quiz), kib(after_waiting.browser));
  std::printf("%-44s %.0f kB resident in all\n", "wetty itself", static_cast<double>(after_waiting.wetty.rss_kib));
  std::printf("%-44s %.1f s to all at question 1, %.1f s in all\n", "time", opening_s,
              std::chrono::duration<double>(Clock::now() - started).count());
  if (!first_failure.empty()) std::printf("failures, the first three:%s\n", first_failure.c_str());

  // A missed meeting fails the run even if the late players finished afterwards. With the defaults
  // 200 marks are needed, 20 pages of 10 answers.
  const bool bars = all_at_first && all_answered && failed == 0 && marks == settings.pages * settings.answers &&
                    p99 < KEY_TO_MARK_P99_BAR_MS;
  std::printf("\n%s: every page through, every mark drawn, key-to-mark p99 under %.0f ms\n", bars ? "PASS" : "FAIL",
              KEY_TO_MARK_P99_BAR_MS);
  return bars ? 0 : 1;
}

}  // namespace
}  // namespace lumeks::bench

int main(int argc, char** argv) {
  // Ctrl+C or a kill must not leave sshd, wetty or the browser running.
  signal(SIGPIPE, SIG_IGN);
  lumeks::bench::stop_on_signal_install();
  try {
    const int status = lumeks::bench::run(lumeks::bench::parse(argc, argv));
    // The objects in run are destroyed by now, and the system may give their PIDs to other
    // processes, which a late signal must not stop.
    lumeks::bench::forget_on_signal();
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lumeks_web_bench: %s\n", error.what());
    return 1;
  }
}
