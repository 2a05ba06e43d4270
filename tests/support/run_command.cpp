/*
 * Starts a program with its outputs on pipes or on a pseudo-terminal, gathers what it writes and
 * turns its wait status into one number. Both runners copy the arguments and build the environment
 * before the child exists, then hand their reading ends to collect, which closes them. It reads
 * each source to its end before it reaps, so that a child with much to say is not left blocked on
 * a full pipe. The locale builder uses the piped runner and judges by the file made, not by the
 * status.
 */
#include "support/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/pty.hpp"
#include "support/reaper.hpp"

extern char** environ;

namespace lumeks::cli {
namespace {

using Clock = std::chrono::steady_clock;

// The environment the child gets, built before fork: the child may only exec.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item = *entry;
    const std::string name = item.substr(0, item.find('='));
    bool replaced = false;
    // An inherited entry gives way to one of the same name in extra: with TERM=xterm inherited and
    // TERM=screen in extra, only TERM=screen is passed on.
    for (const std::string& e : extra) replaced = replaced || e.substr(0, e.find('=')) == name;
    if (!replaced) env.push_back(item);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings' own buffers, so the strings must outlive the result and stay
// unchanged; the null at the end is where exec stops reading the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int decoded_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // SIGKILL is 9, so a child killed by it gives 137, as in a shell.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Reads each descriptor to its end (EIO too: a pseudo-terminal's master reports it once the
// child is gone), then reaps the child; all before the deadline, or the child is killed.
int collect(pid_t pid, std::vector<std::pair<int, std::string*>> sources, Clock::time_point deadline) {
  bool late = false;
  while (!sources.empty() && !late) {
    std::vector<pollfd> fds;
    for (const auto& source : sources) fds.push_back({source.first, POLLIN, 0});
    // Worked out afresh each round, so that neither a signal nor a steady trickle of output can
    // push the deadline back.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      late = true;
      break;
    }
    // Backwards, because erasing source i shifts only those after it, which have had their turn;
    // fds[i] and sources[i] still match for the rest.
    for (std::size_t i = fds.size(); i-- > 0;) {
      // A hang-up or an error sets revents too, though only POLLIN was asked for, and the read
      // below then finds the end.
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sources[i].second->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const auto& source : sources) close(source.first);
  if (late) {
    kill(pid, SIGKILL);
    testing::reap(pid);
    return -1;
  }
  // The outputs are closed, so the child is about to end.
  const std::optional<int> wait_status = testing::reap_by(pid, {deadline});
  return wait_status ? decoded_status(*wait_status) : -1;
}

[[noreturn]] void exec_child(std::vector<std::string>& argv, std::vector<std::string>& env) {
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  execvpe(args[0], args.data(), envp.data());
  // Reached only when the exec failed; 127 is the shell's status for a command not found. _exit
  // skips the exit handlers and buffered output copied from the parent, which exit would run and
  // write a second time.
  _exit(127);
}

}  // namespace

Result run_piped(const Command& command) {
  std::vector<std::string> argv = command.argv;
  std::vector<std::string> env = environment_with(command.env);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const auto deadline = Clock::now() + command.deadline;
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The copies dup2 makes do not carry the close-on-exec flag, so these three stay open in the
    // program while the pipes' original ends close at exec.
    dup2(null_fd, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // No controlling terminal: whatever the program does, it cannot reach the test's terminal.
    setsid();
    exec_child(argv, env);
  }
  close(null_fd);
  // While the parent held a writing end, its reads would not come to an end of file and the run
  // would last until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Result result;
  result.status = collect(pid, {{out_pipe[0], &result.out}, {err_pipe[0], &result.err}}, deadline);
  return result;
}

Result run_on_terminal(const Command& command) {
  std::vector<std::string> argv = command.argv;
  std::vector<std::string> env = environment_with(command.env);
  testing::Pty pty(80, 25);
  const auto deadline = Clock::now() + command.deadline;
  const pid_t pid = testing::start_on(pty, {}, [&] { exec_child(argv, env); });
  Result result;
  std::string received;
  // collect() closes the master once it has read it to its end.
  result.status = collect(pid, {{pty.take_master(), &received}}, deadline);
  for (const char c : received) {
    if (c != '\r') result.out += c;
  }
  return result;
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool make_locale(const std::string& dir, const std::string& name) {
  // "ru_RU.KOI8-R" splits at the dot into the source ru_RU and the character map KOI8-R.
  const std::string source = name.substr(0, name.find('.'));
  const std::string charmap = name.substr(name.find('.') + 1);
  if (!have_program("localedef") || !std::filesystem::exists("/usr/share/i18n/locales/" + source)) return false;
  // localedef exits 1 over mere warnings, so what counts is whether the locale is there.
  run_piped({{"localedef", "-i", source, "-f", charmap, dir + "/" + name}, {}});
  return std::filesystem::exists(dir + "/" + name + "/LC_CTYPE");
}

}  // namespace lumeks::cli
