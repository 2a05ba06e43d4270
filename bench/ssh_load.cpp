// How many players one machine holds: the guide's own server (docs/serving.md: its drop-in and
// limits file, the account quiz with /bin/sh and a password, Debian's PAM) on a private sshd on
// loopback, logged into by many ssh clients at once. Two phases, measured apart: the login rush
// (how fast the server lets a class in) and steady play (every session answering questions with
// keys at random moments, then all waiting at a question). Prints the figures and holds them to
// their bars; the exit status says whether every bar was met.
//
// With --servers N, N such servers (each its share of --server-cores, two cores each by default)
// behind the guide's HAProxy (on --balancer-cores), the clients coming in through it. --record
// adds the run's key-to-mark figures to a file, and --picture draws p99 against players from it
// (--draw: only that, no run).
//
//   lumeks_ssh_bench [--sessions N] [--rate N] [--class N] [--answers N] [--window SECONDS]
//                    [--pace fast|class] [--think MIN-MAX] [--server-cores LIST] [--servers N]
//                    [--balancer-cores LIST] [--record FILE] [--picture PNG] [--draw] [--guide serving.md]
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
#include "stop_on_signal.hpp"
#include "ssh/private_haproxy.hpp"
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
  // More than one: each server its own share of server_cores, all behind the guide's balancer
  // on balancer_cores.
  int servers = 1;
  std::vector<int> balancer_cores;
  std::string record;   // a file each run adds its key-to-mark figures to
  std::string picture;  // the picture of p99 against players drawn from that file
  bool draw_only = false;  // no run: only the picture, from the record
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
  // For each key, how long after the wall clock's second it was sent: the quizzes' clocks all
  // turn within the tick after it, and a key sent while they do waits for them.
  std::vector<double> key_in_second_ms;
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
std::map<pid_t, ProcessUse> server_use(const std::vector<std::pair<pid_t, std::string>>& processes, bool memory) {
  std::map<pid_t, ProcessUse> out;
  for (const auto& [pid, name] : processes) {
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

// The way in that every client takes: its ssh configuration (to the one server, or to the
// balancer in front of several) and what its environment needs (the password program).
struct Door {
  std::string ssh_config;
  std::vector<std::string> environment;
};

class LoadRun {
 public:
  LoadRun(const Settings& settings, const Door& door, std::vector<Player>& players)
      : settings_(settings), door_(door), players_(players) {}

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
    options.arguments = {"-F", door_.ssh_config, "-tt", "-b", source_address(number), ssh::PrivateSshd::host_alias()};
    options.environment = door_.environment;
    char delay[32];
    std::snprintf(delay, sizeof delay, "LUMEKS_PASSWORD_DELAY=%.3f", password_delay);
    options.environment.emplace_back(delay);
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
      const auto wall_at = std::chrono::system_clock::now().time_since_epoch();
      const Moment key_at = child.send(std::string(1, static_cast<char>('0' + chosen)));
      player.key_in_second_ms.push_back(
          std::chrono::duration<double, std::milli>(wall_at - std::chrono::floor<std::chrono::seconds>(wall_at)).count());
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
  const Door& door_;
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

// ---- The machine

// Each session holds two pseudo-terminals (the client's and the server's). Where the kernel's
// budget is too small for the run, root raises it for the run and puts it back at the end.
class PtyBudget {
 public:
  explicit PtyBudget(int needed) {
    std::istringstream in(testing::read_file(PTY_MAX));
    if (!(in >> before_) || before_ >= needed) return;
    if (geteuid() != 0) {
      throw std::runtime_error(std::to_string(needed) + " pseudo-terminals needed; kernel.pty.max is " + std::to_string(before_));
    }
    write(needed);
    raised_ = true;
    undo_on_signal([before = before_] { write(before); });
    std::printf("kernel.pty.max raised from %d to %d for the run\n", before_, needed);
  }
  ~PtyBudget() {
    if (raised_) write(before_);
  }
  PtyBudget(const PtyBudget&) = delete;
  PtyBudget& operator=(const PtyBudget&) = delete;

 private:
  static constexpr char PTY_MAX[] = "/proc/sys/kernel/pty/max";
  static void write(int value) { testing::write_file(PTY_MAX, std::to_string(value) + "\n"); }
  int before_ = 0;
  bool raised_ = false;
};

// The clients on the cores that neither the servers nor the balancer have; the cores they got.
std::vector<int> place_clients(const Settings& settings) {
  std::vector<int> taken = settings.server_cores;
  taken.insert(taken.end(), settings.balancer_cores.begin(), settings.balancer_cores.end());
  if (taken.empty()) return {};
  cpu_set_t mine, others;
  CPU_ZERO(&mine);
  CPU_ZERO(&others);
  sched_getaffinity(0, sizeof mine, &mine);
  std::vector<int> client_cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &mine) && std::find(taken.begin(), taken.end(), core) == taken.end()) {
      CPU_SET(core, &others);
      client_cores.push_back(core);
    }
  }
  if (client_cores.empty() || sched_setaffinity(0, sizeof others, &others) != 0) {
    throw std::runtime_error("no cores left for the clients");
  }
  return client_cores;
}

