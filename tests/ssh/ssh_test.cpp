// The quiz served as sshd's forced command, as docs/serving.md sets it up, reached with a real
// ssh client in a real terminal (tmux): it plays, every way of ending it leaves no quiz behind,
// and nothing a player sends or asks for reaches a shell, a file or a forwarded port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

#include "support/run_command.hpp"
#include "end_to_end/processes.hpp"
#include "end_to_end/quiz_screens.hpp"
#include "quiz_data/quiz_data.hpp"
#include "ssh/private_sshd.hpp"
#include "support/required_tools.hpp"

namespace lumeks::e2e {
namespace {

using ssh::PrivateSshd;
using namespace std::string_view_literals;

// Every way out must leave no quiz behind within this.
constexpr Millis GONE_WITHIN = 1s;

// A TCP relay on loopback between the client and sshd, so that a test can cut the connection
// itself, both ways at once, as a network that goes away does.
class Relay {
 public:
  explicit Relay(int target_port) : target_port_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("no relay");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Relay() {
    cut();
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  // Both ends are closed at once; the relay takes no more connections.
  void cut() {
    if (cut_.exchange(true)) return;
    if (write(stop_[1], "x", 1) < 0) {
      // The relay is gone already.
    }
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  void serve() {
    std::vector<int> open;  // pairs: client, server
    std::vector<pollfd> fds;
    for (;;) {
      fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const int fd : open) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if ((fds[1].revents & POLLIN) != 0) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(target_port_);
        if (client >= 0 && server >= 0 && connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
          open.push_back(client);
          open.push_back(server);
        } else {
          if (client >= 0) close(client);
          if (server >= 0) close(server);
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const std::size_t index = i - 2;
        const int from = open[index], to = open[index ^ 1];
        char buffer[65536];
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got <= 0) {
          // One side closed: so is the other, as a relay that holds no half-open ends.
          shutdown(from, SHUT_RDWR);
          shutdown(to, SHUT_RDWR);
          continue;
        }
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t put = write(to, buffer + sent, static_cast<std::size_t>(got - sent));
          if (put <= 0) break;
          sent += put;
        }
      }
    }
    for (const int fd : open) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

// A client run without a terminal (and with no controlling terminal to ask on), within the deadline.
cli::Result run_client(std::vector<std::string> argv) {
  return cli::run_piped({.argv = std::move(argv), .env = {}, .deadline = std::chrono::duration_cast<std::chrono::seconds>(DEFAULT_DEADLINE)});
}

bool holds(const std::vector<std::string>& environment, std::string_view name) {
  return std::any_of(environment.begin(), environment.end(),
                     [&](const std::string& entry) { return entry.starts_with(std::string(name) + "="); });
}

class OverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = ssh::sshd_unavailable()) LUMEKS_SKIP_WITHOUT_TOOL(*why);
    sshd_ = std::make_unique<PrivateSshd>(ssh::SshdOptions{LUMEKS_BINARY, LUMEKS_SERVING_MD, {}});
  }

  // A player's terminal running `ssh -tt` to the quiz; `options` go to the client.
  std::unique_ptr<TmuxTerminal> player(std::string_view options = "-tt", std::string_view command = "") {
    Launch launch;
    launch.command = sshd_->client(options, command);
    return std::make_unique<TmuxTerminal>(launch);
  }

  // The quiz that the newest connection runs.
  pid_t quiz_of_the_player() {
    const auto quiz = sshd_->wait_new_quiz({}, DEFAULT_DEADLINE);
    if (!quiz) throw std::runtime_error("no quiz runs under sshd");
    return *quiz;
  }

