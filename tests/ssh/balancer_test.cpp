// Several of the guide's servers behind the guide's HAProxy, each in a network namespace of the
// test's own: one for the balancer, where the pupils come from addresses of their own, and one
// for each of three servers, joined to it by a veth pair. The balancer's configuration is the
// guide's text with the addresses replaced; each server is the guide's sshd (the account quiz,
// its password, PAM, the drop-ins for a server behind the balancer), all with one host key.
// The machine's own network is never touched: only the namespaces the test makes, removed with
// everything in them at the end of each test, whatever happened.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "end_to_end/processes.hpp"
#include "end_to_end/quiz_screens.hpp"
#include "ssh/private_haproxy.hpp"
#include "ssh/private_sshd.hpp"
#include "support/files.hpp"
#include "support/required_tools.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace lumeks::e2e {
namespace {

using namespace std::chrono_literals;
using ssh::PrivateSshd;

constexpr int SERVERS = 3;
constexpr std::string_view QUIZ_RAN = "lumeks: стандартный ввод не является терминалом";
constexpr char IP[] = "/usr/sbin/ip";

// A number the guide's balancer configuration compares with, as in "sc_conn_rate(0) gt 60".
int guide_limit(const std::string& what) {
  const std::string config = ssh::block_after(LUMEKS_SERVING_MD, "/etc/haproxy/haproxy.cfg");
  std::smatch match;
  if (!std::regex_search(config, match, std::regex(std::regex_replace(what, std::regex(R"([()])"), R"(\$&)") + R"(\s+gt\s+(\d+))"))) {
    throw std::runtime_error("the guide's HAProxy configuration has no limit on " + what);
  }
  return std::stoi(match[1]);
}

// `ip` with these arguments; empty when it did its work, else what it said.
std::string ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {IP};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const cli::Result result = cli::run_piped({.argv = argv, .env = {}, .deadline = 20s});
  return result.status == 0 ? std::string() : "ip " + arguments.front() + " ... failed: " + result.err;
}

// The namespaces and the links between them, named for this run only; removed when it goes
// (after everything that ran in them has been stopped, which the fixture's order makes sure of).
class Network {
 public:
  Network() {
    std::random_device seed;
    char tag[16];
    std::snprintf(tag, sizeof tag, "lmk%06x", seed() & 0xffffff);
    tag_ = tag;
    prefix_ = "10." + std::to_string(64 + seed() % 180) + ".";
  }
  ~Network() {
    for (const std::string& name : made_) ip({"netns", "delete", name});
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Makes it all; empty when it could, else why not.
  std::string make() {
    for (int k = 0; k <= SERVERS; ++k) {
      if (std::string failed = ip({"netns", "add", name(k)}); !failed.empty()) return failed;
      made_.push_back(name(k));
      if (std::string failed = ip({"-n", name(k), "link", "set", "lo", "up"}); !failed.empty()) return failed;
    }
    for (int k = 1; k <= SERVERS; ++k) {
      const std::string front = tag_ + "b" + std::to_string(k), back = tag_ + "s" + std::to_string(k);
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"link", "add", front, "netns", name(0), "type", "veth", "peer", "name", back, "netns", name(k)},
               {"-n", name(0), "addr", "add", balancer_side(k) + "/24", "dev", front},
               {"-n", name(0), "link", "set", front, "up"},
               {"-n", name(k), "addr", "add", server_address(k) + "/24", "dev", back},
               {"-n", name(k), "link", "set", back, "up"}}) {
        if (std::string failed = ip(step); !failed.empty()) return failed;
      }
    }
    // The pupils' addresses and the one they come to are all the balancer's own.
    return ip({"-n", name(0), "route", "add", "local", prefix_ + "200.0/24", "dev", "lo"});
  }

  // 0: the balancer's namespace; 1-3: the servers'.
  std::string name(int k) const { return tag_ + (k == 0 ? "-lb" : "-s" + std::to_string(k)); }
  std::string server_address(int k) const { return prefix_ + std::to_string(k) + ".2"; }
  std::string balancer_side(int k) const { return prefix_ + std::to_string(k) + ".1"; }
  std::string front() const { return prefix_ + "200.1"; }
  std::string pupil(int n) const { return prefix_ + "200." + std::to_string(10 + n); }

 private:
  std::string tag_, prefix_;
  std::vector<std::string> made_;
};

