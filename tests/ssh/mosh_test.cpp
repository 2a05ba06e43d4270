// mosh for the account quiz: the forced command takes mosh's own request and nothing else.
// First the command alone, fed every request mosh makes and every crafted one, with stand-ins
// for the quiz and for mosh-server that say how they were run; then the guide's set-up with the
// real mosh: the quiz plays through mosh-client, and a network drop of a few seconds keeps the
// round.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/processes.hpp"
#include "end_to_end/quiz_screens.hpp"
#include "ssh/private_sshd.hpp"
#include "ssh/test_namespaces.hpp"
#include "support/files.hpp"
#include "support/required_tools.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace lumeks::ssh {
namespace {

struct Request {
  const char* name;
  std::string command;  // SSH_ORIGINAL_COMMAND
  std::string runs;     // what the stand-ins print: "quiz", or mosh-server's arguments
};

void PrintTo(const Request& r, std::ostream* out) { *out << r.name; }

constexpr char MOSH_WITH_QUIZ[] = " -- {quiz} TMOUT=600 LANG=C.UTF-8 LC_CTYPE=";

class ForcedCommand : public ::testing::TestWithParam<Request> {
 protected:
  void SetUp() override {
    quiz_ = dir_.path() + "/quiz";
    mosh_server_ = dir_.path() + "/mosh-server";
    witness_ = dir_.path() + "/ran";
    testing::write_file(quiz_, "#!/bin/sh\necho quiz \"$@\"\n");
    testing::write_file(mosh_server_, "#!/bin/sh\necho mosh-server \"$@\" \"TMOUT=$MOSH_SERVER_NETWORK_TMOUT\" \"LANG=$LANG\" \"LC_CTYPE=${LC_CTYPE-}\"\n");
    chmod(quiz_.c_str(), 0755);
    chmod(mosh_server_.c_str(), 0755);
  }

  // Every {witness} and {quiz} in `text` made this run's.
  std::string filled(std::string text) const {
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{witness}", witness_}, {"{quiz}", quiz_}}) {
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), value);
    }
    return text;
  }

  testing::TempDir dir_{"lumeks-ssh-command"};
  std::string quiz_, mosh_server_, witness_;
};

