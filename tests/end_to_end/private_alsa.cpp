#include "end_to_end/private_alsa.hpp"

#include <fstream>
#include <stdexcept>

namespace lumeks::e2e {

std::string write_null_alsa_config(const std::string& dir) {
  const std::string path = dir + "/alsa.conf";
  std::ofstream out(path, std::ios::trunc);
  // Only this file is read (it replaces the system's), so nothing else can name a card.
  out << "pcm.!default { type null }\n";
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace lumeks::e2e
