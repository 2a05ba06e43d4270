#include "pty_child.hpp"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console/cp866.hpp"
#include "support/files.hpp"
#include "support/reaper.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace lumeks::bench {

double seconds_between(Moment from, Moment to) { return std::chrono::duration<double>(to - from).count(); }
double millis_between(Moment from, Moment to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

namespace {

[[noreturn]] void fail_errno(const std::string& what) {
  throw BenchError(what + ": " + std::strerror(errno));
}

// Only what a reader of the screen would see: a blank shows its background alone.
bool looks_different(const testing::VtScreen::Cell& a, const testing::VtScreen::Cell& b) {
  const bool a_blank = a.ch == U' ' || a.ch == 0, b_blank = b.ch == U' ' || b.ch == 0;
  if (a.bg != b.bg || a_blank != b_blank) return true;
  if (a_blank) return false;
  return a.ch != b.ch || a.fg != b.fg || a.bold != b.bold;
}

// A counter of the system calls one thread enters, from the kernel's tracepoint: no tracing of
// the program, nothing it can notice. -1 where the kernel or our rights do not allow it.
int open_syscall_counter(pid_t tid) {
  static const long tracepoint = [] {
    for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::istringstream in(testing::read_file(std::string(dir) + "/events/raw_syscalls/sys_enter/id"));
      long id = -1;
      if (in >> id) return id;
    }
    return -1L;
  }();
  if (tracepoint < 0) return -1;
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = static_cast<std::uint64_t>(tracepoint);
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// What the bench sets itself: the terminal the program sees, and sound that goes nowhere (the
// bench answers a hundred questions and must not beep, nor depend on the machine's sound). The
// variables by which terminals announce themselves would change the colour mode measured.
constexpr std::string_view CHOSEN_HERE[] = {"TERM", "COLORTERM", "LUMEKS_COLORS", "XTERM_VERSION", "VTE_VERSION",
                                            "KONSOLE_VERSION", "MLTERM", "TERM_PROGRAM", "TMUX", "STY",
                                            "ALSA_CONFIG_PATH"};

// A sound configuration of the bench's own whose default device is the null device.
const std::string& null_sound_config() {
  struct File {
    std::string dir, path;
    File() {
      dir = testing::make_temp_dir("lumeks-bench");
      path = dir + "/asound.conf";
      std::ofstream(path) << "pcm.!default { type null }\n";
    }
    ~File() {
      std::remove(path.c_str());
      rmdir(dir.c_str());
    }
  };
  static const File file;
  return file.path;
}

}  // namespace

PtyChild::PtyChild(const Options& options) : options_(options), pty_(options.columns, options.rows) {
  screen_ = std::make_unique<testing::VtScreen>(options.columns, options.rows);

  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e = *entry;
    const auto named = [&](std::string_view name) { return e.starts_with(name) && e.substr(name.size()).starts_with('='); };
    if (std::any_of(std::begin(CHOSEN_HERE), std::end(CHOSEN_HERE), named)) continue;
    env_strings.emplace_back(e);
  }
  env_strings.emplace_back("TERM=xterm-256color");
  env_strings.emplace_back("ALSA_CONFIG_PATH=" + null_sound_config());
  if (options.truecolor) env_strings.emplace_back("COLORTERM=truecolor");
  env_strings.insert(env_strings.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings = {options.binary};
  arg_strings.insert(arg_strings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : arg_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  started_ = Clock::now();
  // A session of its own with the terminal as its controlling terminal, as a terminal window
  // starts a shell; spawned, since the SSH bench starts hundreds from a process of many threads.
  try {
    pid_ = testing::spawn_on(pty_, argv.data(), envp.data());
  } catch (const std::runtime_error& error) {
    pid_ = -1;
    throw std::runtime_error(std::string(error.what()) + " (" + options.binary + ")");
  }
}

PtyChild::~PtyChild() {
  for (const auto& [tid, fd] : syscall_counters_) {
    if (fd >= 0) close(fd);
  }
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    testing::reap(pid_);
  }
}

void PtyChild::feed(std::string_view bytes) {
  bytes_read_ += static_cast<std::int64_t>(bytes.size());
  if (capture_ != nullptr) capture_->append(bytes);
  if (!options_.decode) return;
  if (options_.decode_from_first_escape && !seen_escape_) {
    const auto escape = bytes.find('\x1b');
    if (escape == std::string_view::npos) return;
    seen_escape_ = true;
    bytes.remove_prefix(escape);
  }
  if (!tracking_) {
    screen_->feed(bytes);
    return;
  }
  const testing::VtScreen before = *screen_;
  screen_->feed(bytes);
  tally_.bytes += static_cast<std::int64_t>(bytes.size());
  tally_.cells_written += screen_->cells_written() - before.cells_written();
  tally_.redundant_sgr += screen_->redundant_sgr_codes() - before.redundant_sgr_codes();
  for (int row = 1; row <= screen_->rows(); ++row) {
    for (int column = 1; column <= screen_->columns(); ++column) {
      if (looks_different(before.cell(row, column), screen_->cell(row, column))) ++tally_.cells_changed;
    }
  }
  // Sort the bytes into moves, colours and glyphs; a sequence cut at the end waits for the rest.
  std::string text = std::move(sequence_carry_);
  sequence_carry_.clear();
  text += bytes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '\x1b') {
      ++tally_.glyph_bytes;
      ++pos;
      continue;
    }
    std::size_t end = pos + 1;
    if (end < text.size() && text[end] == '[') ++end;
    while (end < text.size() && text[end] >= 0x30 && text[end] <= 0x3f) ++end;
    if (end >= text.size()) {
      sequence_carry_ = text.substr(pos);
      break;
    }
    const auto length = static_cast<std::int64_t>(end - pos + 1);
    if (text[end] == 'm') {
      tally_.colour_bytes += length;
    } else if (text[end] == 'H' || text[end] == 'C') {
      tally_.move_bytes += length;
    } else {
      tally_.glyph_bytes += length;
    }
    pos = end + 1;
  }
}