TEST_P(ForcedCommand, RunsTheQuizOrMoshServerWithTheQuizAndNothingElse) {
  // The player's locale, sent along by ssh, may be one the server does not have.
  const cli::Result run = cli::run_piped({.argv = {LUMEKS_SSH_COMMAND, quiz_, mosh_server_},
                                          .env = {"SSH_ORIGINAL_COMMAND=" + filled(GetParam().command),
                                                  "LANG=xx_XX.UTF-8", "LC_CTYPE=xx_XX.KOI8-R"},
                                          .deadline = std::chrono::seconds(10)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, filled(GetParam().runs) + "\n") << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(access(witness_.c_str(), F_OK), 0) << "the client's command ran";
}

const std::string MOSH = std::string("mosh-server new");

const Request REQUESTS[] = {
    // What mosh 1.4 sends: its own request, with what the player's machine has set.
    {"MoshsRequest", "mosh-server 'new' '-c' '256' '-s' '-l' 'LANG=ru_RU.UTF-8' '-l' 'LC_CTYPE=ru_RU.KOI8-R'",
     MOSH + " -c 256 -s -l LANG=ru_RU.UTF-8 -l LC_CTYPE=ru_RU.KOI8-R" + MOSH_WITH_QUIZ},
    {"MoshsRequestWithPorts", "mosh-server 'new' '-c' '8' '-p' '60001:60010' '-i' '192.0.2.7'",
     MOSH + " -c 8 -p 60001:60010 -i 192.0.2.7" + MOSH_WITH_QUIZ},
    {"MoshsRequestWithOnePort", "mosh-server 'new' '-p' '60999'", MOSH + " -p 60999" + MOSH_WITH_QUIZ},
    // `mosh quiz@server -- sh`: the quiz all the same.
    {"MoshsRequestWithACommand", "mosh-server 'new' '-c' '256' '--' 'sh' '-c' 'touch {witness}'", MOSH + " -c 256" + MOSH_WITH_QUIZ},
    // A plain login, and what a player may ask for instead.
    {"NoCommand", "", "quiz"},
    {"AShell", "/bin/sh -i", "quiz"},
    {"ACommand", "touch {witness}", "quiz"},
    {"MoshServerByPath", "/usr/bin/mosh-server 'new'", "quiz"},
    {"MoshServerQuoted", "'mosh-server' 'new'", "quiz"},
    {"NewUnquoted", "mosh-server new -c 256", "quiz"},
    {"NotNew", "mosh-server 'old'", "quiz"},
    {"NoRequest", "mosh-server ", "quiz"},
    // mosh's --experimental-remote-ip=remote asks a shell first.
    {"AShellBeforeMosh", "sh -c 'echo' ; mosh-server 'new'", "quiz"},
    // Crafted: each would run touch if anything evaluated it.
    {"ASemicolon", "mosh-server 'new' '-c' '256' ; touch {witness}", "quiz"},
    {"ASemicolonInAWord", "mosh-server 'new' '-c' '256;touch {witness}'", "quiz"},
    {"ASubstitution", "mosh-server 'new' '-c' '256'$(touch {witness})", "quiz"},
    {"ASubstitutionInAValue", "mosh-server 'new' '-l' 'LANG=$(touch {witness})'", "quiz"},
    {"Backquotes", "mosh-server 'new' '-c' '`touch {witness}`'", "quiz"},
    {"ANewLine", "mosh-server 'new' '-l' 'LANG=C.UTF-8'\ntouch {witness}", "quiz"},
    {"ANewLineInAWord", "mosh-server 'new' '-l' 'LANG=C.UTF-8\ntouch {witness}'", "quiz"},
    {"AQuoteEscaped", "mosh-server 'new' '-l' 'LANG='\\''$(touch {witness})'\\'''", "quiz"},
    {"AWildcard", "mosh-server 'new' '-l' 'LANG=*'", "quiz"},
    {"AnEmptyWord", "mosh-server 'new' ''", "quiz"},
    // Options mosh never sends, or values it never does.
    {"AnOtherOption", "mosh-server 'new' '-v'", "quiz"},
    {"AVariableNotALocale", "mosh-server 'new' '-l' 'LD_PRELOAD=/tmp/x.so'", "quiz"},
    {"ALocaleWithoutValue", "mosh-server 'new' '-l' 'LANG'", "quiz"},
    {"AnOptionWithoutValue", "mosh-server 'new' '-c'", "quiz"},
    {"ColoursNotANumber", "mosh-server 'new' '-c' 'lots'", "quiz"},
    {"APortOutsideTheGuides", "mosh-server 'new' '-p' '22'", "quiz"},
    {"APortRangeBackwards", "mosh-server 'new' '-p' '60010:60001'", "quiz"},
    {"APortRangeBeyond", "mosh-server 'new' '-p' '60990:61010'", "quiz"},
    {"AnAddressNotAnAddress", "mosh-server 'new' '-i' '0.0.0.0/0'", "quiz"},
};

INSTANTIATE_TEST_SUITE_P(Ssh, ForcedCommand, ::testing::ValuesIn(REQUESTS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumeks::ssh

namespace lumeks::e2e {
namespace {

constexpr char PLAYER[] = "10.203.0.2";
constexpr char NSENTER[] = "/usr/bin/nsenter";
constexpr char GUIDES_COMMAND[] = "/usr/libexec/lumeks/ssh-command";
constexpr char GUIDES_QUIZ[] = "/usr/games/lumeks";

// The forced command of the guide's mosh section, its programs this build's.
std::string mosh_force_command() {
  const std::string guide = testing::read_file(LUMEKS_SERVING_MD);
  const auto line = guide.find(std::string("ForceCommand exec ") + GUIDES_COMMAND);
  if (line == std::string::npos) throw std::runtime_error("the guide forces no " + std::string(GUIDES_COMMAND));
  const auto value = line + std::string_view("ForceCommand ").size();
  std::string command = guide.substr(value, guide.find('\n', value) - value);
  ssh::replace_once(command, GUIDES_COMMAND, LUMEKS_SSH_COMMAND);
  ssh::replace_once(command, GUIDES_QUIZ, LUMEKS_BINARY);
  return command;
}

// The processes of a name that mosh-server left to this test (it leaves its SSH session, and
// the test takes the orphans it leaves: a child subreaper).
std::vector<pid_t> mine_named(std::string_view name) {
  std::vector<pid_t> found;
  for (const auto& [pid, command] : ssh::processes_below(getpid())) {
    if (command == name) found.push_back(pid);
  }
  return found;
}

class OverMosh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = ssh::sshd_unavailable()) LUMEKS_SKIP_WITHOUT_TOOL(*why);
    if (geteuid() != 0) LUMEKS_SKIP_WITHOUT_TOOL("network namespaces of the test's own need root");
    for (const char* tool : {ssh::IP, NSENTER, "/usr/bin/mosh", "/usr/bin/mosh-server", "/usr/bin/mosh-client"}) {
      if (access(tool, X_OK) != 0) LUMEKS_SKIP_WITHOUT_TOOL(std::string(tool) + " is missing (iproute2, util-linux, mosh)");
    }
    bool unavailable = false;
    const std::string failed = ssh::make_namespaces(ns_, {PLAYER}, unavailable);
    if (unavailable) LUMEKS_SKIP_WITHOUT_TOOL("no network namespace of the test's own: " + failed);
    ASSERT_EQ(failed, "");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ssh::SshdOptions options{LUMEKS_BINARY, LUMEKS_SERVING_MD};
    options.address = ssh::SERVER_ADDRESS;
    options.force_command = mosh_force_command();
    sshd_ = std::make_unique<ssh::PrivateSshd>(options);
  }

  void TearDown() override {
    sshd_.reset();
    for (const pid_t server : mine_named("mosh-server")) ssh::stop_with_descendants(server);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (ns_.outside >= 0 && setns(ns_.outside, CLONE_NEWNET) != 0) ADD_FAILURE() << "not back in the machine's network namespace";
  }

  // The player's link down, or up again.
  void link(const char* state) { ASSERT_EQ(ssh::run_tool({ssh::IP, "link", "set", ssh::CLIENT_LINK, state}, ns_.client), ""); }

  ssh::Namespaces ns_;
  std::unique_ptr<ssh::PrivateSshd> sshd_;
};

TEST_F(OverMosh, PlaysAndKeepsTheRoundThroughANetworkDrop) {
  Launch launch;
  // mosh passes 256 colours, never COLORTERM.
  launch.palette = Palette::xterm256;
  launch.colorterm = "";
  // The player's locale is one the server does not have (made for the client alone), and ssh
  // sends it along as Debian's client does.
  const testing::TempDir locales("lumeks-mosh-locales");
  if (!cli::make_locale(locales.path(), "ru_RU.UTF-8")) LUMEKS_SKIP_WITHOUT_TOOL("no ru_RU.UTF-8 made with localedef (locales)");
  launch.command = std::string(NSENTER) + " --net=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ns_.client) +
                   " env -u LC_ALL -u LC_CTYPE LOCPATH=" + locales.path() + " LANG=ru_RU.UTF-8 mosh --predict=never --ssh=\"ssh -F " +
                   sshd_->path("ssh_config") + " -o SendEnv=LANG\" lumeks-test";
  TmuxTerminal t(launch);
  QuestionShown question = reach_first_question(t);
  const auto quizzes = mine_named("lumeks");
  ASSERT_EQ(quizzes.size(), 1U);
  const pid_t quiz = quizzes.front();
  const auto start_time = process_stat(quiz).value().start_time;
  // mosh-server runs it, and the SSH login that started them is over.
  EXPECT_EQ(mine_named("mosh-server").size(), 1U);
  EXPECT_EQ(sshd_->quizzes().size(), 0U);
  const auto environment = ssh::PrivateSshd::environment(quiz);
  EXPECT_TRUE(std::any_of(environment.begin(), environment.end(),
                          [](const std::string& entry) { return entry.starts_with("LUMEKS_IDLE_MINUTES="); }))
      << "the drop-in's idle limit did not reach the quiz";
  question = answer(t, question, question.right, "231:001:000");

  // The Wi-Fi gone for a few seconds, an answer typed meanwhile, then the Wi-Fi back: the answer
  // arrives and the same round goes on.
  link("down");
  std::this_thread::sleep_for(2s);
  const AnswerCode typed_away = wrong_answer(question.right);
  t.keys({std::to_string(typed_away)});
  std::this_thread::sleep_for(3s);
  // Nothing went through meanwhile: the link was down indeed, the answer not yet counted (the
  // status line's counters as before; mosh's notice of the lost link above it).
  const Capture away = t.capture();
  EXPECT_NE(away.row_text(3).find("231:001:000"), std::string::npos) << "with the link down: " << away.row_text(3);
  link("up");
  t.await("the answer typed while the link was down, marked", marked_options(t, question.right, typed_away), 20s);
  question = question_on(t.await("the next question", question_screen(t, question.number + 1, "231:001:001", true, question.name)));
  question = answer(t, question, question.right, "231:002:001");
  quit_from_question(t);
  EXPECT_TRUE(wait_gone(quiz, start_time, 5s).has_value()) << "the quiz still runs after its exit";
}

// A crafted request over the real sshd runs the quiz (here without a terminal, so it says so)
// and nothing else.
TEST_F(OverMosh, ACraftedRequestRunsNothingElse) {
  const std::string witness = sshd_->path("ran");
  const cli::Result run = cli::run_piped(
      {.argv = sshd_->client_arguments({"-T"}, "mosh-server 'new' '-c' '256' ; touch " + witness), .env = {},
       .deadline = std::chrono::seconds(20)});
  EXPECT_NE(run.err.find("lumeks: стандартный ввод не является терминалом"), std::string::npos) << run.err;
  EXPECT_NE(access(witness.c_str(), F_OK), 0) << "the client's command ran";
  EXPECT_TRUE(mine_named("mosh-server").empty());
}

}  // namespace
}  // namespace lumeks::e2e
