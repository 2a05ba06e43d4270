// A player whose machine vanishes (its network gone, no FIN, no reset): over the guide's sshd,
// with the guide's setting for TCP, the quiz ends within two minutes. The quiz writes its clock
// every second, so sshd's own check of a silent client never fires; it is TCP giving up on the
// unanswered data that ends the session. sshd runs in a network namespace of the test's own and
// the player's ssh in another, joined by a veth pair whose client end is taken down; the guide's
// setting is written into the server's namespace only, never the machine's. Takes about as long
// as the setting says (some 100 s), so it is the only test of its kind.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "end_to_end/processes.hpp"
#include "end_to_end/quiz_screens.hpp"
#include "ssh/private_sshd.hpp"
#include "ssh/test_namespaces.hpp"
#include "support/files.hpp"
#include "support/required_tools.hpp"

namespace lumeks::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char PLAYER[] = "10.203.0.2";
constexpr char NSENTER[] = "/usr/bin/nsenter";
constexpr char RETRIES[] = "/proc/sys/net/ipv4/tcp_retries2";
constexpr auto ENDED_WITHIN = 120s;

TEST(CutLink, AVanishedPlayersQuizEndsWithinTwoMinutes) {
  if (const auto why = ssh::sshd_unavailable()) LUMEKS_SKIP_WITHOUT_TOOL(*why);
  if (geteuid() != 0) LUMEKS_SKIP_WITHOUT_TOOL("network namespaces of the test's own need root");
  for (const char* tool : {ssh::IP, NSENTER}) {
    if (access(tool, X_OK) != 0) LUMEKS_SKIP_WITHOUT_TOOL(std::string(tool) + " is missing (iproute2, util-linux)");
  }
  const std::string setting = ssh::block_holding(LUMEKS_SERVING_MD, "net.ipv4.tcp_retries2");
  ASSERT_FALSE(setting.empty()) << "the guide sets no net.ipv4.tcp_retries2";
  const std::string machines_own = testing::read_file(RETRIES);

  ssh::Namespaces ns;
  bool unavailable = false;
  const std::string failed = ssh::make_namespaces(ns, {PLAYER}, unavailable);
  if (unavailable) LUMEKS_SKIP_WITHOUT_TOOL("no network namespace of the test's own: " + failed);
  // Back to the machine's namespace whatever happens below (the namespaces end with the test).
  struct Return {
    int to;
    ~Return() {
      if (to >= 0 && setns(to, CLONE_NEWNET) != 0) ADD_FAILURE() << "not back in the machine's network namespace";
    }
  } back{ns.outside};
  ASSERT_EQ(failed, "");
  ASSERT_EQ(ssh::apply_sysctls(setting), "");

  ssh::SshdOptions options{LUMEKS_BINARY, LUMEKS_SERVING_MD};
  options.address = ssh::SERVER_ADDRESS;
  ssh::PrivateSshd sshd(options);
  Launch launch;
  launch.command = std::string(NSENTER) + " --net=/proc/" + std::to_string(getpid()) + "/fd/" +
                   std::to_string(ns.client) + " " + sshd.client("-tt");
  TmuxTerminal t(launch);
  reach_first_question(t);
  const auto quiz = sshd.wait_new_quiz({}, DEFAULT_DEADLINE);
  ASSERT_TRUE(quiz.has_value()) << "no quiz runs under sshd";
  const auto start_time = process_stat(*quiz).value().start_time;

  // The player's machine gone: its end of the link down, so nothing it sends or is sent arrives.
  ASSERT_EQ(ssh::run_tool({ssh::IP, "link", "set", ssh::CLIENT_LINK, "down"}, ns.client), "");
  const auto gone = wait_gone(*quiz, start_time, ENDED_WITHIN + 30s);
  ASSERT_TRUE(gone.has_value()) << "the quiz still runs " << (ENDED_WITHIN + 30s).count() << " s after the link was cut";
  report_figure("a cut-off player's quiz ended after", milliseconds(*gone));
  EXPECT_LE(*gone, ENDED_WITHIN);

  ASSERT_EQ(setns(ns.outside, CLONE_NEWNET), 0);
  EXPECT_EQ(testing::read_file(RETRIES), machines_own) << "the machine's own setting was changed";
}

}  // namespace
}  // namespace lumeks::e2e
