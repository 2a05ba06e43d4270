// How many players one machine holds: the guide's own server (docs/serving.md: its drop-in and
// limits file, the account quiz with /bin/sh and a password, Debian's PAM) on a private sshd on
// loopback, logged into by many ssh clients at once. Two phases, measured apart: the login rush
// (how fast the server lets a class in) and steady play (every session answering questions with
// keys at random moments, then all waiting at a question). Prints the figures and holds them to
// their bars; the exit status says whether every bar was met.
//
//   lumeks_ssh_bench [--sessions N] [--rate N] [--class N] [--answers N] [--window SECONDS]
//                    [--pace fast|class] [--think MIN-MAX] [--server-cores LIST] [--guide serving.md]
//                    [path/to/lumeks]
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "process_usage.hpp"
#include "pty_child.hpp"
#include "quiz_view.hpp"
#include "ssh/private_sshd.hpp"
#include "support/files.hpp"
#include "support/scripted_user.hpp"

namespace lumeks::bench {
namespace {

using namespace std::chrono_literals;

constexpr double KEY_TO_MARK_P99_BAR_MS = 50;
// The whole run may take no longer than this, whatever happens.
constexpr Duration RUN_LIMIT = 20min;
// A player who sees no title this long after starting the client is counted as refused.
constexpr Duration LOGIN_LIMIT = 90s;
// Any other screen that does not come within this (its output still arriving or not).
constexpr Duration STEP_LIMIT = 60s;

// How long a player takes over a question once it is typed out, in seconds, drawn evenly.
struct Think {
  double min = 0, max = 0.4;
  friend bool operator==(const Think&, const Think&) = default;
};
// The stress figure: every key within 0.4 s, as no class plays.
constexpr Think FAST_PACE{0, 0.4};
// A pupil: the question was read while it was typed (a line takes about a second); now the seven
// options, 15-25 words, are read at the 2-3 words a second of a pupil reading silently, and one is
// chosen. One who knows the answer finds it and presses within about 3 s; one who reads all seven
// and weighs two of them takes 10-12 s.
constexpr Think CLASS_PACE{3, 12};

struct Settings {
  int sessions = 200;
  double rate = 50;  // clients started a second in the login rush
  int class_size = 100;  // started within a second, each 3-15 s at the password prompt; 0: none
  int answers = 20;
  double window = 10;  // seconds of the waiting window
  Think think = FAST_PACE;
  std::vector<int> server_cores;  // empty: sshd, quizzes and clients share every core
  std::string binary = LUMEKS_BINARY;
  std::string guide = LUMEKS_SERVING_MD;  // another version of the guide, to compare settings
};

// Each player's machine has an address of its own, as on a school's network: sshd's limits per
// source address then never count two players as one. All of 127.0.0.0/8 is this machine.
std::string source_address(int player) {
  return "127.1." + std::to_string(player / 250) + "." + std::to_string(1 + player % 250);
}

// The output without escape sequences and carriage returns: what a client printed.
std::string plain_text(const std::string& output) {
  std::string text;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\x1b') {
      std::size_t end = i + 1;
      if (end < output.size() && (output[end] == '[' || output[end] == ']')) ++end;
      while (end < output.size() && !((output[end] >= 0x40 && output[end] <= 0x7e) || output[end] == '\x07')) ++end;
      i = end;
      continue;
    }
    if (output[i] != '\r') text += output[i];
  }
  return text;
}

// The last line the client printed before the quiz's screens, or before it ended.
std::string last_line(const std::string& output) {
  std::istringstream in(plain_text(output));
  std::string last;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) last = line;
  }
  return last.size() > 100 ? last.substr(0, 100) : last;
}

enum class Stage { starting, title, playing, waiting, done, failed };

// One player's run, filled by its own thread.
struct Player {
  std::vector<double> key_to_mark_ms;
  int marks = 0;
  int disturbed = 0;  // screens that showed another player's counts or question
  Moment started{}, title_at{};
  std::atomic<Stage> stage{Stage::starting};
  std::string failure;  // the step that failed and the client's last line
  std::string output;   // everything the session showed
};

std::string counters(int right, int wrong) {
  char text[32];
  std::snprintf(text, sizeof text, "231:%03d:%03d", right, wrong);
  return text;
}

// ---- What the server spends

enum class Part { quiz, sshd, shell, other };
constexpr const char* PART_NAMES[] = {"quiz", "sshd", "shell", "other"};