  // The quiz gone within a second, and soon after nothing of the connection left on the server:
  // no shell, no sshd of the session.
  void expect_all_gone(pid_t quiz, unsigned long long start_time, std::string_view after) {
    EXPECT_TRUE(wait_gone(quiz, start_time, GONE_WITHIN)) << "the quiz still runs a second after " << after;
    const auto give_up = std::chrono::steady_clock::now() + DEFAULT_DEADLINE;
    while (!sshd_->processes().empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    std::string left;
    for (const auto& [pid, name] : sshd_->processes()) left += " " + name + "(" + std::to_string(pid) + ")";
    EXPECT_EQ(left, "") << "still running under sshd after " << after;
  }

  // Only sshd's own processes and the one quiz below the server: no shell, nothing else.
  void expect_only_the_quiz(pid_t quiz) {
    for (const auto& [pid, name] : sshd_->processes()) {
      EXPECT_TRUE(name == "sshd" || pid == quiz) << name << " (" << pid << ") runs under sshd";
    }
  }

  std::unique_ptr<PrivateSshd> sshd_;
};

TEST_F(OverSsh, PlaysFromTheTitleThroughAnswersHelpAndSoundToTheExit) {
  auto terminal = player();
  TmuxTerminal& t = *terminal;
  // Every screen is checked in true colour: COLORTERM came along, one of the variables the
  // drop-in accepts.
  QuestionShown question = reach_first_question(t);
  const pid_t quiz = quiz_of_the_player();
  const auto start_time = process_stat(quiz).value().start_time;
  expect_only_the_quiz(quiz);
  question = answer(t, question, question.right, "231:001:000");
  question = answer(t, question, wrong_answer(question.right), "231:001:001");
  t.keys({"F1"});
  t.await("the help", help_screen(t));
  t.keys({"Enter"});
  const Capture again = t.await("the same question after the help", question_screen(t, question.number, "231:001:001", true));
  EXPECT_EQ(question_on(again).name, question.name);
  t.keys({"F2"});
  t.await("the sound switched off", {t.text(3, 71, "ЗВУК", color::light_grey)});
  quit_from_question(t);
  expect_terminal_given_back(t, 0);
  expect_all_gone(quiz, start_time, "the exit");
}

// A player who walks away: the guide's idle limit (made short here) ends the quiz as Esc on its
// last prompt would, the exit screen on the way, and the seat is free again.
TEST_F(OverSsh, AQuizLeftWithoutAKeyEndsByItselfUnderTheGuidesIdleLimit) {
  sshd_.reset();
  ssh::SshdOptions options{LUMEKS_BINARY, LUMEKS_SERVING_MD};
  options.idle_minutes = "0.05";
  sshd_ = std::make_unique<PrivateSshd>(options);
  auto terminal = player();
  TmuxTerminal& t = *terminal;
  t.await("the title", {title_screen(t)});
  t.keys({"Enter"});
  t.await("the version", {version_screen(t)});
  const auto last_key = std::chrono::steady_clock::now();
  t.keys({"Enter"});
  t.await("question 1", question_screen(t, 1, "231:000:000", true));
  const pid_t quiz = quiz_of_the_player();
  const auto start_time = process_stat(quiz).value().start_time;
  EXPECT_TRUE(holds(PrivateSshd::environment(quiz), "LUMEKS_IDLE_MINUTES"));
  t.await("the exit screen after 3 s without a key", {exit_screen(t)}, 10s);
  const auto idle = std::chrono::steady_clock::now() - last_key;
  report_figure("exit screen after the last key, with a limit of 3 s",
                milliseconds(std::chrono::duration_cast<Micros>(idle)));
  EXPECT_GE(idle, 3s - 500ms) << "ended before the limit";
  expect_terminal_given_back(t, 0);
  expect_all_gone(quiz, start_time, "the idle limit");
}

// ---- Ways a session ends, or goes on, other than by the quiz's own exit

struct Fault {
  const char* name;
  // Done at a question; true when the quiz is to end by it.
  std::function<bool(TmuxTerminal&, const QuestionShown&)> act;
  // The quiz ends by itself and gives the player's terminal back on its way out.
  bool gives_back = false;
};

void PrintTo(const Fault& f, std::ostream* out) { *out << f.name; }

pid_t client_in(TmuxTerminal& t) {
  const pid_t pane = static_cast<pid_t>(std::stol(t.pane_format("#{pane_pid}")));
  const auto client = find_descendant(pane, "ssh");
  if (!client) throw std::runtime_error("no ssh client in the pane");
  return *client;
}

// Printable characters other than the answer digits, broken UTF-8 and control characters that
// are no key of the quiz (Ctrl+D, Ctrl+Z and the like), as a paste of garbage gives them. Escape
// sequences go apart (see JunkBurst): cut between two packets of a flood, the ESC of one is a
// lone Esc to any terminal program once the rest is late enough.
std::string junk(std::size_t size) {
  std::mt19937 random(1313);
  static constexpr std::string_view CONTROLS =
      "\x00\x01\x02\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1d\x1e\x1f\x7f"sv;
  std::string bytes;
  while (bytes.size() < size) {
    switch (random() % 3) {
      case 0: {
        const char c = static_cast<char>(0x20 + random() % 0x5f);
        if (c < '1' || c > LAST_ANSWER_DIGIT) bytes += c;
        break;
      }
      case 1: bytes += static_cast<char>(0x80 + random() % 0x80); break;
      default: bytes += CONTROLS[random() % CONTROLS.size()]; break;
    }
  }
  return bytes;
}

class FaultsOverSsh : public OverSsh, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultsOverSsh, LeaveNoQuizAndNoShellBehind) {
  auto terminal = player();
  TmuxTerminal& t = *terminal;
  const QuestionShown question = reach_first_question(t);
  const pid_t quiz = quiz_of_the_player();
  const auto start_time = process_stat(quiz).value().start_time;
  const bool ends = GetParam().act(t, question);
  if (!ends) {
    // Still the same question, taking keys: the answer is marked and counted.
    expect_only_the_quiz(quiz);
    answer(t, question, question.right, "231:001:000");
    quit_from_question(t);
    expect_terminal_given_back(t, 0);
  } else {
    ASSERT_TRUE(t.wait_finished()) << "the ssh client never ended";
    if (GetParam().gives_back) {
      EXPECT_EQ(t.pane_format("#{alternate_on} #{cursor_flag}"), "0 1") << "the player's screen was not given back";
      EXPECT_EQ(t.modes("after"), t.modes("before"));
    }
  }
  expect_all_gone(quiz, start_time, GetParam().name);
}

