// Tones through ALSA's "default" device, which on a desktop leads on to PipeWire or PulseAudio.
// The library is loaded at run time on the first tone, so the program runs, silent, without it.
#pragma once

#include "console/sound/sound_edge.hpp"

#include <memory>

#include "console/tone.hpp"

namespace lumeks {

// Meant to be driven by the TonePlayer's thread only. Any failure of the sound system makes it
// silent for good: play() then returns at once.
std::unique_ptr<ToneSink> make_alsa_tone_sink();

}  // namespace lumeks