Part part_of(const std::string& name) {
  if (name == "lumeks") return Part::quiz;
  if (name == "sshd") return Part::sshd;
  if (name == "sh" || name == "dash" || name == "bash") return Part::shell;
  return Part::other;
}

struct ProcessUse {
  Part part = Part::other;
  std::int64_t cpu_ns = 0;
  long pss_kib = 0, rss_kib = 0;
};

// Every process below the server's sshd (the listener itself apart), with the CPU of all its
// threads (schedstat) and, when asked, its proportional and resident memory (smaps_rollup).
std::map<pid_t, ProcessUse> server_use(const ssh::PrivateSshd& sshd, bool memory) {
  std::map<pid_t, ProcessUse> out;
  for (const auto& [pid, name] : sshd.processes()) {
    const bench::Usage use = bench::usage_of(pid, memory);
    out[pid] = ProcessUse{part_of(name), use.cpu_ns, use.pss_kib, use.rss_kib};
  }
  return out;
}

struct PartFigures {
  double cpu_ns[4] = {};
  long pss_kib[4] = {}, rss_kib[4] = {};
  int processes[4] = {};
};

// From `before` to `after`: the CPU of the processes alive at the end (a new one from nothing),
// their memory at the end.
PartFigures between(const std::map<pid_t, ProcessUse>& before, const std::map<pid_t, ProcessUse>& after) {
  PartFigures f;
  for (const auto& [pid, u] : after) {
    const auto was = before.find(pid);
    const auto index = static_cast<std::size_t>(u.part);
    f.cpu_ns[index] += static_cast<double>(u.cpu_ns - (was != before.end() ? was->second.cpu_ns : 0));
    f.pss_kib[index] += u.pss_kib;
    f.rss_kib[index] += u.rss_kib;
    ++f.processes[index];
  }
  return f;
}

// Busy time of the given cores (all of /proc/stat's "cpu" line but idle and iowait), in ns.
double busy_ns(const std::vector<int>& cores) {
  std::istringstream in(testing::read_file("/proc/stat"));
  const double tick_ns = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double busy = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream fields(line.substr(3));
    int core = -1;
    fields >> core;
    if (std::find(cores.begin(), cores.end(), core) == cores.end()) continue;
    long long value = 0;
    for (int index = 0; fields >> value; ++index) {
      if (index != 3 && index != 4 && index < 8) busy += static_cast<double>(value) * tick_ns;
    }
  }
  return busy;
}

// ---- The players

class LoadRun {
 public:
  LoadRun(const Settings& settings, const ssh::PrivateSshd& sshd, std::vector<Player>& players)
      : settings_(settings), sshd_(sshd), players_(players) {}

  // A player of the class at the password prompt: logs in after `delay` seconds at the prompt,
  // and leaves with Ctrl+C once at the title.
  void log_in_and_leave(int number, double delay) {
    Player& player = players_[static_cast<std::size_t>(number)];
    try {
      auto child = client(number, player, delay);
      child->wait_for([&] { return title_complete(child->screen()); }, LOGIN_LIMIT, "the title");
      player.title_at = Clock::now();
      player.stage = Stage::title;
      child->send("\x03");
      child->wait_exit(STEP_LIMIT);
      player.stage = Stage::done;
    } catch (const std::exception& error) {
      fail(player, error);
    }
  }

  void play(int number) {
    Player& player = players_[static_cast<std::size_t>(number)];
    try {
      session(number, player);
    } catch (const std::exception& error) {
      fail(player, error);
    }
  }

  // Every player of the rush at the title, or refused.
  void start_play() {
    std::lock_guard lock(mutex_);
    playing_ = true;
    changed_.notify_all();
  }
  // Every player has answered once (or failed): the steady play has begun.
  bool all_answered_once() const {
    return std::all_of(players_.begin(), players_.end(), [](const Player& p) {
      return p.marks > 0 || p.stage == Stage::failed || p.stage == Stage::starting;
    });
  }
  bool one_done_answering() const { return done_answering_ > 0; }
  bool all_waiting() const {
    return std::all_of(players_.begin(), players_.end(), [](const Player& p) {
      return p.stage == Stage::waiting || p.stage == Stage::failed || p.stage == Stage::done;
    });
  }
  void release() { released_ = true; }

 private:
  std::unique_ptr<PtyChild> client(int number, Player& player, double password_delay) {
    PtyChild::Options options;
    options.binary = "/usr/bin/ssh";
    const auto argv = sshd_.client_arguments({"-tt", "-b", source_address(number)});
    options.arguments.assign(argv.begin() + 1, argv.end());
    options.environment = sshd_.client_environment(password_delay);
    options.decode_from_first_escape = true;
    player.started = Clock::now();
    auto child = std::make_unique<PtyChild>(options);
    child->set_capture(&player.output);
    return child;
  }

