// The quiz in a web browser as docs/serving.md sets it up ("In a web browser"): wetty, installed
// as the guide says, in front of a private sshd under the guide's drop-ins, its unit's command
// line (with the guide's guard), its ssh configuration read out of the guide, and a headless
// Debian Chromium playing through wetty's page. The screen is read from the page's terminal
// (xterm.js: every cell's character and colours) and from a screenshot's pixels; then the same
// through the guide's nginx in front of wetty, malformed messages of one page, a class of thirty
// in a network namespace of the test's own under the guide's firewall table, the guide's zoom
// table in a headed window, and the guide's systemd unit under systemd's own check. Real-time
// like the SSH tests, and labelled apart like them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "end_to_end/emulators/x_session.hpp"
#include "end_to_end/processes.hpp"
#include "end_to_end/quiz_screens.hpp"
#include "ssh/private_sshd.hpp"
#include "support/required_tools.hpp"
#include "support/run_command.hpp"
#include "web/browser_pages.hpp"
#include "web/private_nginx.hpp"
#include "web/private_wetty.hpp"

namespace lumeks::e2e {
namespace {

using ssh::PrivateSshd;
using web::BrowserPages;
using web::PrivateNginx;
using web::PrivateWetty;

constexpr Millis GONE_WITHIN = 1s;
constexpr int GRID_ROWS = 25;
constexpr int GRID_COLUMNS = 80;
// The page gets the guide's colours exactly: COLORTERM=truecolor reaches the quiz.
constexpr Palette PALETTE = Palette::truecolor;
constexpr std::string_view PAGE = "pupil";

class InABrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = ssh::sshd_unavailable()) LUMEKS_SKIP_WITHOUT_TOOL(*why);
    if (const auto why = web::wetty_unavailable(LUMEKS_WEB_DIR, LUMEKS_SERVING_MD)) LUMEKS_SKIP_WITHOUT_TOOL(*why);
    // The key wetty uses is taken only where the guide's drop-in for it says, as on a server
    // where it is in no one's authorized_keys.
    sshd_ = std::make_unique<PrivateSshd>(ssh::SshdOptions{
        .binary = LUMEKS_BINARY,
        .serving_md = LUMEKS_SERVING_MD,
        .last_lines = {},
        .more_drop_ins = {std::string(web::WEB_DROP_IN)},
        .key_for_every_account = false});
    wetty_ = std::make_unique<PrivateWetty>(*sshd_, LUMEKS_SERVING_MD, LUMEKS_WEB_DIR);
    pages_ = std::make_unique<BrowserPages>(LUMEKS_WEB_DIR);
  }

  // A pupil's page at the address (nginx's where it is in front of wetty), its grid the quiz's
  // 80 x 25 in the middle of the terminal.
  void open_page(std::string_view path = "/", std::string_view remote_user = {}) {
    pages_->open(PAGE, nginx_ ? nginx_->url(path) : wetty_->url(path), remote_user);
    pages_->grid(PAGE, GRID_ROWS, GRID_COLUMNS);
  }

  Capture await(std::string_view what, const std::vector<Check>& checks, Millis deadline = DEFAULT_DEADLINE,
                bool whole = false) {
    return await_on(PAGE, what, checks, deadline, whole);
  }

  Capture await_on(std::string_view page, std::string_view what, const std::vector<Check>& checks,
                   Millis deadline = DEFAULT_DEADLINE, bool whole = false) {
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      std::string problems;
      const Capture screen = pages_->screen(page, whole);
      for (const Check& check : checks) {
        if (std::string problem = check(screen); !problem.empty()) problems += "\n  " + problem;
      }
      if (problems.empty()) return screen;
      if (std::chrono::steady_clock::now() > give_up) {
        throw std::runtime_error("waited on " + std::string(page) + " for " + std::string(what) + "; still:" + problems + "\nscreen:\n" +
                                 screen.dump() + "\nwetty:\n" + wetty_->log() + "\nsshd:\n" + sshd_->log() +
                                 (nginx_ ? "\nnginx:\n" + nginx_->log() : ""));
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  QuestionShown reach_first_question(std::string_view page = PAGE) {
    await_on(page, "the title", {title_screen(PALETTE)});
    // The whole terminal is the quiz's blue, not only its 80 x 25.
    await_on(page, "the title on blue", {background_check(PALETTE, color::blue)}, DEFAULT_DEADLINE, true);
    pages_->keys(page, {"Enter"});
    await_on(page, "the version", {version_screen(PALETTE)});
    pages_->keys(page, {"Enter"});
    return question_on(await_on(page, "question 1", question_screen(PALETTE, 1, "231:000:000", true)));
  }

  // The quiz of the newest connection.
  pid_t quiz_of_the_pupil() { return quiz_beside({}); }

  // The quiz that is not among `known`.
  pid_t quiz_beside(const std::vector<pid_t>& known) {
    const auto quiz = sshd_->wait_new_quiz(known, DEFAULT_DEADLINE);
    if (!quiz) throw std::runtime_error("no new quiz runs under sshd");
    return *quiz;
  }

  // Esc at a question, at the prompt and at the exit screen: the quiz ends, and its connection.
  void leave_by_the_prompt(pid_t quiz, unsigned long long start_time) {
    pages_->keys(PAGE, {"Escape"});
    await("the prompt", {text_check(PALETTE, 13, 10, PROMPT, color::light_grey)});
    pages_->keys(PAGE, {"Escape"});
    await("the exit screen", {exit_screen(PALETTE)});
    pages_->keys(PAGE, {"Escape"});
    EXPECT_TRUE(wait_gone(quiz, start_time, DEFAULT_DEADLINE)) << "the quiz did not end at the exit";
    expect_nothing_left("the exit");
  }

  // The pupil closes the page at a question: the quiz is gone within a second, and everything of its
  // connection with it.
  void close_at_a_question() {
    open_page();
    reach_first_question();
    const pid_t quiz = quiz_of_the_pupil();
    const auto start_time = process_stat(quiz).value().start_time;
    pages_->close(PAGE);
    const auto took = wait_gone(quiz, start_time, GONE_WITHIN);
    EXPECT_TRUE(took) << "the quiz still runs a second after its page was closed";
    if (took) report_figure("page closed to quiz gone", milliseconds(*took));
    expect_nothing_left("the page was closed");
  }

  // Nothing of the page's connection left: no quiz, no sshd of the session, no ssh client of wetty.
  void expect_nothing_left(std::string_view after) {
    const auto give_up = std::chrono::steady_clock::now() + DEFAULT_DEADLINE;
    while ((!sshd_->processes().empty() || !wetty_->processes().empty()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    std::string left;
    for (const auto& [pid, name] : sshd_->processes()) left += " sshd's " + name + "(" + std::to_string(pid) + ")";
    for (const auto& [pid, name] : wetty_->processes()) left += " wetty's " + name + "(" + std::to_string(pid) + ")";
    EXPECT_EQ(left, "") << "still running after " << after;
  }

  // Declared so that the browser goes first, then its X display, then nginx, wetty, sshd.
  std::unique_ptr<PrivateSshd> sshd_;
  std::unique_ptr<PrivateWetty> wetty_;
  std::unique_ptr<PrivateNginx> nginx_;
  std::unique_ptr<XSession> x_;
  std::unique_ptr<BrowserPages> pages_;
};

std::string hex(Rgb rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", rgb.red, rgb.green, rgb.blue);
  return text;
}

// The screenshot of some cells: on the quiz's blue, and drawn in `ink` (exactly: the cores of the
// glyphs; their edges blend into the blue).
void expect_drawn(const std::vector<web::PixelCount>& colours, Rgb ink, std::string_view what) {
  std::string seen;
  for (const auto& [rgb, count] : colours) seen += " " + hex(rgb) + ":" + std::to_string(count);
  ASSERT_FALSE(colours.empty()) << what;
  EXPECT_EQ(hex(colours.front().rgb), "#0000AA") << what << ": the most pixels are not the blue;" << seen;
  const bool inked = std::any_of(colours.begin(), colours.end(),
                                 [&](const web::PixelCount& c) { return c.rgb == ink && c.count >= 20; });
  EXPECT_TRUE(inked) << what << " is not drawn in " << hex(ink) << ";" << seen;
}

// An account of this machine other than the one the tests run as, or "".
std::string another_account() {
  const passwd* me = getpwuid(geteuid());
  for (const char* name : {"root", "daemon", "nobody"}) {
    if (me != nullptr && name != std::string_view(me->pw_name) && getpwnam(name) != nullptr) return name;
  }
  return "";
}

bool holds(const std::vector<std::string>& environment, std::string_view entry) {
  return std::find(environment.begin(), environment.end(), entry) != environment.end();
}

TEST_F(InABrowser, PlaysFromTheTitleThroughAnswersHelpAndSoundToTheExit) {
  open_page();
  const Capture title = await("the title", {title_screen(PALETTE)});
  expect_drawn(pages_->pixels(PAGE, 13, 37, 6), pc_colour(color::yellow).rgb, "the title");
  QuestionShown question = reach_first_question();
  const pid_t quiz = quiz_of_the_pupil();
  const auto start_time = process_stat(quiz).value().start_time;
  const auto environment = PrivateSshd::environment(quiz);
  EXPECT_TRUE(holds(environment, "COLORTERM=truecolor")) << "COLORTERM did not reach the quiz";
  for (const auto& [pid, name] : sshd_->processes()) {
    EXPECT_TRUE(name == "sshd" || pid == quiz) << name << " (" << pid << ") runs under sshd";
  }

  // A right answer, then a wrong one, each seen in the buffer and in the pixels.
  const AnswerCode right = question.right;
  pages_->keys(PAGE, {std::to_string(right)});
  await("the mark of the right answer", marked_options(PALETTE, right, right));
  expect_drawn(pages_->pixels(PAGE, 13 + right, 5, 10), pc_colour(color::light_green).rgb, "the right answer");
  question = question_on(await("question 2", question_screen(PALETTE, 2, "231:001:000", true, question.name)));
  const AnswerCode wrong = wrong_answer(question.right);
  pages_->keys(PAGE, {std::to_string(wrong)});
  await("the marks of the wrong answer", marked_options(PALETTE, question.right, wrong));
  expect_drawn(pages_->pixels(PAGE, 13 + wrong, 5, 10), pc_colour(color::light_red).rgb, "the wrong answer");
  question = question_on(await("question 3", question_screen(PALETTE, 3, "231:001:001", true, question.name)));

  // F1 is the quiz's help, and no help page of the browser opens beside it.
  pages_->keys(PAGE, {"F1"});
  await("the help", help_screen(PALETTE));
  EXPECT_EQ(pages_->page_count(PAGE), 1) << "F1 opened a page of the browser";
  pages_->keys(PAGE, {"Enter"});
  const Capture again = await("question 3 again", question_screen(PALETTE, 3, "231:001:001", true));
  EXPECT_EQ(question_on(again).name, question.name);
  pages_->keys(PAGE, {"F2"});
  await("the sound switched off", {text_check(PALETTE, 3, 71, "ЗВУК", color::light_grey)});
  pages_->keys(PAGE, {"F2"});
  await("the sound switched on", {text_check(PALETTE, 3, 71, "ЗВУК", color::white)});

  leave_by_the_prompt(quiz, start_time);
}

TEST_F(InABrowser, ClosingThePageEndsTheQuizWithinASecond) { close_at_a_question(); }

// In a headed browser F1 would open the browser's help, unless the page takes the key first:
// real X key events (XTEST) reach the quiz, and the page stays in front with the keyboard.
TEST_F(InABrowser, KeysFromXInAHeadedBrowserReachTheQuizF1ItsHelp) {
  if (!have_programs({"Xvfb", "xdotool"})) LUMEKS_SKIP_WITHOUT_TOOL("Xvfb or xdotool is missing (xvfb, xdotool)");
  pages_.reset();
  x_ = std::make_unique<XSession>();
  pages_ = std::make_unique<BrowserPages>(LUMEKS_WEB_DIR, false, x_->display());
  open_page();
  // With no window manager the keyboard follows the pointer.
  x_->point_at(390, 270);
  await("the title", {title_screen(PALETTE)});
  x_->key("Return");
  await("the version", {version_screen(PALETTE)});
  x_->key("Return");
  const QuestionShown question = question_on(await("question 1", question_screen(PALETTE, 1, "231:000:000", true)));
  x_->key("F1");
  await("the help", help_screen(PALETTE));
  EXPECT_EQ(pages_->focus(PAGE), "visible true") << "F1 took the page from the front";
  EXPECT_EQ(pages_->page_count(PAGE), 1) << "F1 opened a page of the browser";
  x_->key("Return");
  const Capture again = await("question 1 again", question_screen(PALETTE, 1, "231:000:000", true));
  EXPECT_EQ(question_on(again).name, question.name);
}

// The guide's zoom table, row by row: a window size, the page it leaves, the terminal at each zoom.
struct ZoomRow {
  std::string window;  // "1366 × 768"
  std::vector<std::string> cells;  // the page, then the terminal at each zoom, "W × H"
};

struct ZoomTable {
  std::vector<int> zooms;  // per cent
  std::vector<ZoomRow> rows;
};

std::vector<std::string> table_cells(const std::string& line) {
  std::vector<std::string> cells;
  std::istringstream in(line.substr(1));
  for (std::string cell; std::getline(in, cell, '|');) {
    const auto first = cell.find_first_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
  }
  return cells;
}

ZoomTable zoom_table(const std::string& guide) {
  constexpr std::string_view HEAD = "| window | page |";
  const auto at = guide.find(HEAD);
  if (at == std::string::npos) throw std::runtime_error("the guide has no zoom table (\"" + std::string(HEAD) + "\")");
  std::istringstream in(guide.substr(at));
  std::string line;
  std::getline(in, line);
  ZoomTable table;
  const auto head = table_cells(line);
  for (std::size_t i = 2; i < head.size(); ++i) table.zooms.push_back(std::stoi(head[i]));
  std::getline(in, line);  // |---|
  while (std::getline(in, line) && line.starts_with("|")) {
    auto cells = table_cells(line);
    table.rows.push_back({cells.front(), {cells.begin() + 1, cells.end()}});
  }
  return table;
}

std::string by(int a, int b) { return std::to_string(a) + " × " + std::to_string(b); }

// The guide's advice on zoom is what a real, headed Chromium shows: a window of each size of the
// guide's table on an X screen of that size (the window fills it, as on a laptop), the page it
// leaves, and the terminal wetty fits into it at each zoom, stepped up with Ctrl and = as a pupil
// does. The rows depend on the monospace font: the browser gets the guide's one (Liberation Mono,
// which has a Chromebook's Cousine's metrics) by a fontconfig of its own, whatever this machine's
// monospace is.
constexpr char LIBERATION[] = "/usr/share/fonts/truetype/liberation";

TEST_F(InABrowser, TheGuidesZoomTableIsWhatAHeadedWindowShows) {
  if (!have_programs({"Xvfb", "xdotool"})) LUMEKS_SKIP_WITHOUT_TOOL("Xvfb or xdotool is missing (xvfb, xdotool)");
  if (access((std::string(LIBERATION) + "/LiberationMono-Regular.ttf").c_str(), R_OK) != 0) {
    LUMEKS_SKIP_WITHOUT_TOOL(std::string(LIBERATION) + " is missing (fonts-liberation)");
  }
  const cli::TempDir fonts("lumeks-fonts");
  const std::string fontconfig = fonts.path() + "/fonts.conf";
  testing::write_file(fontconfig, "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                                  "  <dir>" + std::string(LIBERATION) + "</dir>\n"
                                  "  <cachedir>" + fonts.path() + "/cache</cachedir>\n"
                                  "  <alias binding=\"same\"><family>monospace</family><prefer><family>Liberation Mono</family></prefer></alias>\n"
                                  "  <alias binding=\"same\"><family>sans-serif</family><prefer><family>Liberation Sans</family></prefer></alias>\n"
                                  "</fontconfig>\n");
  const ZoomTable guide = zoom_table(testing::read_file(LUMEKS_SERVING_MD));
  ASSERT_FALSE(guide.rows.empty());
  ASSERT_EQ(guide.zooms.front(), 100);
  std::string measured;
  for (const ZoomRow& row : guide.rows) {
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(row.window.c_str(), "%d × %d", &width, &height), 2) << row.window;
    pages_.reset();
    x_ = std::make_unique<XSession>(std::to_string(width) + "x" + std::to_string(height) + "x24");
    pages_ = std::make_unique<BrowserPages>(LUMEKS_WEB_DIR, false, x_->display(),
                                            std::to_string(width) + "x" + std::to_string(height), fontconfig);
    open_page();
    await("the title", {title_screen(PALETTE)});
    ASSERT_EQ(pages_->font(PAGE), "Liberation Mono") << "the terminal's cells are not measured in the guide's font";
    // With no window manager the keyboard follows the pointer.
    x_->point_at(width / 2, height / 2);
    std::vector<std::string> seen;
    for (const int zoom : guide.zooms) {
      if (zoom != 100) x_->key("ctrl+equal");
      // The terminal follows the page's new size once the browser has zoomed it.
      BrowserPages::Size size = pages_->size(PAGE);
      const auto give_up = std::chrono::steady_clock::now() + DEFAULT_DEADLINE;
      for (BrowserPages::Size before{}; size.zoom != zoom || size.columns != before.columns || size.rows != before.rows;) {
        if (std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::sleep_for(300ms);
        before = size;
        size = pages_->size(PAGE);
      }
      ASSERT_EQ(size.zoom, zoom) << "the page did not zoom in at " << row.window;
      if (zoom == 100) seen.push_back(by(size.width, size.height));
      seen.push_back(by(size.columns, size.rows));
    }
    measured += "| " + row.window;
    for (const std::string& cell : seen) measured += " | " + cell;
    measured += " |\n";
    EXPECT_EQ(seen, row.cells) << "at " << row.window;
    pages_.reset();
    x_.reset();
  }
  std::cout << "measured:\n" << measured;
}

// wetty takes the account from the address (/ssh/<user>) and from a "remote-user" request header,
// which any client can send; its key must open no account but the quiz's.
TEST_F(InABrowser, AnotherAccountInTheAddressOrAHeaderOpensNothing) {
  const std::string other = another_account();
  ASSERT_FALSE(other.empty()) << "no other account here to try";
  struct Way {
    std::string path;
    std::string header;
  };
  for (const Way& way : {Way{"/ssh/" + other, ""}, Way{"/", other}}) {
    SCOPED_TRACE(way.header.empty() ? "address " + way.path : "header remote-user: " + way.header);
    const std::string before = sshd_->log();
    open_page(way.path, way.header);
    await("the refusal", {shows_check("Permission denied")}, DEFAULT_DEADLINE, true);
    EXPECT_TRUE(sshd_->quizzes().empty());
    // It was that account that was asked for, and refused.
    const std::string log = sshd_->log().substr(before.size());
    EXPECT_NE(log.find("user " + other), std::string::npos) << log;
    pages_->close(PAGE);
    expect_nothing_left("the refusal");
  }
}

// The listening sockets of a process, as "address:port" in /proc/net's hexadecimal, from tcp and tcp6.
std::set<std::string> listening_sockets(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode) != 0) found.insert(local);
    }
  }
  return found;
}