// ---- The servers

constexpr char BALANCED_DROP_IN[] = "/etc/ssh/sshd_config.d/lumeks_balanced.conf";

// The guide's server, or several of them behind its balancer: the same host key and password on
// each, each on its own share of the server cores.
struct Servers {
  std::vector<std::unique_ptr<ssh::PrivateSshd>> sshds;
  std::unique_ptr<ssh::PrivateHaproxy> balancer;
  std::string front_config;  // the clients' ssh configuration to the balancer
  Door door;

  std::vector<std::pair<pid_t, std::string>> processes() const {
    std::vector<std::pair<pid_t, std::string>> all;
    for (const auto& sshd : sshds) {
      const auto below = sshd->processes();
      all.insert(all.end(), below.begin(), below.end());
    }
    return all;
  }
  std::vector<std::size_t> quizzes_each() const {
    std::vector<std::size_t> counts;
    for (const auto& sshd : sshds) counts.push_back(sshd->quizzes().size());
    return counts;
  }
  // The balancer's CPU and memory (its master and workers), nothing without one.
  bench::Usage balancer_use() const {
    if (!balancer) return {};
    std::vector<pid_t> pids = balancer->workers();
    pids.push_back(balancer->master());
    return bench::total(pids);
  }
  ~Servers() {
    if (!front_config.empty()) std::remove(front_config.c_str());
  }
};

std::vector<int> cores_of_server(const Settings& settings, int server) {
  if (settings.server_cores.empty()) return {};
  const std::size_t share = settings.server_cores.size() / static_cast<std::size_t>(settings.servers);
  const auto from = settings.server_cores.begin() + static_cast<std::ptrdiff_t>(share * static_cast<std::size_t>(server));
  return {from, from + static_cast<std::ptrdiff_t>(share)};
}

std::string new_password() {
  std::random_device seed;
  std::string password;
  for (int i = 0; i < 16; ++i) password += "abcdefghijklmnopqrstuvwxyz0123456789"[seed() % 36];
  return password;
}