  void fail(Player& player, const std::exception& error) {
    // The client's own words, where it printed any: why sshd refused, or what went wrong.
    player.failure = "\"" + last_line(player.output) + "\" (" + error.what() + ")";
    player.stage = Stage::failed;
  }

  void session(int number, Player& player) {
    const QuizView view;
    std::mt19937 random(static_cast<unsigned>(number) * 7919U + 13U);
    std::uniform_int_distribution<int> pause_ms(static_cast<int>(settings_.think.min * 1000),
                                                static_cast<int>(settings_.think.max * 1000));
    const auto child_owner = client(number, player, 0);
    PtyChild& child = *child_owner;
    const auto& vt = [&]() -> const testing::VtScreen& { return child.screen(); };

    child.wait_for([&] { return title_complete(vt()); }, LOGIN_LIMIT, "the title screen");
    player.title_at = Clock::now();
    child.send(testing::ENTER);
    child.wait_for([&] { return version_shown(vt()); }, STEP_LIMIT, "the version screen");
    child.send(testing::ENTER);
    int index = wait_typed_out(child, view, 1, 0, STEP_LIMIT);
    player.stage = Stage::title;
    // Everybody in and at the first question (which waits for its answer) before the play
    // begins, so that the play is measured apart from the logins.
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, 50ms, [&] { return playing_; })) break;
      }
      child.pump_for(0ms);
    }
    player.stage = Stage::playing;
    int right_count = 0, wrong_count = 0;
    for (int question = 1; question <= settings_.answers; ++question) {
      const AnswerCode right = view.right_answer(index);
      const int chosen = question % 2 == 1 ? right : (right == 1 ? 2 : 1);
      child.pump_for(std::chrono::milliseconds(pause_ms(random)));
      const Moment key_at = child.send(std::string(1, static_cast<char>('0' + chosen)));
      const Moment marked = child.wait_for([&] { return view.marked(vt(), chosen, right); }, STEP_LIMIT, "the answer mark");
      player.key_to_mark_ms.push_back(millis_between(key_at, marked));
      ++player.marks;
      (chosen == right ? right_count : wrong_count) += 1;
      index = wait_typed_out(child, view, question + 1, index, STEP_LIMIT);
      // This player's own counts and question, nobody else's.
      if (!shows_at(vt(), 3, 38, counters(right_count, wrong_count)) || view.question(vt()).number != question + 1) {
        ++player.disturbed;
      }
    }
    ++done_answering_;
    player.stage = Stage::waiting;
    while (!released_) child.pump_for(50ms);
    child.send(testing::ESC);
    child.wait_for([&] { return prompt_shown(vt()); }, STEP_LIMIT, "the prompt");
    child.send(testing::ESC);
    child.wait_for([&] { return exit_shown(vt()); }, STEP_LIMIT, "the exit screen");
    child.send(testing::ESC);
    child.wait_exit(STEP_LIMIT);
    player.stage = Stage::done;
  }

  const Settings& settings_;
  const ssh::PrivateSshd& sshd_;
  std::vector<Player>& players_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool playing_ = false;
  std::atomic<int> done_answering_{0};
  std::atomic<bool> released_{false};
};