bool PtyChild::read_some(int timeout_ms) {
  if (closed_) return false;
  pollfd fd{pty_.master(), POLLIN, 0};
  const int ready = poll(&fd, 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return false;
    fail_errno("poll on the pty");
  }
  if (ready == 0) return false;
  char buffer[65536];
  const ssize_t count = read(pty_.master(), buffer, sizeof buffer);
  if (count > 0) {
    last_chunk_at_ = Clock::now();
    const std::string_view chunk(buffer, static_cast<std::size_t>(count));
    // The device attributes asked for (the end of the colour query) are answered as st and
    // rxvt-unicode answer them, and nothing else is: start-up is measured as in a real terminal
    // of the kind TERM names, not as in one that answers nothing and is waited for.
    request_carry_ += chunk;
    if (request_carry_.find("\033[c") != std::string::npos) {
      constexpr std::string_view REPLY = "\033[?6c";
      if (write(pty_.master(), REPLY.data(), REPLY.size()) != static_cast<ssize_t>(REPLY.size())) fail_errno("answering the terminal query");
    }
    request_carry_.erase(0, request_carry_.size() > 2 ? request_carry_.size() - 2 : 0);
    feed(chunk);
    return true;
  }
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  // EIO: every slave descriptor is closed, the program has gone.
  closed_ = true;
  return false;
}

namespace {
int millis_left(Moment until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}
}  // namespace

void PtyChild::pump_until(Moment until) {
  while (!closed_) {
    const int left = millis_left(until);
    if (left == 0) {
      while (read_some(0)) {
      }
      return;
    }
    read_some(left);
  }
}

Moment PtyChild::wait_for(const std::function<bool()>& done, Duration limit, const std::string& what) {
  if (done()) return Clock::now();
  const Moment until = Clock::now() + limit;
  for (;;) {
    if (closed_) throw BenchError("the program ended while waiting for " + what);
    const int left = millis_left(until);
    if (left == 0) {
      std::string message = "timed out waiting for " + what;
      // The screen as it stood, to see what was there instead.
      if (std::getenv("LUMEKS_BENCH_DEBUG") != nullptr) {
        for (int row = 1; row <= screen_->rows(); ++row) {
          message += "\n  |" + screen_->row_utf8(row) + "|";
          for (int column = 1; column <= screen_->columns(); ++column) {
            const auto& cell = screen_->cell(row, column);
            if (cell.ch == U' ' || cell.ch == 0) continue;
            message += " fg " + std::to_string(cell.fg.red) + "," + std::to_string(cell.fg.green) + "," +
                       std::to_string(cell.fg.blue);
            break;
          }
        }
      }
      throw BenchError(message);
    }
    if (read_some(left) && done()) return last_chunk_at_;
  }
}

