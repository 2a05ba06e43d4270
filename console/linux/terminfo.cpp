#include "console/linux/terminfo.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

namespace lumeks {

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
      std::ifstream file(dir + "/" + subdir + "/" + term, std::ios::binary);
      if (!file) continue;
      // The header and the numbers come first; an entry is at most a few kilobytes.
      std::string entry(32768, '\0');
      file.read(entry.data(), static_cast<std::streamsize>(entry.size()));
      entry.resize(static_cast<std::size_t>(file.gcount()));
      return entry;
    }
  }
  return {};
}

}  // namespace lumeks