// A TCP connection from one of the pupils' addresses to the balancer's SSH front, made inside
// the balancer's namespace by a thread that enters it alone.
int connect_in(const std::string& network, const std::string& from, const std::string& to, int port) {
  int fd = -1;
  std::thread([&] {
    const int ns = open(("/run/netns/" + network).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

class Balanced : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = ssh::haproxy_unavailable()) LUMEKS_SKIP_WITHOUT_TOOL(*why);
    if (const auto why = ssh::sshd_unavailable()) LUMEKS_SKIP_WITHOUT_TOOL(*why);
    if (const auto why = ssh::guide_account_unavailable()) LUMEKS_SKIP_WITHOUT_TOOL(*why);
    if (access(IP, X_OK) != 0) LUMEKS_SKIP_WITHOUT_TOOL(std::string(IP) + " is missing (iproute2)");
    if (const std::string failed = network_.make(); !failed.empty()) LUMEKS_SKIP_WITHOUT_TOOL("no network namespaces here: " + failed);
    std::random_device seed;
    std::string password;
    for (int i = 0; i < 16; ++i) password += static_cast<char>('a' + seed() % 26);
    for (int k = 1; k <= SERVERS; ++k) {
      ssh::SshdOptions options;
      options.binary = LUMEKS_BINARY;
      options.serving_md = LUMEKS_SERVING_MD;
      options.guide_account = true;
      options.more_drop_ins = {"/etc/ssh/sshd_config.d/lumeks_balanced.conf"};
      options.network_namespace = network_.name(k);
      options.address = network_.server_address(k);
      options.port = 22;
      options.password = password;
      if (k > 1) options.host_key = servers_.front()->path("host_key");
      servers_.push_back(std::make_unique<PrivateSshd>(options));
      options_.push_back(options);
    }
    ssh::HaproxyOptions balancer;
    balancer.serving_md = LUMEKS_SERVING_MD;
    balancer.network_namespace = network_.name(0);
    balancer.ssh_front = {network_.front(), 22};
    balancer.https_front = {network_.front(), 443};
    for (int k = 1; k <= SERVERS; ++k) {
      balancer.ssh_servers.push_back({network_.server_address(k), 22});
      balancer.https_servers.push_back({network_.server_address(k), 443});
    }
    balancer_ = std::make_unique<ssh::PrivateHaproxy>(balancer);
    // The pupils' known host key, kept apart from any one server's files.
    std::filesystem::copy_file(first().path("known_hosts"), dir_.path() + "/known_hosts");
    testing::write_file(dir_.path() + "/ssh_config", first().client_config(network_.front(), 22, dir_.path() + "/known_hosts"));
  }

  const PrivateSshd& first() const { return *servers_.front(); }

  // The client's words before the host: in the balancer's namespace, from `from`.
  std::string client(const std::string& from, const std::string& config, std::string_view options) const {
    return std::string(IP) + " netns exec " + network_.name(0) + " ssh -F '" + config + "' " + std::string(options) + " -b " +
           from + " " + PrivateSshd::host_alias();
  }

  // A pupil without a terminal: the quiz's line when they got in, else what the client said.
  cli::Result log_in(const std::string& from, const std::string& config = "") const {
    std::vector<std::string> argv = {IP, "netns", "exec", network_.name(0), "ssh", "-F",
                                     config.empty() ? dir_.path() + "/ssh_config" : config, "-T", "-b", from,
                                     PrivateSshd::host_alias()};
    return cli::run_piped({.argv = argv, .env = first().client_environment(), .deadline = 30s});
  }

  // A pupil at the title screen, in a terminal of their own.
  std::unique_ptr<TmuxTerminal> player(int n, const std::string& config = "") const {
    Launch launch;
    std::string command;
    for (const std::string& entry : first().client_environment()) command += entry + " ";
    launch.command = command + client(network_.pupil(n), config.empty() ? dir_.path() + "/ssh_config" : config, "-tt");
    auto t = std::make_unique<TmuxTerminal>(launch);
    t->await("pupil " + std::to_string(n) + "'s title", {title_screen(*t)}, 20s);
    return t;
  }

  // The server whose quizzes include `pid`, 0-based; -1 for none.
  int server_of(pid_t quiz) const {
    for (std::size_t k = 0; k < servers_.size(); ++k) {
      const auto quizzes = servers_[k]->quizzes();
      if (std::find(quizzes.begin(), quizzes.end(), quiz) != quizzes.end()) return static_cast<int>(k);
    }
    return -1;
  }
  std::vector<std::size_t> quizzes_each() const {
    std::vector<std::size_t> counts;
    for (const auto& server : servers_) counts.push_back(server->quizzes().size());
    return counts;
  }
  std::string counts_text() const {
    std::string text;
    for (const std::size_t count : quizzes_each()) text += " " + std::to_string(count);
    return text;
  }

  // Declared in the order they are made: each goes before what it runs in.
  testing::TempDir dir_{"lumeks-balanced"};
  Network network_;
  std::vector<std::unique_ptr<PrivateSshd>> servers_;
  std::vector<ssh::SshdOptions> options_;
  std::unique_ptr<ssh::PrivateHaproxy> balancer_;
};

// A pupil's machine writes down the host key on its first visit; with that one line, six pupils
// from addresses of their own, held at the title, get in on every server, two on each.
TEST_F(Balanced, EveryServerGetsPlayersAndOneHostKeyIsGoodOnAll) {
  // What this pupil's machine knows: the host key as its first visit wrote it down.
  const std::string known_hosts = dir_.path() + "/pupils_known_hosts";
  const std::string first_visit = dir_.path() + "/first_visit", later = dir_.path() + "/later_visits";
  testing::write_file(first_visit, first().client_config(network_.front(), 22, known_hosts, true));
  testing::write_file(later, first().client_config(network_.front(), 22, known_hosts));
  const cli::Result visit = log_in(network_.pupil(0), first_visit);
  ASSERT_NE(visit.err.find(QUIZ_RAN), std::string::npos) << "the first visit: " << visit.err << balancer_->log();
  ASSERT_EQ(std::count(std::istreambuf_iterator<char>(std::ifstream(known_hosts).rdbuf()), {}, '\n'), 1)
      << testing::read_file(known_hosts);

  // Six pupils with that file (strict host key checking): each server takes two.
  std::vector<std::unique_ptr<TmuxTerminal>> pupils;
  for (int n = 1; n <= 2 * SERVERS; ++n) pupils.push_back(player(n, later));
  EXPECT_EQ(quizzes_each(), std::vector<std::size_t>(SERVERS, 2)) << "quizzes on each server:" << counts_text();
}

// One address opening connections far past the guide's rate gets as many as the rate and no
// more, refused at the balancer; another address still gets in; and a class of thirty behind one
// address, logging in within a second, all get in.
TEST_F(Balanced, OneAddressPastItsRateIsRefusedWhileOthersAndAClassGetIn) {
  const int rate = guide_limit("sc_conn_rate(0)");
  std::vector<int> held;
  for (int i = 0; i < rate + 40; ++i) held.push_back(connect_in(network_.name(0), network_.pupil(1), network_.front(), 22));
  int greeted = 0;
  for (const int fd : held) greeted += ssh::greeting_on(fd, 5s).starts_with("SSH-2.0-") ? 1 : 0;
  EXPECT_EQ(greeted, rate) << "of " << held.size() << " connections from one address";

  const cli::Result other = log_in(network_.pupil(2));
  EXPECT_NE(other.err.find(QUIZ_RAN), std::string::npos) << "another address: " << other.err;
  for (const int fd : held) close(fd);

  constexpr int CLASS = 30;
  std::vector<cli::Result> results(CLASS);
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < CLASS; ++i) {
    threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = log_in(network_.pupil(3)); });
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1000 * (i + 1) / CLASS));
  }
  for (std::thread& t : threads) t.join();
  int in = 0;
  std::string refused;
  for (const cli::Result& r : results) {
    if (r.err.find(QUIZ_RAN) != std::string::npos) ++in;
    else if (refused.size() < 600) refused += "\n  " + r.err;
  }
  EXPECT_EQ(in, CLASS) << "refused:" << refused;
}