std::unique_ptr<Servers> start_servers(const Settings& settings) {
  auto servers = std::make_unique<Servers>();
  const std::string password = new_password();
  for (int k = 0; k < settings.servers; ++k) {
    ssh::SshdOptions options{settings.binary, settings.guide, {}};
    options.guide_account = true;
    options.cpus = cores_of_server(settings, k);
    // As the guide says for more players: the seats raised to the players expected.
    options.seats = std::max({200, settings.sessions, settings.class_size});
    options.password = password;
    if (k > 0) options.host_key = servers->sshds.front()->path("host_key");
    if (settings.servers > 1) options.more_drop_ins = {BALANCED_DROP_IN};
    servers->sshds.push_back(std::make_unique<ssh::PrivateSshd>(options));
    stop_on_signal(servers->sshds.back()->pid());
  }
  const ssh::PrivateSshd& first = *servers->sshds.front();
  for (const std::string& entry : first.client_environment()) {
    if (!entry.starts_with("LUMEKS_PASSWORD_DELAY=")) servers->door.environment.push_back(entry);
  }
  servers->door.ssh_config = first.path("ssh_config");
  if (settings.servers == 1) return servers;
  ssh::HaproxyOptions balancer;
  balancer.serving_md = settings.guide;
  balancer.ssh_front = {"127.0.0.1", ssh::free_port()};
  balancer.https_front = {"127.0.0.1", ssh::free_port()};
  for (const auto& sshd : servers->sshds) {
    balancer.ssh_servers.push_back({"127.0.0.1", sshd->port()});
    // No nginx here: the browser side's servers answer nothing, and are taken out.
    balancer.https_servers.push_back({"127.0.0.1", ssh::free_port()});
  }
  balancer.cpus = settings.balancer_cores;
  servers->balancer = std::make_unique<ssh::PrivateHaproxy>(balancer);
  stop_on_signal(servers->balancer->master());
  servers->front_config = first.path("front_config");
  testing::write_file(servers->front_config,
                      first.client_config(balancer.ssh_front.address, balancer.ssh_front.port, first.path("known_hosts")));
  servers->door.ssh_config = servers->front_config;
  return servers;
}

void print_servers(const Settings& settings, const Servers& servers, const std::vector<int>& client_cores) {
  for (int k = 0; k < settings.servers; ++k) {
    const ssh::PrivateSshd& sshd = *servers.sshds[static_cast<std::size_t>(k)];
    std::printf("The guide's server (%s): sshd %d on 127.0.0.1:%d, account quiz (/bin/sh, PAM, password)", settings.guide.c_str(),
                sshd.pid(), sshd.port());
    if (!settings.server_cores.empty()) std::printf(", cores %s", cores_text(cores_of_server(settings, k)).c_str());
    std::printf("\n");
  }
  if (servers.balancer) {
    std::printf("The guide's balancer: HAProxy %d in front of them (%s)%s%s\n", servers.balancer->master(),
                servers.balancer->config_file().c_str(), settings.balancer_cores.empty() ? "" : ", cores ",
                cores_text(settings.balancer_cores).c_str());
  }
  if (!client_cores.empty()) std::printf("The clients on cores %s\n", cores_text(client_cores).c_str());
  std::fflush(stdout);
}

// ---- The phases

// A class at the password prompt: all started within a second, each 3-15 s at the prompt. True
// when every one of them got in.
bool class_at_the_prompt(const Settings& settings, const Door& door) {
  std::vector<Player> players(static_cast<std::size_t>(settings.class_size));
  LoadRun load(settings, door, players);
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
  std::fflush(stdout);
  return in == settings.class_size;
}

// The whole play, start to end, with what was counted in its windows.
struct Measured {
  int in = 0;  // players who saw the title in the rush
  double rush_s = 0, rush_busy_ns = 0;
  PartFigures play, waiting;
  double play_window_ns = 0, play_busy_ns = 0, play_s = 0;
  double wait_window_ns = 0, wait_busy_ns = 0;
  double balancer_play_ns = 0, balancer_wait_ns = 0, balancer_play_busy_ns = 0;
  long balancer_pss_kib = 0;
  std::vector<std::size_t> per_server;
  bool all_waiting = false;
  std::size_t left_behind = 0;
};

