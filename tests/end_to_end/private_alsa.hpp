// A sound configuration of the test's own, so that the quiz it runs never reaches the machine's
// sound device: ALSA_CONFIG_PATH names a file whose default PCM is the null plugin.
#pragma once

#include <string>

namespace lumeks::e2e {

// Writes the configuration into `dir` and gives its path.
std::string write_null_alsa_config(const std::string& dir);

}  // namespace lumeks::e2e