TEST_F(InABrowser, WettyListensOnLoopbackOnly) {
  char port[8];
  std::snprintf(port, sizeof port, "%04X", wetty_->port());
  EXPECT_EQ(listening_sockets(wetty_->pid()), std::set<std::string>{std::string("0100007F:") + port});
  // Another address of the loopback network reaches it only where it listens on every address.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(wetty_->port()));
  inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
  EXPECT_NE(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

// The guide's nginx in front of wetty: TLS, the terminal's WebSocket, the header that would choose
// the account cleared, the allow-list.
class ThroughNginx : public InABrowser {
 protected:
  void SetUp() override {
    if (const auto why = web::nginx_unavailable()) LUMEKS_SKIP_WITHOUT_TOOL(*why);
    InABrowser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    nginx_ = std::make_unique<PrivateNginx>(*wetty_, LUMEKS_SERVING_MD);
  }

  // Without the guide's Upgrade headers socket.io stays on long polling and the quiz still plays:
  // the page's terminal must have been a WebSocket through nginx (logged once it is closed).
  void expect_a_websocket_was_proxied() {
    const auto give_up = std::chrono::steady_clock::now() + DEFAULT_DEADLINE;
    for (;;) {
      std::istringstream log(nginx_->access_log());
      for (std::string line; std::getline(log, line);) {
        if (line.find("transport=websocket") != std::string::npos && line.find("\" 101 ") != std::string::npos) return;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "no WebSocket went through nginx:\n" << nginx_->access_log() << nginx_->log();
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(ThroughNginx, PlaysOverTlsFromTheTitleThroughAnAnswerToTheExit) {
  open_page();
  const QuestionShown question = reach_first_question();
  const pid_t quiz = quiz_of_the_pupil();
  const auto start_time = process_stat(quiz).value().start_time;
  pages_->keys(PAGE, {std::to_string(question.right)});
  await("the mark of the right answer", marked_options(PALETTE, question.right, question.right));
  leave_by_the_prompt(quiz, start_time);
  pages_->close(PAGE);
  expect_a_websocket_was_proxied();
}

TEST_F(ThroughNginx, ClosingThePageEndsTheQuizWithinASecond) {
  close_at_a_question();
  expect_a_websocket_was_proxied();
}

// Sent straight to wetty, a "remote-user" header names the account it logs in to (see above);
// nginx clears it, so the page gets the quiz and sshd never hears of the other account.
TEST_F(ThroughNginx, ARemoteUserHeaderOfTheClientNeverReachesWetty) {
  const std::string other = another_account();
  ASSERT_FALSE(other.empty()) << "no other account here to try";
  open_page("/", other);
  await("the title", {title_screen(PALETTE)});
  const std::string log = sshd_->log();
  EXPECT_TRUE(log.find("user " + other) == std::string::npos) << "sshd was asked for " << other << ":\n" << log;
  EXPECT_EQ(sshd_->quizzes().size(), 1u);
}

// One page sends wetty what no page's own script sends: terminal sizes it cannot take, and input
// that is no text. Unguarded, the first of them ends wetty with every pupil's quiz; with the
// guide's guard the sizes are ignored (the sender plays on) and the input ends the sender's
// session alone, while the other pupils go on answering.
TEST_F(ThroughNginx, MalformedMessagesOfOnePageEndNoOtherPagesQuiz) {
  const std::vector<std::string> pupils = {"pupil-1", "pupil-2"};
  std::vector<QuestionShown> questions;
  for (const std::string& pupil : pupils) {
    pages_->open(pupil, nginx_->url("/"));
    pages_->grid(pupil, GRID_ROWS, GRID_COLUMNS);
    questions.push_back(reach_first_question(pupil));
  }
  const std::vector<pid_t> known = sshd_->quizzes();
  const std::string sender = "sender";
  pages_->open_passing_through(sender, nginx_->url("/"));
  pages_->grid(sender, GRID_ROWS, GRID_COLUMNS);
  await_on(sender, "the sender's title", {title_screen(PALETTE)});
  const auto wetty_started = process_stat(wetty_->pid()).value().start_time;
  const auto wetty_runs = [&] { return process_running(wetty_->pid(), wetty_started); };
  const pid_t sender_quiz = quiz_beside(known);
  const auto sender_started = process_stat(sender_quiz).value().start_time;
  for (const std::string_view size : {R"({"cols":-1,"rows":-1})", "null", R"({"cols":0,"rows":0})",
                                      R"({"cols":"80","rows":"25"})", R"({"cols":1e9,"rows":1e9})",
                                      R"({"cols":80.5,"rows":25})", R"("80x25")", "[]", ""}) {
    // An engine.io message (4) of a socket.io event (2): ["resize", size].
    pages_->inject(sender, "42[\"resize\"" + std::string(size.empty() ? "" : ",") + std::string(size) + "]");
  }
  // Sent after them on the same connection: the sender's quiz answers, so wetty took them all.
  pages_->keys(sender, {"Enter"});
  await_on(sender, "the sender's version screen", {version_screen(PALETTE)});
  ASSERT_TRUE(wetty_runs()) << "wetty ended:\n" << wetty_->log();

  pages_->inject(sender, R"(42["input",{"text":"1"}])");
  EXPECT_TRUE(wait_gone(sender_quiz, sender_started, DEFAULT_DEADLINE))
      << "the sender's quiz runs on after input wetty could not take";

  for (std::size_t i = 0; i < pupils.size(); ++i) {
    SCOPED_TRACE(pupils[i]);
    pages_->keys(pupils[i], {std::to_string(questions[i].right)});
    await_on(pupils[i], "the mark of the right answer", marked_options(PALETTE, questions[i].right, questions[i].right));
    await_on(pupils[i], "question 2", question_screen(PALETTE, 2, "231:001:000", true, questions[i].name));
  }
  EXPECT_TRUE(wetty_runs()) << "wetty ended:\n" << wetty_->log();
  EXPECT_NE(wetty_->log().find("lumeks-guard"), std::string::npos) << "the guard said nothing:\n" << wetty_->log();
}

// When wetty restarts, every page's quiz ends with it: the page shows wetty's English notice
// "transport close", connects again by itself once wetty is back, and a new round starts from the
// title.
TEST_F(ThroughNginx, WhenWettyRestartsThePageStartsANewRoundFromTheTitle) {
  open_page();
  reach_first_question();
  const pid_t quiz = quiz_of_the_pupil();
  const auto start_time = process_stat(quiz).value().start_time;
  wetty_->stop();
  EXPECT_TRUE(wait_gone(quiz, start_time, DEFAULT_DEADLINE)) << "the quiz runs on without wetty";
  const auto give_up = std::chrono::steady_clock::now() + DEFAULT_DEADLINE;
  std::string notice = pages_->overlay(PAGE);
  while (notice != "shown transport close" && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    notice = pages_->overlay(PAGE);
  }
  EXPECT_EQ(notice, "shown transport close");
  wetty_->start_again();
  await("the title of a new round", {title_screen(PALETTE)}, 30s);
  EXPECT_EQ(pages_->overlay(PAGE).substr(0, 6), "hidden");
  EXPECT_NE(quiz_of_the_pupil(), quiz);
}

// The guide's answers to plain http and to addresses off its allow-list, as a client gets them.
TEST_F(ThroughNginx, PlainHttpIsRedirectedOrRefusedAndOnlyTheAllowedNetworkGetsIn) {
  struct Case {
    std::string what;
    std::string url;
    std::string answer;  // the status and where it sends the client
  };
  const std::vector<Case> cases = {
      {"https from the school's network", nginx_->url("/"), "200 -"},
      {"plain http, sent to https", nginx_->http_url("/ssh/quiz?x=1"), "301 https://127.0.0.1/ssh/quiz?x=1"},
      {"plain http to the TLS port", nginx_->plain_url_of_tls_port("/"), "400 -"},
  };
  for (const Case& c : cases) EXPECT_EQ(pages_->fetch(PAGE, c.url), c.answer) << c.what;
  // With the guide's example network, loopback is not the school's.
  const PrivateNginx example(*wetty_, LUMEKS_SERVING_MD, "");
  EXPECT_EQ(pages_->fetch(PAGE, example.url("/")), "403 -") << "https from outside the example network";
}

// A class in a network of its own: the test's process leaves for a new network namespace, where
// the guide's firewall table is loaded (on the private sshd's port) and every pupil's browser
// comes from a loopback address of its own (127.0.0.K, as each pupil's machine has its own),
// through the guide's nginx listening there. The machine's own network and ruleset are never
// touched; the test's process goes back to its namespace at the end, and the new one ends with
// the processes started in it.
class AClassInItsOwnNetwork : public InABrowser {
 protected:
  void SetUp() override {
    if (const auto why = web::nginx_unavailable()) LUMEKS_SKIP_WITHOUT_TOOL(*why);
    if (access(NFT, X_OK) != 0) LUMEKS_SKIP_WITHOUT_TOOL(std::string(NFT) + " is missing (nftables)");
    if (!cli::have_program("ip")) LUMEKS_SKIP_WITHOUT_TOOL("ip is missing (iproute2)");
    outside_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(outside_, 0);
    if (unshare(CLONE_NEWNET) != 0) {
      LUMEKS_SKIP_WITHOUT_TOOL(std::string("no network namespace of the test's own: ") + std::strerror(errno));
    }
    // Loopback up; a connection to 127.0.0.K then leaves from 127.0.0.K (the kernel's route for
    // 127.0.0.0/8 would give every one 127.0.0.1).
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                                                 {"ip", "route", "replace", "local", "127.0.0.0/8", "dev", "lo", "table", "local"}}) {
      const cli::Result done = cli::run_piped({.argv = argv, .env = {}, .deadline = 10s});
      ASSERT_EQ(done.status, 0) << argv[1] << ": " << done.err;
    }
    InABrowser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string table = ssh::block_holding(LUMEKS_SERVING_MD, "table inet lumeks");
    ASSERT_FALSE(table.empty()) << "the guide shows no nftables table inet lumeks";
    const std::string ruleset = sshd_->path("lumeks.nft");
    testing::write_file(ruleset, std::regex_replace(table, std::regex(R"(dport 22\b)"), "dport " + std::to_string(sshd_->port())));
    const cli::Result loaded = cli::run_piped({.argv = {NFT, "-f", ruleset}, .env = {}, .deadline = 10s});
    ASSERT_EQ(loaded.status, 0) << "nft -f: " << loaded.err << "\n" << testing::read_file(ruleset);
    nginx_ = std::make_unique<PrivateNginx>(*wetty_, LUMEKS_SERVING_MD, "127.0.0.0/8", "0.0.0.0");
  }

  void TearDown() override {
    pages_.reset();
    nginx_.reset();
    wetty_.reset();
    sshd_.reset();
    if (outside_ >= 0) {
      EXPECT_EQ(setns(outside_, CLONE_NEWNET), 0) << "the test's process did not go back to its network";
      close(outside_);
    }
  }

  static constexpr char NFT[] = "/usr/sbin/nft";
  int outside_ = -1;
};

// Thirty pupils open the page at once, each from an address of its own: all get their quiz,
// though wetty logs every one in to sshd on this machine (the guide's guard gives each page's ssh
// a loopback address of its own, so that neither sshd's limit of one address nor the firewall's
// takes the class for one machine). And one page that opens socket.io connections of its own,
// each a quiz, holds no more than nginx lets one address hold.
TEST_F(AClassInItsOwnNetwork, ThirtyPagesOpenedTogetherAllPlayAndOnePageHoldsNoMoreThanItsAddressMay) {
  std::smatch match;
  const std::string site = ssh::block_after(LUMEKS_SERVING_MD, "/etc/nginx/sites-available/lumeks-web");
  ASSERT_TRUE(std::regex_search(site, match, std::regex(R"(limit_conn \w+ (\d+);)"))) << "the site limits no address:\n" << site;
  const int limit = std::stoi(match[1]);

  const std::string hog = "hog";
  pages_->open(hog, nginx_->url_at("127.0.0.2"));
  pages_->grid(hog, GRID_ROWS, GRID_COLUMNS);
  await_on(hog, "the title of the page that will hold", {title_screen(PALETTE)});
  const std::string sockets = "wss" + nginx_->url_at("127.0.0.2", "/socket.io/?EIO=4&transport=websocket").substr(5);
  const int held = pages_->hog(hog, sockets, 3 * limit, 3s);
  EXPECT_GE(held, 1) << "no socket.io connection of the page's own became a session";
  // The page's own connection is one of its address's.
  EXPECT_LE(held + 1, limit) << "one address holds more than the guide's nginx lets it";
  const auto quizzes_held = sshd_->quizzes().size();

  constexpr int PUPILS = 30;
  std::vector<std::string> pupils;
  for (int i = 0; i < PUPILS; ++i) pupils.push_back("pupil-" + std::to_string(i + 1));
  for (int i = 0; i < PUPILS; ++i) pages_->send(pupils[i], "open " + nginx_->url_at("127.0.0." + std::to_string(10 + i)));
  std::string not_opened;
  for (const std::string& pupil : pupils) {
    try {
      pages_->answer(pupil, 90s);
      pages_->grid(pupil, GRID_ROWS, GRID_COLUMNS);
    } catch (const std::exception& error) {
      not_opened += "\n  " + pupil + ": " + error.what();
    }
  }
  ASSERT_EQ(not_opened, "") << "pages that did not open:";
  // The quiz's name on the page: its title, or (where the class took long to open and the title
  // moved on by itself) a later screen of it.
  for (const std::string& pupil : pupils) await_on(pupil, "the quiz", {shows_check("ЛУМЕКС")}, 60s, true);
  EXPECT_EQ(sshd_->quizzes().size(), quizzes_held + PUPILS) << "sshd:\n" << sshd_->log();
  // Every session reached sshd from an address of its own.
  EXPECT_EQ(sshd_->log().find("from 127.0.0.1 "), std::string::npos) << sshd_->log();
}

// The guide's unit as systemd itself reads it (offline: no running systemd is asked): no unknown
// key, no bad value, its program there.
TEST(TheGuidesService, PassesSystemdsCheck) {
  if (!cli::have_program("systemd-analyze")) LUMEKS_SKIP_WITHOUT_TOOL("systemd-analyze is missing (systemd)");
  if (access("/usr/bin/node", X_OK) != 0) LUMEKS_SKIP_WITHOUT_TOOL("/usr/bin/node is missing (nodejs)");
  const cli::TempDir dir("lumeks-unit");
  const std::string unit = dir.path() + "/lumeks-web.service";
  testing::write_file(unit, ssh::block_after(LUMEKS_SERVING_MD, "/etc/systemd/system/lumeks-web.service"));
  const cli::Result verified = cli::run_piped({.argv = {"systemd-analyze", "verify", unit}, .env = {}, .deadline = 30s});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // It warns of unknown keys and the like and still succeeds; none may name the unit.
  const std::string said = verified.out + verified.err;
  EXPECT_TRUE(said.find("lumeks-web") == std::string::npos) << "systemd-analyze of the unit:\n" << said;
}

}  // namespace
}  // namespace lumeks::e2e
