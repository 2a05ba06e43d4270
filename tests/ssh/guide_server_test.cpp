// The guide's own server, fair to every player: the account quiz with /bin/sh and a password,
// Debian's PAM, the guide's drop-in and limits file (in a mount namespace of sshd's own, so the
// machine's accounts stay untouched). A class at the password prompt all gets in, one address
// holding the door cannot keep another out, and a player beyond the seats is told so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string_view>
#include <thread>

#include "support/run_command.hpp"
#include "end_to_end/quiz_screens.hpp"
#include "ssh/private_sshd.hpp"
#include "support/required_tools.hpp"

namespace lumeks::e2e {
namespace {

using ssh::PrivateSshd;

// What a login that reached the forced command without a terminal gets: the quiz's own line.
constexpr std::string_view QUIZ_RAN = "lumeks: стандартный ввод не является терминалом";

// A number the guide's drop-in sets, such as PerSourceMaxStartups.
int drop_in_number(std::string_view setting) {
  const std::string drop_in = ssh::drop_in_from(LUMEKS_SERVING_MD);
  const auto at = drop_in.find("\n" + std::string(setting) + " ");
  if (at == std::string::npos) throw std::runtime_error("the drop-in sets no " + std::string(setting));
  return std::stoi(drop_in.substr(at + setting.size() + 2));
}

// A TCP connection to sshd from a loopback address of the test's choice that never logs in:
// sshd counts it among the unauthenticated ones of that address until LoginGraceTime.
class HeldConnection {
 public:
  HeldConnection(const std::string& from, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      throw std::runtime_error("no connection from " + from);
    }
  }
  ~HeldConnection() { close(fd_); }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  // What sshd sends first: its version line when it took the connection, else why it did not
  // (or nothing).
  std::string greeting() const { return ssh::greeting_on(fd_, DEFAULT_DEADLINE); }

 private:
  int fd_ = -1;
};

class GuideServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = ssh::sshd_unavailable()) LUMEKS_SKIP_WITHOUT_TOOL(*why);
    if (const auto why = ssh::guide_account_unavailable()) LUMEKS_SKIP_WITHOUT_TOOL(*why);
    // The players' loopback addresses are this run's own, 127.a.b.1 and on, a and b at random:
    // another copy of the suite beside it has others. Never 127.0.*, where the machine's own
    // addresses are.
    std::random_device seed;
    std::uniform_int_distribution<int> byte(1, 254);
    network_ = "127." + std::to_string(byte(seed)) + "." + std::to_string(byte(seed)) + ".";
  }

  // The address of player machine `n` (from 1) of this run.
  std::string address(int n) const { return network_ + std::to_string(n); }

  void start(ssh::SshdOptions options = {}) {
    options.binary = LUMEKS_BINARY;
    options.serving_md = LUMEKS_SERVING_MD;
    options.guide_account = true;
    sshd_ = std::make_unique<PrivateSshd>(options);
  }

  // A player without a terminal from `from`, `delay` seconds at the password prompt: the quiz's
  // line when they got in, else what the client said.
  cli::Result log_in(const std::string& from, double delay = 0) const {
    return cli::run_piped({.argv = sshd_->client_arguments({"-T", "-b", from}),
                           .env = sshd_->client_environment(delay),
                           .deadline = std::chrono::seconds(45)});
  }

  // Players logging in at once (all within a second), each from its address and after its pause
  // at the prompt.
  std::vector<cli::Result> log_in_together(const std::vector<std::pair<std::string, double>>& players) const {
    std::vector<cli::Result> results(players.size());
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < players.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = log_in(players[i].first, players[i].second); });
      std::this_thread::sleep_until(started + std::chrono::milliseconds(1000 * (i + 1) / players.size()));
    }
    for (std::thread& t : threads) t.join();
    return results;
  }

  std::unique_ptr<TmuxTerminal> player() const {
    Launch launch;
    launch.command = sshd_->client("-tt");
    return std::make_unique<TmuxTerminal>(launch);
  }

  std::unique_ptr<PrivateSshd> sshd_;
  std::string network_;
};

int got_in(const std::vector<cli::Result>& results, std::string& refused) {
  int in = 0;
  for (const cli::Result& r : results) {
    if (r.err.find(QUIZ_RAN) != std::string::npos) {
      ++in;
    } else if (refused.size() < 600) {
      refused += "\n  status " + std::to_string(r.status) + ": " + r.err;
    }
  }
  return in;
}

// A hundred players starting within a second, each 3-15 s at the password prompt, ten behind
// each address: the drop-in's start-up limits let every one of them in.
TEST_F(GuideServer, AClassAtThePasswordPromptAllGetsIn) {
  start();
  constexpr int PLAYERS = 100;
  const int per_address = drop_in_number("PerSourceMaxStartups");
  std::mt19937 random(2024);
  std::uniform_real_distribution<double> pause(3, 15);
  std::vector<std::pair<std::string, double>> players;
  for (int i = 0; i < PLAYERS; ++i) players.emplace_back(address(1 + i / per_address), pause(random));
  const auto results = log_in_together(players);
  std::string refused;
  EXPECT_EQ(got_in(results, refused), PLAYERS) << "refused:" << refused;
}

// One address holding as many unauthenticated connections as sshd allows it: a further one from
// it is refused, and ten players from another address still get in.
TEST_F(GuideServer, OneAddressHoldingItsMaximumLocksNobodyElseOut) {
  start();
  const int per_address = drop_in_number("PerSourceMaxStartups");
  std::vector<std::unique_ptr<HeldConnection>> held;
  for (int i = 0; i < per_address; ++i) {
    held.push_back(std::make_unique<HeldConnection>(address(1), sshd_->port()));
    ASSERT_TRUE(held.back()->greeting().starts_with("SSH-2.0-")) << "connection " << i + 1 << " was not taken";
  }
  HeldConnection one_more(address(1), sshd_->port());
  EXPECT_FALSE(one_more.greeting().starts_with("SSH-")) << "the address got more than PerSourceMaxStartups";

  std::vector<std::pair<std::string, double>> players(10, {address(2), 0.0});
  const auto results = log_in_together(players);
  std::string refused;
  EXPECT_EQ(got_in(results, refused), 10) << "refused:" << refused;
}

// With two seats, two players play within the account's limits (memory, processes); the third
// is told that the seats are taken, and no quiz starts for them.
TEST_F(GuideServer, APlayerBeyondTheSeatsIsToldSo) {
  ssh::SshdOptions options;
  options.seats = 2;
  start(options);
  auto first = player();
  QuestionShown question = reach_first_question(*first);
  auto second = player();
  second->await("the second player's title", {title_screen(*second)});
  ASSERT_EQ(sshd_->quizzes().size(), 2U);

  auto third = player();
  third->await("the seats taken", {third->shows_somewhere("There were too many logins for 'quiz'.")});
  EXPECT_TRUE(third->wait_finished()) << "the third player's connection stays open";
  EXPECT_EQ(sshd_->quizzes().size(), 2U);

  // The first plays on under the limits: an answer, the help, the exit.
  question = answer(*first, question, question.right, "231:001:000");
  first->keys({"F1"});
  first->await("the help", help_screen(*first));
  first->keys({"Enter"});
  first->await("the question after the help", question_screen(*first, question.number, "231:001:000", true));
  quit_from_question(*first);
  expect_terminal_given_back(*first, 0);
}

}  // namespace
}  // namespace lumeks::e2e