// Waits until `done` holds, looking every 20 ms; false at the deadline.
bool await(const std::function<bool()>& done, Moment until) {
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void print_failures(const std::vector<Player>& players, std::size_t from, std::size_t to) {
  std::map<std::string, int> why;
  for (std::size_t i = from; i < to; ++i) {
    if (!players[i].failure.empty()) ++why[players[i].failure];
  }
  for (const auto& [text, count] : why) std::printf("    %4d x %s\n", count, text.c_str());
}

std::string cores_text(const std::vector<int>& cores) {
  std::string text;
  for (const int core : cores) text += (text.empty() ? "" : ",") + std::to_string(core);
  return text;
}

// ---- The run

Settings parse(int argc, char** argv) {
  Settings s;
  bench::CommandLine line("lumeks_ssh_bench", argc, argv);
  while (line.next()) {
    const std::string& arg = line.arg();
    if (arg == "--sessions") {
      s.sessions = line.whole(1, 5000);
    } else if (arg == "--rate") {
      s.rate = line.number(1.0, 1000.0);
    } else if (arg == "--class") {
      s.class_size = line.whole(0, 1000);
    } else if (arg == "--answers") {
      s.answers = line.whole(1, 200);
    } else if (arg == "--window") {
      s.window = line.number(1.0, 120.0);
    } else if (arg == "--pace") {
      const std::string pace = line.value();
      if (pace != "fast" && pace != "class") line.fail("--pace is fast or class");
      s.think = pace == "fast" ? FAST_PACE : CLASS_PACE;
    } else if (arg == "--think") {
      const std::string range = line.value();
      const std::size_t dash = range.find('-');
      s.think.min = std::clamp(std::atof(range.substr(0, dash).c_str()), 0.0, 60.0);
      s.think.max = dash == std::string::npos ? s.think.min : std::clamp(std::atof(range.substr(dash + 1).c_str()), s.think.min, 60.0);
    } else if (arg == "--server-cores") {
      std::istringstream list(line.value());
      for (std::string core; std::getline(list, core, ',');) s.server_cores.push_back(std::atoi(core.c_str()));
    } else if (arg == "--guide") {
      s.guide = line.value();
    } else if (!arg.starts_with("--")) {
      s.binary = arg;
    } else {
      std::fprintf(stderr,
                   "usage: lumeks_ssh_bench [--sessions N] [--rate N] [--class N] [--answers N] [--window SECONDS]\n"
                   "                        [--pace fast|class] [--think MIN-MAX] [--server-cores LIST]\n"
                   "                        [--guide serving.md] [lumeks]\n");
      std::exit(2);
    }
  }
  // Bounded in time: all answers at the slowest thinking well within the run's limit.
  if (s.answers * (s.think.max + 2) > std::chrono::duration<double>(RUN_LIMIT).count() * 0.75) {
    std::fprintf(stderr, "lumeks_ssh_bench: %d answers of up to %.1f s each do not fit the run's %lld minutes\n", s.answers,
                 s.think.max, static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(RUN_LIMIT).count()));
    std::exit(2);
  }
  return s;
}