// The login rush: every player's thread started at the rate, each from an address of its own;
// waits until each of them is at the title or refused.
void login_rush(const Settings& settings, const Servers& servers, LoadRun& load, std::vector<Player>& players,
                std::vector<std::thread>& threads, Measured& m, Moment run_until) {
  const double busy_before = busy_ns(settings.server_cores);
  const Moment started = Clock::now();
  for (int i = 0; i < settings.sessions; ++i) {
    threads.emplace_back([&load, i] { load.play(i); });
    std::this_thread::sleep_until(started + std::chrono::microseconds(static_cast<long long>(1e6 * (i + 1) / settings.rate)));
  }
  const double spread = seconds_between(started, Clock::now());
  await([&] {
    return std::all_of(players.begin(), players.end(), [](const Player& p) { return p.stage != Stage::starting; });
  }, run_until);
  m.rush_busy_ns = busy_ns(settings.server_cores) - busy_before;
  Moment last_title = started;
  for (const Player& p : players) {
    if (p.title_at != Moment{}) {
      ++m.in;
      last_title = std::max(last_title, p.title_at);
    }
  }
  m.rush_s = seconds_between(started, last_title);
  m.per_server = servers.quizzes_each();
  std::printf("\nLogin rush: %d players started over %.1f s (%.0f a second), each from an address of its own\n",
              settings.sessions, spread, settings.rate);
}

// Steady play: every session answering, measured from the moment all have answered once until
// the first has answered its last.
void steady_play(const Settings& settings, const Servers& servers, LoadRun& load, Measured& m, Moment run_until) {
  load.start_play();
  const Moment play_started = Clock::now();
  await([&] { return load.all_answered_once(); }, run_until);
  const auto before = server_use(servers.processes(), false);
  const double busy_before = busy_ns(settings.server_cores);
  const double balancer_before = static_cast<double>(servers.balancer_use().cpu_ns);
  const double balancer_busy_before = busy_ns(settings.balancer_cores);
  const Moment window_start = Clock::now();
  await([&] { return load.one_done_answering() || load.all_waiting(); }, run_until);
  m.play = between(before, server_use(servers.processes(), true));
  m.play_window_ns = std::chrono::duration<double, std::nano>(Clock::now() - window_start).count();
  m.play_busy_ns = busy_ns(settings.server_cores) - busy_before;
  m.balancer_play_ns = static_cast<double>(servers.balancer_use().cpu_ns) - balancer_before;
  m.balancer_play_busy_ns = busy_ns(settings.balancer_cores) - balancer_busy_before;
  m.all_waiting = await([&] { return load.all_waiting(); }, run_until);
  m.play_s = seconds_between(play_started, Clock::now());
}

// Every session waits at a question now: what each costs while it waits.
void waiting_window(const Settings& settings, const Servers& servers, Measured& m) {
  std::this_thread::sleep_for(1s);
  const auto before = server_use(servers.processes(), false);
  const double busy_before = busy_ns(settings.server_cores);
  const double balancer_before = static_cast<double>(servers.balancer_use().cpu_ns);
  const Moment window_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.window));
  m.waiting = between(before, server_use(servers.processes(), true));
  m.wait_window_ns = std::chrono::duration<double, std::nano>(Clock::now() - window_start).count();
  m.wait_busy_ns = busy_ns(settings.server_cores) - busy_before;
  const bench::Usage balancer = servers.balancer_use();
  m.balancer_wait_ns = static_cast<double>(balancer.cpu_ns) - balancer_before;
  m.balancer_pss_kib = balancer.pss_kib;
}

// ---- The report

const char* pace_name(const Think& think) {
  return think == FAST_PACE ? "fast" : think == CLASS_PACE ? "class" : "own";
}