const Fault FAULTS[] = {
    {"ClientKilled",
     [](TmuxTerminal& t, const QuestionShown&) {
       kill(client_in(t), SIGKILL);
       return true;
     }},
    {"CtrlC",
     [](TmuxTerminal& t, const QuestionShown&) {
       t.keys({"C-c"});
       return true;
     },
     true},
    {"CtrlBackslash",
     [](TmuxTerminal& t, const QuestionShown&) {
       t.keys({"C-\\"});
       return true;
     },
     true},
    // No shell with job control runs the quiz here, so nobody could continue it: it does not stop,
    // and does not even give the terminal back for a moment.
    {"CtrlZ",
     [](TmuxTerminal& t, const QuestionShown&) {
       t.record_output();
       t.keys({"C-z"});
       // Keys are taken in order: the sound switched off shows that the quiz went on past Ctrl+Z.
       t.keys({"F2"});
       t.await("the sound switched off after Ctrl+Z", question_screen(t, 1, "231:000:000", false));
       t.keys({"F2"});
       t.await("the sound switched on again", question_screen(t, 1, "231:000:000", true));
       EXPECT_EQ(t.output().find("\033[?1049l"), std::string::npos) << "the screen was given back";
       EXPECT_EQ(t.pane_format("#{alternate_on}"), "1");
       return false;
     }},
    {"JunkBurst",
     [](TmuxTerminal& t, const QuestionShown&) {
       t.paste(junk(64 * 1024));
       // Keys the quiz does not know, each as a terminal sends one: whole, in one write.
       for (const std::string_view key : {"\x1b[23~"sv, "\x1b[34~"sv, "\x1bOX"sv, "\x1b[1;5A"sv, "\x1b[200~sh\x1b[201~"sv,
                                          "\x1b[99;99H"sv, "\x1b]0;sh\x07"sv}) {
         t.raw(key);
       }
       // Nothing of it was an answer, a screen or the sound switch.
       t.await("question 1 untouched", question_screen(t, 1, "231:000:000", true), 20s);
       return false;
     }},
    // Keys and sequences a player might try for a way out: none of them leaves the question.
    {"KeysForAShell",
     [](TmuxTerminal& t, const QuestionShown&) {
       // Ctrl+D, Ctrl+Z, Ctrl+Y, Ctrl+O, Ctrl+V, Ctrl+S, Ctrl+Q, Ctrl+L, Ctrl+], Ctrl+@, a bracketed
       // paste of a command, the client's escape and shell words.
       static constexpr std::string_view TRIES[] = {
           "\x04"sv, "\x1a"sv, "\x19"sv, "\x0f"sv, "\x16"sv, "\x13"sv, "\x11"sv, "\x0c"sv, "\x1d"sv, "\x00"sv,
           "\x1b[200~sh\x1b[201~"sv, "~."sv, "exit"sv, "sh"sv, "!sh"sv, "$(sh)"sv, "`sh`"sv};
       for (const std::string_view bytes : TRIES) t.raw(bytes);
       t.await("question 1 untouched", question_screen(t, 1, "231:000:000", true));
       return false;
     }},
};