int run(const Settings& settings) {
  if (const auto why = ssh::sshd_unavailable()) {
    std::fprintf(stderr, "lumeks_ssh_bench: %s\n", why->c_str());
    return 2;
  }
  if (const auto why = ssh::guide_account_unavailable()) {
    std::fprintf(stderr, "lumeks_ssh_bench: %s\n", why->c_str());
    return 2;
  }
  // Each session holds two pseudo-terminals (the client's and the server's).
  const int ptys_needed = 2 * std::max(settings.sessions, settings.class_size) + 16;
  std::istringstream pty_max(testing::read_file("/proc/sys/kernel/pty/max"));
  int ptys = 0;
  if (pty_max >> ptys && ptys < ptys_needed) {
    std::fprintf(stderr, "lumeks_ssh_bench: %d sessions need %d pseudo-terminals; kernel.pty.max is %d\n",
                 settings.sessions, ptys_needed, ptys);
    return 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  // The clients on the cores the server does not have.
  std::vector<int> client_cores;
  if (!settings.server_cores.empty()) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int core = 0; core < CPU_SETSIZE; ++core) {
      if (CPU_ISSET(core, &mine) &&
          std::find(settings.server_cores.begin(), settings.server_cores.end(), core) == settings.server_cores.end()) {
        CPU_SET(core, &others);
        client_cores.push_back(core);
      }
    }
    if (client_cores.empty() || sched_setaffinity(0, sizeof others, &others) != 0) {
      std::fprintf(stderr, "lumeks_ssh_bench: no cores left for the clients\n");
      return 2;
    }
  }

  ssh::SshdOptions options{settings.binary, settings.guide, {}};
  options.guide_account = true;
  options.cpus = settings.server_cores;
  // As the guide says for more players: the seats raised to the players expected.
  options.seats = std::max({200, settings.sessions, settings.class_size});
  ssh::PrivateSshd sshd(options);
  std::printf("The guide's server (%s): sshd %d on 127.0.0.1:%d, account quiz (/bin/sh, PAM, password)\n",
              settings.guide.c_str(), sshd.pid(), sshd.port());
  if (!settings.server_cores.empty()) {
    std::printf("sshd and all below it on cores %s; the clients on %s\n", cores_text(settings.server_cores).c_str(),
                cores_text(client_cores).c_str());
  }
  std::fflush(stdout);
  const Moment run_until = Clock::now() + RUN_LIMIT;
  bool bars = true;

  // ---- A class at the password prompt
  if (settings.class_size > 0) {
    std::vector<Player> players(static_cast<std::size_t>(settings.class_size));
    LoadRun load(settings, sshd, players);
    std::mt19937 random(4242);
    std::uniform_real_distribution<double> delay(3, 15);
    std::vector<std::thread> threads;
    const Moment started = Clock::now();
    for (int i = 0; i < settings.class_size; ++i) {
      threads.emplace_back([&load, i, d = delay(random)] { load.log_in_and_leave(i, d); });
      // All of them within a second.
      std::this_thread::sleep_until(started + std::chrono::microseconds(1'000'000LL * (i + 1) / settings.class_size));
    }
    const double spread = seconds_between(started, Clock::now());
    for (std::thread& t : threads) t.join();
    int in = 0;
    Moment last{};
    for (const Player& p : players) {
      if (p.title_at != Moment{}) {
        ++in;
        last = std::max(last, p.title_at);
      }
    }
    std::printf("\nA class at the password prompt: %d players started within %.2f s, each 3-15 s at the prompt\n",
                settings.class_size, spread);
    std::printf("  %-42s %d of %d, the last %.1f s after the first started\n", "saw the title", in, settings.class_size,
                in > 0 ? seconds_between(started, last) : 0.0);
    print_failures(players, 0, players.size());
    bars = bars && in == settings.class_size;
    std::fflush(stdout);
  }

  // ---- The login rush
  std::vector<Player> players(static_cast<std::size_t>(settings.sessions));
  LoadRun load(settings, sshd, players);
  std::vector<std::thread> threads;
  const double rush_busy_before = busy_ns(settings.server_cores);
  const Moment started = Clock::now();
  for (int i = 0; i < settings.sessions; ++i) {
    threads.emplace_back([&load, i] { load.play(i); });
    std::this_thread::sleep_until(started + std::chrono::microseconds(static_cast<long long>(1e6 * (i + 1) / settings.rate)));
  }
  const double spread = seconds_between(started, Clock::now());
  await([&] {
    return std::all_of(players.begin(), players.end(), [](const Player& p) { return p.stage != Stage::starting; });
  }, run_until);
  const double rush_busy = busy_ns(settings.server_cores) - rush_busy_before;
  int in = 0;
  Moment last_title = started;
  for (const Player& p : players) {
    if (p.title_at != Moment{}) {
      ++in;
      last_title = std::max(last_title, p.title_at);
    }
  }
  const double rush_s = seconds_between(started, last_title);
  std::printf("\nLogin rush: %d players started over %.1f s (%.0f a second), each from an address of its own\n",
              settings.sessions, spread, settings.rate);
  std::printf("  %-42s %d of %d, the last %.1f s after the first started\n", "saw the title", in, settings.sessions, rush_s);
  std::printf("  %-42s %.1f\n", "logins a second the server took", rush_s > 0 ? in / rush_s : 0.0);
  if (!settings.server_cores.empty() && in > 0) {
    std::printf("  %-42s %.1f ms (cores %s %.0f %% busy)\n", "server CPU per login", rush_busy / 1e6 / in,
                cores_text(settings.server_cores).c_str(),
                100.0 * rush_busy / (rush_s * 1e9 * static_cast<double>(settings.server_cores.size())));
  }
  print_failures(players, 0, players.size());
  std::fflush(stdout);

  // ---- Steady play: every session answering, measured from the moment all have answered once
  // until the first has answered its last.
  load.start_play();
  const Moment play_started = Clock::now();
  await([&] { return load.all_answered_once(); }, run_until);
  const auto play_before = server_use(sshd, false);
  const double play_busy_before = busy_ns(settings.server_cores);
  const Moment play_window_start = Clock::now();
  await([&] { return load.one_done_answering() || load.all_waiting(); }, run_until);
  const auto play_after = server_use(sshd, true);
  const double play_window_ns = std::chrono::duration<double, std::nano>(Clock::now() - play_window_start).count();
  const double play_busy = busy_ns(settings.server_cores) - play_busy_before;
  const bool all_waiting = await([&] { return load.all_waiting(); }, run_until);
  const double play_s = seconds_between(play_started, Clock::now());

  // ---- Every session waits at a question now: what each costs while it waits.
  std::this_thread::sleep_for(1s);
  const auto wait_before = server_use(sshd, false);
  const double wait_busy_before = busy_ns(settings.server_cores);
  const Moment window_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.window));
  const auto wait_after = server_use(sshd, true);
  const double window_ns = std::chrono::duration<double, std::nano>(Clock::now() - window_start).count();
  const double wait_busy = busy_ns(settings.server_cores) - wait_busy_before;
  load.release();
  for (std::thread& t : threads) t.join();
  // Nothing of the sessions left on the server.
  await([&] { return sshd.processes().empty(); }, std::min(run_until, Clock::now() + 10s));
  const std::size_t left_behind = sshd.processes().size();

  std::vector<double> latencies;
  int marks = 0, disturbed = 0, through = 0;
  for (const Player& p : players) {
    latencies.insert(latencies.end(), p.key_to_mark_ms.begin(), p.key_to_mark_ms.end());
    marks += p.marks;
    disturbed += p.disturbed;
    if (p.stage == Stage::done) ++through;
  }
  const PartFigures play = between(play_before, play_after), waiting = between(wait_before, wait_after);
  const double live = std::max(1, play.processes[static_cast<int>(Part::quiz)]);
  const double live_waiting = std::max(1, waiting.processes[static_cast<int>(Part::quiz)]);
  const double p99 = percentile(latencies, 99);

  const char* pace = settings.think == FAST_PACE ? "fast pace" : settings.think == CLASS_PACE ? "class pace" : "own pace";
  std::printf("\nSteady play, %s (each key %.1f-%.1f s after its question is typed out): %.0f sessions answering "
              "at once (%d answers each), %.1f s\n",
              pace, settings.think.min, settings.think.max, live, settings.answers, play_s);
  std::printf("  %-42s %d of %d\n", "sessions that played through", through, settings.sessions);
  std::printf("  %-42s %d of %d\n", "answers marked", marks, in * settings.answers);
  std::printf("  %-42s %d\n", "screens showing another session's state", disturbed);
  std::printf("  %-42s p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", "key to mark (ssh, sshd, quiz and back)",
              percentile(latencies, 50), p99, percentile(latencies, 100));
  const auto cpu_line = [](const char* what, const PartFigures& f, double window, double players) {
    std::printf("  %-42s", what);
    for (int part = 0; part < 4; ++part) {
      if (f.processes[part] == 0 && part != 0) continue;
      std::printf(" %s %.3f %%", PART_NAMES[part], 100.0 * f.cpu_ns[part] / window / players);
    }
    std::printf(" of one core\n");
  };
  cpu_line("CPU per player while answering", play, play_window_ns, live);
  if (!settings.server_cores.empty()) {
    std::printf("  %-42s %.0f %% busy while answering\n", ("cores " + cores_text(settings.server_cores)).c_str(),
                100.0 * play_busy / play_window_ns / static_cast<double>(settings.server_cores.size()));
  }
  std::printf("\nWaiting at a question: %.0f sessions, %.0f s\n", live_waiting, settings.window);
  cpu_line("CPU per player while waiting", waiting, window_ns, live_waiting);
  if (!settings.server_cores.empty()) {
    std::printf("  %-42s %.1f %% busy while waiting\n", ("cores " + cores_text(settings.server_cores)).c_str(),
                100.0 * wait_busy / window_ns / static_cast<double>(settings.server_cores.size()));
  }
  std::printf("  %-42s", "memory per player, proportional (resident)");
  double pss_total = 0;
  for (int part = 0; part < 4; ++part) {
    if (waiting.processes[part] == 0) continue;
    pss_total += static_cast<double>(waiting.pss_kib[part]) / live_waiting;
    std::printf(" %s %.0f kB (%.0f) in %.2f processes;", PART_NAMES[part],
                static_cast<double>(waiting.pss_kib[part]) / live_waiting,
                static_cast<double>(waiting.rss_kib[part]) / live_waiting, waiting.processes[part] / live_waiting);
  }
  std::printf(" in all %.0f kB\n", pss_total);
  std::printf("  %-42s %zu\n", "processes left on the server at the end", left_behind);
  if (std::getenv("LUMEKS_BENCH_DEBUG") != nullptr) std::printf("%s\n", sshd.log().c_str());
  if (through < settings.sessions) {
    std::printf("  sessions that did not play through:\n");
    print_failures(players, 0, players.size());
  }

  bars = bars && all_waiting && through == settings.sessions && marks == settings.sessions * settings.answers &&
         disturbed == 0 && p99 < KEY_TO_MARK_P99_BAR_MS && left_behind == 0;
  std::printf("\n%s: the whole class in, every session through, every mark shown, none disturbed, key-to-mark p99 "
              "under %.0f ms, nothing left behind\n",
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