void print_rush(const Settings& settings, const Measured& m, const std::vector<Player>& players) {
  std::printf("  %-42s %d of %d, the last %.1f s after the first started\n", "saw the title", m.in, settings.sessions, m.rush_s);
  std::printf("  %-42s %.1f\n", "logins a second the servers took", m.rush_s > 0 ? m.in / m.rush_s : 0.0);
  if (!settings.server_cores.empty() && m.in > 0) {
    std::printf("  %-42s %.1f ms (cores %s %.0f %% busy)\n", "server CPU per login", m.rush_busy_ns / 1e6 / m.in,
                cores_text(settings.server_cores).c_str(),
                100.0 * m.rush_busy_ns / (m.rush_s * 1e9 * static_cast<double>(settings.server_cores.size())));
  }
  if (m.per_server.size() > 1) {
    std::printf("  %-42s", "players on each server");
    for (const std::size_t count : m.per_server) std::printf(" %zu", count);
    std::printf("\n");
  }
  print_failures(players, 0, players.size());
  std::fflush(stdout);
}

void print_cpu_line(const char* what, const PartFigures& f, double window, double players) {
  std::printf("  %-42s", what);
  for (int part = 0; part < 4; ++part) {
    if (f.processes[part] == 0 && part != 0) continue;
    std::printf(" %s %.3f %%", PART_NAMES[part], 100.0 * f.cpu_ns[part] / window / players);
  }
  std::printf(" of one core\n");
}

void print_cores_busy(const Settings& settings, const char* what, double busy, double window) {
  if (settings.server_cores.empty()) return;
  std::printf("  %-42s %.1f %% busy %s\n", ("cores " + cores_text(settings.server_cores)).c_str(),
              100.0 * busy / window / static_cast<double>(settings.server_cores.size()), what);
}

void print_memory(const PartFigures& waiting, double live) {
  std::printf("  %-42s", "memory per player, proportional (resident)");
  double pss_total = 0;
  for (int part = 0; part < 4; ++part) {
    if (waiting.processes[part] == 0) continue;
    pss_total += static_cast<double>(waiting.pss_kib[part]) / live;
    std::printf(" %s %.0f kB (%.0f) in %.2f processes;", PART_NAMES[part], static_cast<double>(waiting.pss_kib[part]) / live,
                static_cast<double>(waiting.rss_kib[part]) / live, waiting.processes[part] / live);
  }
  std::printf(" in all %.0f kB\n", pss_total);
}

void print_balancer(const Settings& settings, const Measured& m, double live, double live_waiting) {
  std::printf("  %-42s %.4f %% of one core while answering, %.4f %% while waiting; %.0f kB\n", "the balancer per player",
              100.0 * m.balancer_play_ns / m.play_window_ns / live, 100.0 * m.balancer_wait_ns / m.wait_window_ns / live_waiting,
              static_cast<double>(m.balancer_pss_kib) / live_waiting);
  if (!settings.balancer_cores.empty()) {
    std::printf("  %-42s %.1f %% busy while answering\n", ("balancer's cores " + cores_text(settings.balancer_cores)).c_str(),
                100.0 * m.balancer_play_busy_ns / m.play_window_ns / static_cast<double>(settings.balancer_cores.size()));
  }
}

struct Outcome {
  int through = 0, marks = 0, disturbed = 0;
  std::vector<double> latencies;
  // The keys over the bar, and those of them sent in the first SLOW_KEY_WINDOW_MS of a second.
  int slow = 0, slow_early = 0;
};

constexpr double SLOW_KEY_WINDOW_MS = 100;

Outcome outcome_of(const std::vector<Player>& players) {
  Outcome o;
  for (const Player& p : players) {
    o.latencies.insert(o.latencies.end(), p.key_to_mark_ms.begin(), p.key_to_mark_ms.end());
    for (std::size_t i = 0; i < p.key_to_mark_ms.size(); ++i) {
      if (p.key_to_mark_ms[i] < KEY_TO_MARK_P99_BAR_MS) continue;
      ++o.slow;
      if (p.key_in_second_ms[i] < SLOW_KEY_WINDOW_MS) ++o.slow_early;
    }
    o.marks += p.marks;
    o.disturbed += p.disturbed;
    if (p.stage == Stage::done) ++o.through;
  }
  return o;
}

