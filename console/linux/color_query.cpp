#include "console/linux/color_query.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "console/color_mode.hpp"
#include "console/linux/clocks.hpp"
#include "console/linux/terminal_modes.hpp"

namespace lumeks {

bool terminal_takes_exact_colors(Nanos wait, std::string& other_input) {
  const Nanos deadline = monotonic_clock() + wait;
  ColorReplies replies;
  // A terminal that cannot be written to will not answer; the first frame finds out the rest.
  if (put(COLOR_QUERY)) {
    char buffer[512];
    // Keys typed meanwhile are kept as one look at the keyboard keeps them, no more: a flood
    // stays in the terminal (the replies behind it then come too late to count).
    for (std::size_t taken = 0; !replies.complete() && taken < INPUT_ROUND_BYTES;) {
      const Nanos left = deadline - monotonic_clock();
      if (left <= Nanos::zero()) break;
      const timespec timeout = timeout_of(left);
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      const int ready = ppoll(&fd, 1, &timeout, nullptr);
      if (ready < 0 && errno == EINTR) continue;  // the signal waits for the platform's next look
      if (ready <= 0 || (fd.revents & POLLIN) == 0) break;
      const ssize_t count = read(STDIN_FILENO, buffer, std::min(sizeof buffer, INPUT_ROUND_BYTES - taken));
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) break;  // hung up: the platform's own reads will say so
      taken += static_cast<std::size_t>(count);
      replies.feed({buffer, static_cast<std::size_t>(count)});
    }
  }
  other_input += replies.take_other_input();
  return replies.exact_colors();
}

}  // namespace lumeks
