// How many players one machine holds: many SSH sessions at once against a private sshd on
// loopback (the quiz as its forced command, under the guide's drop-in), each answering questions
// with keys at random moments and then waiting at a question. Prints the figures and holds them
// to their bars; the exit status says whether every bar was met.
//
//   lumeks_ssh_bench [--sessions N] [--answers N] [--window SECONDS] [path/to/lumeks]
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty_child.hpp"
#include "quiz_view.hpp"
#include "ssh/private_sshd.hpp"
#include "support/files.hpp"
#include "support/scripted_user.hpp"

namespace lumeks::bench {
namespace {

using namespace std::chrono_literals;

constexpr double KEY_TO_MARK_P99_BAR_MS = 100;
// The whole run may take no longer than this, whatever happens.
constexpr Duration RUN_LIMIT = 10min;

struct Settings {
  int sessions = 200;
  int answers = 20;
  double window = 10;  // seconds of the waiting window
  std::string binary = LUMEKS_BINARY;
};

// One player's run, filled by its own thread.
struct Player {
  std::vector<double> key_to_mark_ms;
  int marks = 0;
  int disturbed = 0;  // screens that showed another player's counts or question
  std::string failure;
  std::string output;  // everything the session showed, for a failure's report
};

std::string counters(int right, int wrong) {
  char text[32];
  std::snprintf(text, sizeof text, "231:%03d:%03d", right, wrong);
  return text;
}

// What the kernel counts for a process: CPU of all its threads (schedstat), proportional and
// resident memory (smaps_rollup).
struct Usage {
  std::int64_t cpu_ns = 0;
  long pss_kib = 0;
  long rss_kib = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string base = "/proc/" + std::to_string(pid);
  // Every thread: the tone player is one of them.
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::istringstream in(testing::read_file(base + "/task/" + entry->d_name + "/schedstat"));
      std::int64_t ns = 0;
      if (in >> ns) u.cpu_ns += ns;
    }
    closedir(tasks);
  }
  std::istringstream rollup(testing::read_file(base + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) u.pss_kib = std::atol(line.c_str() + 4);
    if (line.starts_with("Rss:")) u.rss_kib = std::atol(line.c_str() + 4);
  }
  return u;
}