void print_play(const Settings& settings, const Measured& m, const Outcome& o, const std::vector<Player>& players) {
  const double live = std::max(1, m.play.processes[static_cast<int>(Part::quiz)]);
  const double live_waiting = std::max(1, m.waiting.processes[static_cast<int>(Part::quiz)]);
  std::printf("\nSteady play, %s pace (each key %.1f-%.1f s after its question is typed out): %.0f sessions answering "
              "at once (%d answers each), %.1f s\n",
              pace_name(settings.think), settings.think.min, settings.think.max, live, settings.answers, m.play_s);
  std::printf("  %-42s %d of %d\n", "sessions that played through", o.through, settings.sessions);
  std::printf("  %-42s %d of %d\n", "answers marked", o.marks, m.in * settings.answers);
  std::printf("  %-42s %d\n", "screens showing another session's state", o.disturbed);
  std::printf("  %-42s p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", "key to mark (ssh, sshd, quiz and back)",
              percentile(o.latencies, 50), percentile(o.latencies, 99), percentile(o.latencies, 100));
  std::printf("  %-42s %d (%.2f %%), %d of them sent in the first %.0f ms of a wall-clock second\n",
              ("keys marked after " + std::to_string(static_cast<int>(KEY_TO_MARK_P99_BAR_MS)) + " ms or more").c_str(), o.slow,
              100.0 * o.slow / static_cast<double>(std::max<std::size_t>(1, o.latencies.size())), o.slow_early, SLOW_KEY_WINDOW_MS);
  print_cpu_line("CPU per player while answering", m.play, m.play_window_ns, live);
  print_cores_busy(settings, "while answering", m.play_busy_ns, m.play_window_ns);
  std::printf("\nWaiting at a question: %.0f sessions, %.0f s\n", live_waiting, settings.window);
  print_cpu_line("CPU per player while waiting", m.waiting, m.wait_window_ns, live_waiting);
  print_cores_busy(settings, "while waiting", m.wait_busy_ns, m.wait_window_ns);
  print_memory(m.waiting, live_waiting);
  if (settings.servers > 1) print_balancer(settings, m, live, live_waiting);
  std::printf("  %-42s %zu\n", "processes left on the servers at the end", m.left_behind);
  if (o.through < settings.sessions) {
    std::printf("  sessions that did not play through:\n");
    print_failures(players, 0, players.size());
  }
}

// The run's line in the record: "servers pace players p50 p99 max".
void record_run(const Settings& settings, const Outcome& o) {
  if (settings.record.empty()) return;
  char line[160];
  std::snprintf(line, sizeof line, "%d %s %d %.2f %.2f %.2f\n", settings.servers, pace_name(settings.think), settings.sessions,
                percentile(o.latencies, 50), percentile(o.latencies, 99), percentile(o.latencies, 100));
  const std::string earlier = access(settings.record.c_str(), R_OK) == 0 ? testing::read_file(settings.record) : "";
  testing::write_file(settings.record, earlier + line);
}

