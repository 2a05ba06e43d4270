/*
 * Runs a virtual X server for one session, starts programs on it, and drives it with short xdotool
 * and xwd calls. Every child goes through spawn(), which makes it the leader of a process group,
 * and stop() and run() later signal that group by the negated pid. The constructor must learn the
 * display number before anything else can work, since start() and run() both put it into DISPLAY.
 * A screenshot flows from xwd's stdout through run() into parse_xwd(), which turns the dump into
 * RGB pixels. Logs share the session's directory, which the destructor removes once the processes
 * have been stopped.
 */
#include "end_to_end/emulators/x_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/reaper.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace lumeks::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto START_DEADLINE = 20s;   // Xvfb on a loaded machine
constexpr auto TOOL_DEADLINE = 20s;    // one xwd or xdotool call
constexpr auto STOP_GRACE = 3s;        // from SIGTERM to SIGKILL

// The result borrows each string's buffer, so `strings` must outlive it and stay unchanged while
// it is used. The closing null is the terminator that the argv and envp arrays of posix_spawnp
// need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The program with stdin from /dev/null, stdout into `out_fd` (or the log) and stderr into the
// log; in a process group of its own, so that nothing it does reaches the test's terminal.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment, const std::string& log,
            int out_fd = -1, int extra_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // dup2 leaves the copy without close-on-exec, so a pipe end made with O_CLOEXEC reaches the
    // child only under the number given here.
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid; kill(-pid, ...) in stop() and run()
  // depends on it.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise be inherited from the test process, and a child
  // that inherited a blocked SIGTERM would not react to the one stop() sends.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  pid_t pid = 0;
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(environment);
  // The program is looked up in the PATH of the calling process, not in the one inside
  // `environment`. The error is the return value, not errno.
  const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// A copy of the test's own environment, used for Xvfb alone; start() and run() pass explicit ones.
std::vector<std::string> inherited_environment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return environment;
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  // The step through unsigned char matters where char is signed: byte 0xFF would otherwise widen
  // to 0xFFFFFFFF and spoil the higher bytes.
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The 8 bits of a colour channel from a pixel by its mask.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  // With no bit set, the loop below would never find its lowest one.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  // Scaling by the mask's own maximum stretches narrower channels to the full range: mask 0xF800
  // gives shift 11 and max 31, so a raw 31 becomes 255 and a raw 16 becomes 16 * 255 / 31 = 131.
  const std::uint32_t max = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

// The header is read as 25 big-endian words, whatever order the pixels use. Format and sizes are
// checked before the first pixel is read, and each pixel is then assembled into one integer and
// split by the three masks.
Image parse_xwd(std::string_view bytes) {
  constexpr std::size_t HEADER_FIELDS = 25;
  if (bytes.size() < HEADER_FIELDS * 4) throw std::runtime_error("xwd: short header");
  std::uint32_t field[HEADER_FIELDS];
  for (std::size_t i = 0; i < HEADER_FIELDS; ++i) field[i] = big_endian(bytes, i * 4);
  const std::uint32_t header_size = field[0], version = field[1], format = field[2];
  const std::uint32_t width = field[4], height = field[5], byte_order = field[7];
  const std::uint32_t bits_per_pixel = field[11], bytes_per_line = field[12], visual_class = field[13];
  const std::uint32_t red_mask = field[14], green_mask = field[15], blue_mask = field[16];
  const std::uint32_t colours = field[19];
  constexpr std::uint32_t Z_PIXMAP = 2, TRUE_COLOR = 4, DIRECT_COLOR = 5;
  if (version != 7 || format != Z_PIXMAP || (visual_class != TRUE_COLOR && visual_class != DIRECT_COLOR) ||
      (bits_per_pixel != 32 && bits_per_pixel != 24) || width == 0 || height == 0 || width > 16384 ||
      height > 16384) {
    throw std::runtime_error("xwd: not a true-colour ZPixmap dump");
  }
  // The pixels follow the header, whose stated size also covers the window's name, and a colour
  // table of 12 bytes an entry. A header of 107 bytes with 256 entries puts them at 107 + 3072 =
  // 3179.
  const std::size_t data = header_size + static_cast<std::size_t>(colours) * 12;
  const std::size_t pixel_bytes = bits_per_pixel / 8;
  if (bytes_per_line < width * pixel_bytes || bytes.size() < data + static_cast<std::size_t>(bytes_per_line) * height) {
    throw std::runtime_error("xwd: short image");
  }
  Image image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.pixels.reserve(static_cast<std::size_t>(width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows may be padded, so the step from one to the next is bytes_per_line and not width *
    // pixel_bytes.
    const std::size_t line = data + static_cast<std::size_t>(y) * bytes_per_line;
    for (std::uint32_t x = 0; x < width; ++x) {
      // Bytes 11 22 33 00 (hex) become 0x00332211 with byte order 0 and 0x11223300 otherwise.
      std::uint32_t pixel = 0;
      for (std::size_t i = 0; i < pixel_bytes; ++i) {
        const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[line + x * pixel_bytes + i]));
        // Byte order 0 is least significant byte first.
        pixel |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (pixel_bytes - 1 - i));
      }
      image.pixels.push_back({channel(pixel, red_mask), channel(pixel, green_mask), channel(pixel, blue_mask)});
    }
  }
  return image;
}