Moment PtyChild::send(std::string_view bytes) {
  const Moment at = Clock::now();
  while (!bytes.empty()) {
    const ssize_t written = write(pty_.master(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_errno("write to the pty");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return at;
}

void PtyChild::resize(int columns, int rows) {
  // Whatever the old size still had on its way is drawn there, not on the new terminal.
  pump_until(Clock::now());
  screen_ = std::make_unique<testing::VtScreen>(columns, rows);
  sequence_carry_.clear();
  pty_.resize(columns, rows);
}

void PtyChild::track_changes(bool on) {
  tracking_ = on;
  sequence_carry_.clear();
}

ChangeTally PtyChild::take_changes() { return std::exchange(tally_, ChangeTally{}); }

ProcSample PtyChild::sample() {
  ProcSample s;
  s.at = Clock::now();
  s.bytes_read = bytes_read_;
  const std::string base = "/proc/" + std::to_string(pid_);
  bool have_wakes = false, have_syscalls = true;
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = base + "/task/" + entry->d_name;
      std::istringstream in(testing::read_file(task + "/schedstat"));
      std::int64_t ns = 0;
      if (in >> ns) s.cpu_ns += ns;
      std::istringstream status(testing::read_file(task + "/status"));
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) {
          s.wakes += std::atoll(line.c_str() + 24);
          have_wakes = true;
        }
      }
      const pid_t tid = std::atoi(entry->d_name);
      auto counter = syscall_counters_.find(tid);
      if (counter == syscall_counters_.end()) counter = syscall_counters_.emplace(tid, open_syscall_counter(tid)).first;
      std::int64_t calls = 0;
      if (counter->second < 0 || read(counter->second, &calls, sizeof calls) != sizeof calls) {
        have_syscalls = false;
      } else {
        s.syscalls += calls;
      }
    }
    closedir(tasks);
  }
  if (!have_wakes) s.wakes = -1;
  if (!have_syscalls) s.syscalls = -1;
  const std::string stat = testing::read_file(base + "/stat");
  const std::size_t paren = stat.rfind(')');
  if (paren != std::string::npos) {
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    std::int64_t utime = 0, stime = 0;
    for (int index = 3; index <= 15 && in >> field; ++index) {
      if (index == 14) utime = std::atoll(field.c_str());
      if (index == 15) stime = std::atoll(field.c_str());
    }
    s.cpu_ticks = utime + stime;
  }
  // Without I/O accounting in the kernel there is no count: better none than a zero.
  s.write_calls = -1;
  std::istringstream io(testing::read_file(base + "/io"));
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") s.write_calls = value;
  }
  // Without scheduler statistics only the clock ticks of stat are left.
  if (s.cpu_ns == 0) s.cpu_ns = -1;
  return s;
}

long PtyChild::peak_rss_kib() const {
  std::istringstream in(testing::read_file("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void PtyChild::terminate() {
  if (pid_ > 0 && !reaped_) kill(pid_, SIGTERM);
}

long PtyChild::wait_exit(Duration limit) {
  const Moment until = Clock::now() + limit;
  while (!closed_ && Clock::now() < until) read_some(millis_left(until));
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t got = wait4(pid_, &status, WNOHANG, &usage);
    if (got == pid_) {
      reaped_ = true;
      return usage.ru_maxrss;
    }
    if (got < 0 && errno != EINTR) fail_errno("wait4");
    if (Clock::now() >= until) throw BenchError("the program did not exit");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

PtyPair::PtyPair() : master(pty.master()), slave(pty.open_slave()) {
  // Raw, as the program sets it: no output processing.
  termios mode{};
  tcgetattr(slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
}

PtyPair::~PtyPair() {
  if (slave >= 0) close(slave);
}

std::string cells_text(const testing::VtScreen& vt, int row, int column, int length) {
  std::string out;
  for (int c = column; c < column + length && c <= vt.columns(); ++c) {
    const char32_t ch = vt.cell(row, c).ch;
    append_utf8(out, ch == 0 ? U' ' : ch);
  }
  return out;
}

bool shows(const testing::VtScreen& vt, int row, int column, std::string_view utf8) {
  std::size_t pos = 0;
  int c = column;
  while (pos < utf8.size()) {
    const auto ch = decode_utf8(utf8, pos);
    if (!ch || c > vt.columns() || vt.cell(row, c).ch != *ch) return false;
    ++c;
  }
  return true;
}

}  // namespace lumeks::bench