// The first server's sshd killed in the middle of play (the listener and the processes of each
// connection): the balancer takes it out within 3 s, its pupils' connections end, their quizzes
// end with them, and new logins go to the other two. The other pupils play on. Started again,
// it is back in.
TEST_F(Balanced, AServerWhoseSshdDiesIsTakenOutItsPupilsEndedAndItComesBack) {
  std::vector<std::unique_ptr<TmuxTerminal>> pupils;
  for (int n = 1; n <= 2 * SERVERS; ++n) pupils.push_back(player(n));
  ASSERT_EQ(quizzes_each(), std::vector<std::size_t>(SERVERS, 2)) << "quizzes on each server:" << counts_text();
  // Everything the first server runs for its pupils, known by its start time.
  std::vector<std::pair<pid_t, unsigned long long>> sessions;
  for (const auto& [pid, name] : servers_[0]->processes()) {
    if (const auto stat = process_stat(pid)) sessions.emplace_back(pid, stat->start_time);
  }
  ASSERT_FALSE(sessions.empty());

  // sshd dies whole: the listener and each connection's processes, not the quizzes below them.
  const auto killed = std::chrono::steady_clock::now();
  for (const auto& [pid, name] : servers_[0]->processes()) {
    if (name == "sshd") kill(pid, SIGKILL);
  }
  ASSERT_EQ(kill(servers_[0]->pid(), SIGKILL), 0);
  EXPECT_TRUE(balancer_->await_log("ssh_servers/quiz1 is DOWN", 1, 3s)) << "not taken out within 3 s:\n" << balancer_->log();
  const double out_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_LT(out_after, 3.0);

  const auto quizzes_before = servers_[1]->quizzes().size() + servers_[2]->quizzes().size();
  const cli::Result after = log_in(network_.pupil(20));
  EXPECT_NE(after.err.find(QUIZ_RAN), std::string::npos) << "a login after the server went: " << after.err;
  const auto still = std::chrono::steady_clock::now() + 10s;
  const auto ended = [&] {
    return std::count_if(pupils.begin(), pupils.end(), [](const auto& pupil) { return pupil->wait_finished(0ms); });
  };
  while (ended() < 2 && std::chrono::steady_clock::now() < still) std::this_thread::sleep_for(50ms);
  // A moment more for one too many to show.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ended(), 2) << "pupils whose connection ended (the first server's two)";
  for (const auto& [pid, start_time] : sessions) {
    while (process_running(pid, start_time) && std::chrono::steady_clock::now() < still) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_running(pid, start_time)) << "process " << pid << " of the dead server's pupils still runs";
  }
  EXPECT_EQ(servers_[1]->quizzes().size() + servers_[2]->quizzes().size(), quizzes_before)
      << "the other servers' pupils: the login's quiz ends with it, theirs go on";

  // Its sshd started again (with the same host key): back in once it answers, and the next
  // pupil goes to it, the server with the fewest.
  servers_[0].reset();
  options_[0].host_key = servers_[1]->path("host_key");
  servers_[0] = std::make_unique<PrivateSshd>(options_[0]);
  EXPECT_TRUE(balancer_->await_log("ssh_servers/quiz1 is UP", 1, 5s)) << "not back in within 5 s:\n" << balancer_->log();
  pupils.push_back(player(30));
  EXPECT_EQ(servers_[0]->quizzes().size(), 1U) << "quizzes on each server:" << counts_text();
}

