// LUMEKS_IDLE_MINUTES: how long a run may go without a key before it ends by itself, so that a
// seat on a shared server that a player has left frees itself. Off unless set; a quiz at home
// waits as long as it is left.
#pragma once

#include <optional>
#include <string_view>

#include "console/clock.hpp"

namespace lumeks {

struct IdleLimit {
  bool valid = true;
  std::optional<Nanos> limit;  // none: off
};

// Minutes as a decimal number ("30", "0.5"); empty or 0 is off. Anything else is not valid.
IdleLimit idle_limit_from(const char* minutes);

}  // namespace lumeks
