#include "console/linux/terminfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace lumeks {
namespace {

// A regular file only, opened without waiting: a FIFO or a terminal named as the entry (by a
// TERMINFO of the user's) must not hold the start up, nor a device be read for ever.
std::optional<std::string> read_entry_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat file {};
  if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  // The header and the numbers come first; an entry is at most a few kilobytes.
  std::string entry(32768, '\0');
  std::size_t got = 0;
  while (got < entry.size()) {
    const ssize_t count = read(fd, entry.data() + got, entry.size() - got);
    if (count > 0) {
      got += static_cast<std::size_t>(count);
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  entry.resize(got);
  return entry;
}

}  // namespace

std::string read_terminfo_entry(const Environment& environment) {
  const auto get = [&](const char* name) { return std::string(environment_value(environment, name)); };
  const std::string term = get("TERM");
  // A name, not a path.
  if (term.empty() || term.front() == '.' || term.find('/') != std::string::npos) return {};

  std::vector<std::string> directories;
  if (const std::string dir = get("TERMINFO"); !dir.empty()) directories.push_back(dir);
  if (const std::string home = get("HOME"); !home.empty()) directories.push_back(home + "/.terminfo");
  const auto add_system = [&] {
    for (const char* dir : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) directories.emplace_back(dir);
  };
  const std::string dirs = get("TERMINFO_DIRS");
  for (std::size_t start = 0; !dirs.empty() && start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end == start) {
      add_system();  // an empty element stands for the system's directories
    } else {
      directories.push_back(dirs.substr(start, end - start));
    }
    start = end + 1;
  }
  add_system();

  static constexpr char HEX[] = "0123456789abcdef";
  const auto first = static_cast<unsigned char>(term.front());
  const std::string subdirs[] = {std::string(1, term.front()), {HEX[first >> 4], HEX[first & 15]}};
  for (const std::string& dir : directories) {
    for (const std::string& subdir : subdirs) {
      if (auto entry = read_entry_file(dir + "/" + subdir + "/" + term)) return *entry;
    }
  }
  return {};
}

}  // namespace lumeks
