#include "console/linux/color_query.hpp"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "console/color_mode.hpp"
#include "console/linux/terminal_modes.hpp"

namespace lumeks {
namespace {

Nanos monotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + Nanos(now.tv_nsec);
}

}  // namespace

bool terminal_takes_exact_colors(Nanos wait, std::string& other_input) {
  const Nanos deadline = monotonic() + wait;
  ColorReplies replies;
  // A terminal that cannot be written to will not answer; the first frame finds out the rest.
  if (put(COLOR_QUERY)) {
    char buffer[512];
    while (!replies.complete()) {
      const Nanos left = deadline - monotonic();
      if (left <= Nanos::zero()) break;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      const int ready = ppoll(&fd, 1, &timeout, nullptr);
      if (ready < 0 && errno == EINTR) continue;  // the signal waits for the platform's next look
      if (ready <= 0 || (fd.revents & POLLIN) == 0) break;
      const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) break;  // hung up: the platform's own reads will say so
      replies.feed({buffer, static_cast<std::size_t>(count)});
    }
  }
  other_input += replies.take_other_input();
  return replies.exact_colors();
}

}  // namespace lumeks