// The picture drawn again from every run in the record: p99 against players, a line for each
// number of servers and pace through the mean of its runs, each run a ring.
void draw_picture(const Settings& settings) {
  if (settings.record.empty() || settings.picture.empty()) return;
  std::string plot =
      "set terminal pngcairo size 900,560 font 'DejaVu Sans,11'\n"
      "set output '" + settings.picture + "'\n"
      "set title 'Key to mark, 99th percentile, over SSH (two cores a server)'\n"
      "set xlabel 'players at once'\nset ylabel 'p99, ms'\nset grid\nset key top right\n"
      "set yrange [0:*]\nset xrange [0:*]\nset offsets 0, 150, 10, 0\n"
      "bar(x) = " + std::to_string(static_cast<int>(KEY_TO_MARK_P99_BAR_MS)) + "\n"
      "file = '" + settings.record + "'\n"
      "sel(s, p) = (column(1) == s && strcol(2) eq p) ? column(5) : 1/0\n"
      "plot bar(x) with lines dt 2 lc 'gray' title '50 ms', \\\n";
  const char* series[][3] = {{"1", "class", "one server, class pace"}, {"1", "fast", "one server, fast pace"},
                             {"3", "class", "three servers, class pace"}, {"3", "fast", "three servers, fast pace"}};
  const char* colours[] = {"#1f77b4", "#aec7e8", "#d62728", "#ff9896"};
  // Each series' mean p99 at each number of players, in order, as a block of the script's own.
  std::map<std::string, std::map<int, std::vector<double>>> runs;
  std::istringstream record(testing::read_file(settings.record));
  for (std::string servers, pace; record >> servers >> pace;) {
    int players = 0;
    double p50 = 0, p99 = 0, max = 0;
    record >> players >> p50 >> p99 >> max;
    runs[servers + " " + pace][players].push_back(p99);
  }
  std::string blocks;
  for (int i = 0; i < 4; ++i) {
    blocks += "$mean" + std::to_string(i) + " << EOD\n";
    for (const auto& [players, p99s] : runs[std::string(series[i][0]) + " " + series[i][1]]) {
      double sum = 0;
      for (const double p99 : p99s) sum += p99;
      blocks += std::to_string(players) + " " + std::to_string(sum / static_cast<double>(p99s.size())) + "\n";
    }
    blocks += "EOD\n";
  }
  plot = blocks + plot;
  for (int i = 0; i < 4; ++i) {
    const std::string select = "($3):(sel(" + std::string(series[i][0]) + ", '" + series[i][1] + "'))";
    plot += "  $mean" + std::to_string(i) + " using 1:2 with linespoints lw 2 pt 7 lc '" + colours[i] + "' title '" + series[i][2] +
            "', \\\n  file using " + select + " with points pt 6 lc '" + colours[i] + "' notitle" + (i < 3 ? ", \\\n" : "\n");
  }
  // The script on gnuplot's standard input: nothing of it is left beside the picture.
  FILE* gnuplot = popen("gnuplot", "w");
  const bool drawn = gnuplot != nullptr && std::fwrite(plot.data(), 1, plot.size(), gnuplot) == plot.size() && pclose(gnuplot) == 0;
  if (!drawn) std::fprintf(stderr, "lumeks_ssh_bench: gnuplot did not draw %s\n", settings.picture.c_str());
  else std::printf("  %-42s %s\n", "the picture of p99 against players", settings.picture.c_str());
}

// ---- The run

// What the settings must hold together; the cores a balanced run leaves unnamed.
void check(Settings& s, const bench::CommandLine& line) {
  // Bounded in time: all answers at the slowest thinking well within the run's limit.
  if (s.answers * (s.think.max + 2) > std::chrono::duration<double>(RUN_LIMIT).count() * 0.75) {
    line.fail(std::to_string(s.answers) + " answers of up to " + std::to_string(s.think.max) + " s each do not fit the run's limit");
  }
  if (s.servers == 1) return;
  // Each server two cores of its own, from 0 on; the balancer the next two.
  if (s.server_cores.empty()) {
    for (int core = 0; core < 2 * s.servers; ++core) s.server_cores.push_back(core);
  }
  if (s.server_cores.size() % static_cast<std::size_t>(s.servers) != 0) line.fail("--server-cores must share out evenly over --servers");
  const int next = *std::max_element(s.server_cores.begin(), s.server_cores.end()) + 1;
  if (s.balancer_cores.empty()) s.balancer_cores = {next, next + 1};
}