Usage total(const std::vector<pid_t>& pids) {
  Usage sum;
  for (const pid_t pid : pids) {
    const Usage u = usage_of(pid);
    sum.cpu_ns += u.cpu_ns;
    sum.pss_kib += u.pss_kib;
    sum.rss_kib += u.rss_kib;
  }
  return sum;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // Nearest rank.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

class LoadRun {
 public:
  LoadRun(const Settings& settings, const ssh::PrivateSshd& sshd) : settings_(settings), sshd_(sshd) {}

  void play(int number, Player& player) {
    try {
      session(number, player);
    } catch (const std::exception& error) {
      // What the terminal showed before the failure, where it was no screen of the quiz's.
      player.failure = std::string(error.what()) + "; the session showed last: \"" + player.output.substr(player.output.size() > 160 ? player.output.size() - 160 : 0) + "\"";
      arrive();  // a failed player no longer holds the others up
    }
  }

  // Blocks until every player waits at a question (or has failed); false at the deadline.
  bool await_all_waiting(Moment until) {
    std::unique_lock lock(mutex_);
    return ready_.wait_until(lock, until, [&] { return waiting_ == settings_.sessions; });
  }
  void release() { released_ = true; }

 private:
  void arrive() {
    std::lock_guard lock(mutex_);
    ++waiting_;
    ready_.notify_all();
  }

  void session(int number, Player& player) {
    const QuizView view;
    std::mt19937 random(static_cast<unsigned>(number) * 7919U + 13U);
    std::uniform_int_distribution<int> pause_ms(0, 400);
    PtyChild::Options options;
    options.binary = "/usr/bin/ssh";
    const auto argv = sshd_.client_arguments({"-tt", "-q"});
    options.arguments.assign(argv.begin() + 1, argv.end());
    PtyChild child(options);
    child.set_capture(&player.output);
    const auto& vt = [&]() -> const testing::VtScreen& { return child.screen(); };

    // Connections come in as fast as ssh makes them; the handshakes take a while.
    child.wait_for([&] { return title_complete(vt()); }, 60s, "the title screen");
    child.send(testing::ENTER);
    child.wait_for([&] { return version_shown(vt()); }, 20s, "the version screen");
    child.send(testing::ENTER);
    int index = wait_typed_out(child, view, 1, 0, 20s);
    int right_count = 0, wrong_count = 0;
    for (int question = 1; question <= settings_.answers; ++question) {
      const AnswerCode right = view.right_answer(index);
      const int chosen = question % 2 == 1 ? right : (right == 1 ? 2 : 1);
      child.pump_for(std::chrono::milliseconds(pause_ms(random)));
      const Moment key_at = child.send(std::string(1, static_cast<char>('0' + chosen)));
      const Moment marked = child.wait_for([&] { return view.marked(vt(), chosen, right); }, 10s, "the answer mark");
      player.key_to_mark_ms.push_back(millis_between(key_at, marked));
      ++player.marks;
      (chosen == right ? right_count : wrong_count) += 1;
      index = wait_typed_out(child, view, question + 1, index, 20s);
      // This player's own counts and question, nobody else's.
      if (!shows_at(vt(), 3, 38, counters(right_count, wrong_count)) || view.question(vt()).number != question + 1) {
        ++player.disturbed;
      }
    }
    arrive();
    while (!released_) child.pump_for(50ms);
    child.send(testing::ESC);
    child.wait_for([&] { return prompt_shown(vt()); }, 20s, "the prompt");
    child.send(testing::ESC);
    child.wait_for([&] { return exit_shown(vt()); }, 20s, "the exit screen");
    child.send(testing::ESC);
    child.wait_exit(20s);
  }

  const Settings& settings_;
  const ssh::PrivateSshd& sshd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  int waiting_ = 0;
  std::atomic<bool> released_{false};
};

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lumeks_ssh_bench: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return std::string(argv[++i]);
    };
    if (arg == "--sessions") {
      s.sessions = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--answers") {
      s.answers = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--window") {
      s.window = std::max(1.0, std::atof(value().c_str()));
    } else if (!arg.starts_with("--")) {
      s.binary = arg;
    } else {
      std::fprintf(stderr, "usage: lumeks_ssh_bench [--sessions N] [--answers N] [--window SECONDS] [lumeks]\n");
      std::exit(2);
    }
  }
  return s;
}