// HAProxy reloaded as its service reloads it while three pupils sit at a question: each plays on
// through the old worker, which stays until they leave, and a new pupil comes in through the new.
TEST_F(Balanced, AReloadEndsNoSession) {
  std::vector<std::unique_ptr<TmuxTerminal>> pupils;
  std::vector<QuestionShown> questions;
  for (int n = 1; n <= SERVERS; ++n) {
    pupils.push_back(player(n));
    questions.push_back(reach_first_question(*pupils.back()));
  }
  const auto workers_before = balancer_->workers();
  ASSERT_EQ(workers_before.size(), 1U);
  balancer_->reload();
  const cli::Result after = log_in(network_.pupil(20));
  EXPECT_NE(after.err.find(QUIZ_RAN), std::string::npos) << "a login after the reload: " << after.err << balancer_->log();
  for (std::size_t i = 0; i < pupils.size(); ++i) {
    answer(*pupils[i], questions[i], questions[i].right, "231:001:000");
  }
  EXPECT_EQ(balancer_->workers().size(), 2U) << "the old worker carries the pupils' connections on";
  for (auto& pupil : pupils) quit_from_question(*pupil);
  for (auto& pupil : pupils) expect_terminal_given_back(*pupil, 0);
}

}  // namespace
}  // namespace lumeks::e2e
