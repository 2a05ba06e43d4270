// mosh for the account quiz: the forced command takes mosh's own request and nothing else.
// First the command alone, fed every request mosh makes and every crafted one, with stand-ins
// for the quiz and for mosh-server that say how they were run; then the guide's set-up with the
// real mosh: the quiz plays through mosh-client, and a network drop of a few seconds keeps the
// round.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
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

constexpr char MOSH_WITH_QUIZ[] = " -- {quiz} TMOUT=600";

class ForcedCommand : public ::testing::TestWithParam<Request> {
 protected:
  void SetUp() override {
    quiz_ = dir_.path() + "/quiz";
    mosh_server_ = dir_.path() + "/mosh-server";
    witness_ = dir_.path() + "/ran";
    testing::write_file(quiz_, "#!/bin/sh\necho quiz \"$@\"\n");
    testing::write_file(mosh_server_, "#!/bin/sh\necho mosh-server \"$@\" \"TMOUT=$MOSH_SERVER_NETWORK_TMOUT\"\n");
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
  const cli::Result run = cli::run_piped({.argv = {LUMEKS_SSH_COMMAND, quiz_, mosh_server_},
                                          .env = {"SSH_ORIGINAL_COMMAND=" + filled(GetParam().command)},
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