Settings parse(int argc, char** argv) {
  Settings s;
  bench::CommandLine line("lumeks_ssh_bench", argc, argv);
  const auto cores = [&line] {
    std::vector<int> list;
    std::istringstream in(line.value());
    for (std::string core; std::getline(in, core, ',');) list.push_back(std::atoi(core.c_str()));
    return list;
  };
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
      s.server_cores = cores();
    } else if (arg == "--servers") {
      s.servers = line.whole(1, 16);
    } else if (arg == "--balancer-cores") {
      s.balancer_cores = cores();
    } else if (arg == "--record") {
      s.record = line.value();
    } else if (arg == "--picture") {
      s.picture = line.value();
    } else if (arg == "--draw") {
      s.draw_only = true;
    } else if (arg == "--guide") {
      s.guide = line.value();
    } else if (!arg.starts_with("--")) {
      s.binary = arg;
    } else {
      std::fprintf(stderr,
                   "usage: lumeks_ssh_bench [--sessions N] [--rate N] [--class N] [--answers N] [--window SECONDS]\n"
                   "                        [--pace fast|class] [--think MIN-MAX] [--server-cores LIST]\n"
                   "                        [--servers N] [--balancer-cores LIST] [--record FILE] [--picture PNG] [--draw]\n"
                   "                        [--guide serving.md] [lumeks]\n");
      std::exit(2);
    }
  }
  check(s, line);
  return s;
}

int run(const Settings& settings) {
  if (settings.draw_only) {
    draw_picture(settings);
    return 0;
  }
  for (const auto& why : {ssh::sshd_unavailable(), ssh::guide_account_unavailable(),
                          settings.servers > 1 ? ssh::haproxy_unavailable() : std::nullopt}) {
    if (why) throw std::runtime_error(*why);
  }
  const PtyBudget ptys(2 * std::max(settings.sessions, settings.class_size) + 64);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const std::vector<int> client_cores = place_clients(settings);
  const auto servers = start_servers(settings);
  print_servers(settings, *servers, client_cores);
  const Moment run_until = Clock::now() + RUN_LIMIT;
  const bool class_in = settings.class_size == 0 || class_at_the_prompt(settings, servers->door);

  std::vector<Player> players(static_cast<std::size_t>(settings.sessions));
  LoadRun load(settings, servers->door, players);
  std::vector<std::thread> threads;
  Measured m;
  login_rush(settings, *servers, load, players, threads, m, run_until);
  print_rush(settings, m, players);
  steady_play(settings, *servers, load, m, run_until);
  waiting_window(settings, *servers, m);
  load.release();
  for (std::thread& t : threads) t.join();
  // Nothing of the sessions left on the servers.
  await([&] { return servers->processes().empty(); }, std::min(run_until, Clock::now() + 10s));
  m.left_behind = servers->processes().size();

  const Outcome o = outcome_of(players);
  print_play(settings, m, o, players);
  if (std::getenv("LUMEKS_BENCH_DEBUG") != nullptr) {
    for (const auto& sshd : servers->sshds) std::printf("%s\n", sshd->log().c_str());
  }
  record_run(settings, o);
  draw_picture(settings);
  const bool bars = class_in && m.all_waiting && o.through == settings.sessions && o.marks == settings.sessions * settings.answers &&
                    o.disturbed == 0 && percentile(o.latencies, 99) < KEY_TO_MARK_P99_BAR_MS && m.left_behind == 0;
  std::printf("\n%s: the whole class in, every session through, every mark shown, none disturbed, key-to-mark p99 "
              "under %.0f ms, nothing left behind\n",
              bars ? "PASS" : "FAIL", KEY_TO_MARK_P99_BAR_MS);
  return bars ? 0 : 1;
}

}  // namespace
}  // namespace lumeks::bench

int main(int argc, char** argv) {
  // A client killed under us must not end the bench; Ctrl+C or a kill must not leave its
  // servers running.
  signal(SIGPIPE, SIG_IGN);
  lumeks::bench::stop_on_signal_install();
  try {
    const int status = lumeks::bench::run(lumeks::bench::parse(argc, argv));
    lumeks::bench::forget_on_signal();
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lumeks_ssh_bench: %s\n", error.what());
    return 2;
  }
}
