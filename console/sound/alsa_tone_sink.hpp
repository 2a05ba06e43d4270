// Tones through ALSA's "default" device, which on a desktop leads on to PipeWire or PulseAudio.
// The library is loaded at run time on the first tone, so the program runs, silent, without it.
#pragma once

#include "console/sound/sound_edge.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "console/tone.hpp"

namespace lumeks {

// The sink's write loop, apart from the library so that a device's failures can be played to it.
// `writei` is snd_pcm_writei on the open device (frames written, or a negative error code);
// `recover` is snd_pcm_recover (0 when the stream runs again). False when the device keeps
// failing, and the sink then falls silent; a failure now and then between good writes is no such
// device (an underrun between tones is normal).
using FrameWriter = std::function<long(const std::int16_t* samples, std::size_t frames)>;
using StreamRecovery = std::function<int(int error)>;
bool write_frames(const std::int16_t* samples, std::size_t count, const FrameWriter& writei,
                  const StreamRecovery& recover);

// Meant to be driven by the TonePlayer's thread only. Any failure of the sound system makes it
// silent for good: play() then returns at once.
std::unique_ptr<ToneSink> make_alsa_tone_sink();

}  // namespace lumeks