int run(const Settings& settings) {
  if (const auto why = ssh::sshd_unavailable()) {
    std::fprintf(stderr, "lumeks_ssh_bench: %s\n", why->c_str());
    return 2;
  }
  // Each session holds two pseudo-terminals and a few sockets.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  // The drop-in's start-up limit is for a class; the bench connects them all at once.
  ssh::PrivateSshd sshd({settings.binary, LUMEKS_SERVING_MD,
                         {"MaxStartups " + std::to_string(settings.sessions + 50)}});
  std::printf("sshd %d on 127.0.0.1:%d; %d sessions of %d answers each\n", sshd.pid(), sshd.port(), settings.sessions,
              settings.answers);
  std::fflush(stdout);

  LoadRun load(settings, sshd);
  std::vector<Player> players(static_cast<std::size_t>(settings.sessions));
  std::vector<std::thread> threads;
  const Moment started = Clock::now();
  for (int i = 0; i < settings.sessions; ++i) {
    threads.emplace_back([&, i] { load.play(i, players[static_cast<std::size_t>(i)]); });
    // Connections in waves, as a class logs in: ten every 50 ms.
    if (i % 10 == 9) std::this_thread::sleep_for(50ms);
  }
  const bool all_waiting = load.await_all_waiting(started + RUN_LIMIT / 2);
  const double answering_s = seconds_between(started, Clock::now());

  // Every session waits at a question now: what each costs while it waits.
  std::this_thread::sleep_for(1s);
  const std::vector<pid_t> quizzes = sshd.quizzes();
  std::vector<pid_t> sshds;
  for (const auto& [pid, name] : sshd.processes()) {
    if (name == "sshd") sshds.push_back(pid);
  }
  const Usage quiz_before = total(quizzes), sshd_before = total(sshds);
  const Moment window_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.window));
  const Usage quiz_after = total(quizzes), sshd_after = total(sshds);
  const double window_ns = std::chrono::duration<double, std::nano>(Clock::now() - window_start).count();
  load.release();
  for (std::thread& t : threads) t.join();
  const double whole_s = seconds_between(started, Clock::now());

  std::vector<double> latencies;
  int marks = 0, disturbed = 0, failed = 0;
  std::string first_failure;
  for (const Player& p : players) {
    latencies.insert(latencies.end(), p.key_to_mark_ms.begin(), p.key_to_mark_ms.end());
    marks += p.marks;
    disturbed += p.disturbed;
    if (!p.failure.empty()) {
      ++failed;
      if (failed <= 3) first_failure += "\n  " + p.failure;
    }
  }
  const double n = static_cast<double>(std::max<std::size_t>(quizzes.size(), 1));
  const double conns = std::max(1.0, static_cast<double>(settings.sessions));
  const double p99 = percentile(latencies, 99);

  std::printf("\n%-44s %d of %d (%zu quizzes running at once while waiting)\n", "sessions that played through",
              settings.sessions - failed, settings.sessions, quizzes.size());
  std::printf("%-44s %d of %d\n", "answers marked", marks, settings.sessions * settings.answers);
  std::printf("%-44s %d\n", "screens showing another session's state", disturbed);
  std::printf("%-44s median %.1f ms, p99 %.1f ms, max %.1f ms\n", "key to mark (ssh, sshd, quiz and back)",
              percentile(latencies, 50), p99, percentile(latencies, 100));
  std::printf("%-44s %.4f %% of one core (all %zu: %.2f %%)\n", "CPU per waiting quiz",
              100.0 * static_cast<double>(quiz_after.cpu_ns - quiz_before.cpu_ns) / window_ns / n, quizzes.size(),
              100.0 * static_cast<double>(quiz_after.cpu_ns - quiz_before.cpu_ns) / window_ns);
  std::printf("%-44s %.4f %% of one core\n", "CPU of sshd per waiting connection",
              100.0 * static_cast<double>(sshd_after.cpu_ns - sshd_before.cpu_ns) / window_ns / conns);
  std::printf("%-44s %.0f kB proportional, %.0f kB resident\n", "memory per waiting quiz",
              static_cast<double>(quiz_after.pss_kib) / n, static_cast<double>(quiz_after.rss_kib) / n);
  std::printf("%-44s %.0f kB proportional (%zu sshd processes)\n", "memory of sshd per connection",
              static_cast<double>(sshd_after.pss_kib) / conns, sshds.size());
  std::printf("%-44s %.1f s to all waiting, %.1f s in all\n", "time", answering_s, whole_s);
  if (std::getenv("LUMEKS_BENCH_DEBUG") != nullptr) std::printf("%s\n", sshd.log().c_str());
  if (!first_failure.empty()) std::printf("failures, the first three:%s\n", first_failure.c_str());

  const bool bars = all_waiting && failed == 0 && marks == settings.sessions * settings.answers && disturbed == 0 &&
                    p99 < KEY_TO_MARK_P99_BAR_MS;
  std::printf("\n%s: every session through, every mark shown, none disturbed, key-to-mark p99 under %.0f ms\n",
              bars ? "PASS" : "FAIL", KEY_TO_MARK_P99_BAR_MS);
  return bars ? 0 : 1;
}

}  // namespace
}  // namespace lumeks::bench

int main(int argc, char** argv) {
  // A client killed under us must not end the bench.
  signal(SIGPIPE, SIG_IGN);
  return lumeks::bench::run(lumeks::bench::parse(argc, argv));
}