INSTANTIATE_TEST_SUITE_P(Ssh, FaultsOverSsh, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

// The network gone while the quiz counts down on its last prompt.
TEST_F(OverSsh, ConnectionCutInThePromptCountdownEndsTheQuiz) {
  Relay relay(sshd_->port());
  auto terminal = player("-tt -p " + std::to_string(relay.port()));
  TmuxTerminal& t = *terminal;
  reach_first_question(t);
  const pid_t quiz = quiz_of_the_player();
  const auto start_time = process_stat(quiz).value().start_time;
  t.keys({"Escape"});
  const int left = prompt_seconds_left(t.await("the prompt", continue_prompt_counting(t, 60, 55)));
  t.await("the countdown", continue_prompt_counting(t, left - 1, left - 3), 3s);
  relay.cut();
  expect_all_gone(quiz, start_time, "the connection was cut");
  EXPECT_TRUE(t.wait_finished()) << "the ssh client never noticed";
}

// What a player may ask of sshd besides a terminal: a command, a shell without a terminal, the
// file subsystem, forwarded ports, variables of their choice.
TEST_F(OverSsh, TheAccountGetsTheQuizAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string command;
    int status;
    std::string errors;  // a part of what the client shows
  };
  const Case cases[] = {
      {"a command without a terminal", {"-T"}, "echo reached a shell", 1, "lumeks: стандартный ввод не является терминалом"},
      {"a shell without a terminal", {"-T"}, "", 1, "lumeks: стандартный ввод не является терминалом"},
      // sshd keeps a subsystem's standard error to itself; the status tells.
      {"the sftp subsystem", {"-T", "-s"}, "sftp", 1, ""},
      {"a forwarded port, here", {"-W", "127.0.0.1:" + std::to_string(sshd_->port())}, "", 255, "stdio forwarding failed"},
      {"a forwarded port, there", {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9"}, "", 255,
       "remote port forwarding failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cli::Result run = run_client(sshd_->client_arguments(c.options, c.command));
    EXPECT_EQ(run.status, c.status) << run.err << run.out;
    EXPECT_NE(run.err.find(c.errors), std::string::npos) << "errors: " << run.err << "\noutput: " << run.out;
    EXPECT_EQ(run.out.find("reached"), std::string::npos);
    if (c.options.front() == "-W") {
      EXPECT_EQ(run.out.find("SSH-"), std::string::npos) << "a port was reached";
    }
  }

  // The file tools themselves: nothing is listed, nothing copied.
  const std::string config = sshd_->path("ssh_config"), copy = sshd_->path("copied");
  for (const std::vector<std::string>& tool :
       {std::vector<std::string>{"sftp", "-F", config, "-b", "/dev/null", "lumeks-test"},
        std::vector<std::string>{"scp", "-F", config, "lumeks-test:/etc/hostname", copy},
        std::vector<std::string>{"scp", "-O", "-F", config, "lumeks-test:/etc/hostname", copy}}) {
    SCOPED_TRACE(tool.front() + " " + tool[1]);
    const cli::Result run = run_client(tool);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.status, -1) << "still running";
    EXPECT_NE(access(copy.c_str(), F_OK), 0) << "a file was copied";
  }

  // With a terminal, a command asked for runs the quiz instead; of the variables sent, only
  // those that choose the character set and the colours arrive.
  auto terminal = player("-tt -o 'SetEnv=BASH_ENV=/nonexistent LC_CTYPE=C.UTF-8 LUMEKS_X=1'", "'/bin/sh -i'");
  TmuxTerminal& t = *terminal;
  t.await("the title instead of the command", {title_screen(t)});
  const pid_t quiz = quiz_of_the_player();
  const auto start_time = process_stat(quiz).value().start_time;
  const auto environment = PrivateSshd::environment(quiz);
  EXPECT_TRUE(holds(environment, "LC_CTYPE"));
  EXPECT_TRUE(holds(environment, "COLORTERM"));
  EXPECT_TRUE(holds(environment, "ALSA_CONFIG_PATH"));
  for (const char* name : {"BASH_ENV", "LUMEKS_X", "SSH_AUTH_SOCK", "DISPLAY"}) {
    EXPECT_FALSE(holds(environment, name)) << name << " reached the quiz";
  }
  t.keys({"C-c"});
  expect_all_gone(quiz, start_time, "Ctrl+C on the title");
}

}  // namespace
}  // namespace lumeks::e2e
