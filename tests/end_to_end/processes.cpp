/*
 * Takes snapshots of processes by parsing text files under /proc, which are read afresh on each
 * call. A file that cannot be opened becomes an empty result, an empty list or -1 instead of an
 * exception, since a process may end between two reads. The searches build on one another: finding
 * a descendant walks the child lists recursively, and the running check compares a start time
 * taken from an earlier stat.
 */
#include "end_to_end/processes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace lumeks::e2e {
namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  const auto text = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields start after the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping ") " puts the stream at field 3, the state, so the loops below count fields from 4:
  // 14 and 15 are user and system ticks, 22 the start time.
  std::istringstream fields(text->substr(close + 2));
  ProcessStat stat;
  std::string skip;
  fields >> stat.state;
  for (int field = 4; field <= 13; ++field) fields >> skip;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  for (int field = 16; field <= 21; ++field) fields >> skip;
  fields >> stat.start_time;
  // One check is enough, because after a failed extraction all later ones fail too.
  if (!fields) return std::nullopt;
  stat.cpu_seconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return stat;
}

bool process_running(pid_t pid, unsigned long long start_time) {
  const auto stat = process_stat(pid);
  return stat && stat->start_time == start_time && stat->state != 'Z' && stat->state != 'X';
}

std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return children;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The kernel lists children per thread, so every task is read; one that has just ended adds
    // nothing.
    std::istringstream list(read_text(tasks + "/" + entry->d_name + "/children").value_or(""));
    for (pid_t child; list >> child;) children.push_back(child);
  }
  closedir(dir);
  return children;
}

// Depth first, without testing `root` itself. The kernel cuts comm to 15 characters, so a longer
// `name` finds no ordinary process.
std::optional<pid_t> find_descendant(pid_t root, std::string_view name) {
  for (const pid_t child : child_processes(root)) {
    auto comm = read_text("/proc/" + std::to_string(child) + "/comm").value_or("");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return child;
    if (const auto below = find_descendant(child, name)) return below;
  }
  return std::nullopt;
}

std::optional<long> status_kb(pid_t pid, std::string_view field) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    // The colon makes the whole field name match: "VmRSS:   1234 kB" gives 1234 for "VmRSS" but is
    // passed over for "Vm".
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

long long bytes_read(pid_t pid) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/io").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    // rchar counts what read calls returned, terminal input included, whereas read_bytes covers
    // storage only.
    if (line.starts_with("rchar:")) return std::stoll(line.substr(6));
  }
  return -1;
}

}  // namespace lumeks::e2e