// Stops at the first name found in no directory; an empty list gives true.
bool have_programs(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (const std::string& name : names) {
    bool found = false;
    for (std::size_t start = 0; !found && start <= dirs.size();) {
      // The last entry has no colon after it, so npos is cut to the length. For "/usr/bin:/bin"
      // the entries are 0 to 8 and 9 to 13, and the next start, 14, ends the loop.
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      found = access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0;
      start = end + 1;
    }
    if (!found) return false;
  }
  return true;
}

XSession::XSession(const std::string& screen) {
  dir_ = testing::make_temp_dir("lumeks-x");

  // Xvfb takes the first free display itself and names it on fd 3: no race with other tests.
  int display_pipe[2];
  if (pipe2(display_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for Xvfb");
  try {
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                  inherited_environment(), dir_ + "/xvfb.log", -1, display_pipe[1]);
  } catch (...) {
    close(display_pipe[0]);
    close(display_pipe[1]);
    throw;
  }
  // Once this copy is closed, an Xvfb that dies early shows up as end of file on the read end
  // instead of using up the whole deadline.
  close(display_pipe[1]);
  std::string number;
  const auto give_up = Clock::now() + START_DEADLINE;
  // The newline marks the number as complete. A read may bring only part of it, and "1" from
  // "102\n" would name another display.
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
    pollfd fd{display_pipe[0], POLLIN, 0};
    if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) break;
    char buffer[16];
    const ssize_t got = read(display_pipe[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  close(display_pipe[0]);
  if (number.empty() || number.back() != '\n') {
    // The destructor does not run for an object whose constructor throws, so the server and the
    // directory are cleared away here.
    stop(xvfb_);
    xvfb_ = 0;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw std::runtime_error("Xvfb did not come up");
  }
  number.pop_back();
  display_ = ":" + number;
}

XSession::~XSession() {
  // Newest first and Xvfb last, so that the programs still have their display while they shut
  // down.
  for (auto pid = started_.rbegin(); pid != started_.rend(); ++pid) stop(*pid);
  // A pid of 0 must not reach stop(): kill(-0, ...) signals the caller's own process group.
  if (xvfb_ != 0) stop(xvfb_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void XSession::stop(pid_t pid) {
  // The whole group: the emulator and anything of it that kept its group.
  kill(-pid, SIGTERM);
  testing::reap_by(pid, {.deadline = Clock::now() + STOP_GRACE, .whole_group = true});
}

// Returns as soon as the process is spawned, without waiting for a window. `argv` must not be
// empty, and its first element also names the log, so it should be a bare program name: a slash in
// it would point into a subdirectory.
void XSession::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  std::vector<std::string> env = environment;
  env.push_back("DISPLAY=" + display_);
  started_.push_back(spawn(argv, env, dir_ + "/" + argv.front() + ".log"));
}

// Output is read to its end before the process is reaped. The other order could hang: a raw
// 800x600 screenshot at 4 bytes a pixel is 1,920,000 bytes, far more than a pipe usually holds, so
// xwd would block writing while the test waited for its exit.
std::string XSession::run(const std::vector<std::string>& argv) {
  std::vector<std::string> env = {"DISPLAY=" + display_, "PATH=/usr/local/bin:/usr/bin:/bin"};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  pid_t pid = 0;
  try {
    pid = spawn(argv, env, dir_ + "/tools.log", out[1]);
  } catch (...) {
    close(out[0]);
    close(out[1]);
    throw;
  }
  close(out[1]);
  std::string output;
  const auto give_up = Clock::now() + TOOL_DEADLINE;
  bool late = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
    pollfd fd{out[0], POLLIN, 0};
    if (left <= 0) {
      late = true;
      break;
    }
    const int ready = poll(&fd, 1, static_cast<int>(left));
    // The time left is worked out anew from the fixed `give_up`, so interruptions do not extend
    // the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      late = ready == 0;
      break;
    }
    char buffer[65536];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  // The kill comes before the reap, which would otherwise wait for a tool that is stuck.
  if (late) kill(-pid, SIGKILL);
  const int status = testing::reap(pid);
  if (late || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv.front() + (late ? " took too long" : " failed"));
  }
  return output;
}

// Returns once xdotool has exited, which does not mean that the program on the display has handled
// the key yet.
void XSession::key(std::string_view keysym) { run({"xdotool", "key", std::string(keysym)}); }

void XSession::point_at(int x, int y) { run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); }

Image XSession::screenshot() { return parse_xwd(run({"xwd", "-silent", "-root"})); }

}  // namespace lumeks::e2e
