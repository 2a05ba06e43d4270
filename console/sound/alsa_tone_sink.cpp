#include "console/sound/alsa_tone_sink.hpp"

namespace lumeks {

bool write_frames(const std::int16_t* samples, std::size_t count, const FrameWriter& writei,
                  const StreamRecovery& recover) {
  // A device that keeps failing, even recoverably, would otherwise be retried for ever.
  constexpr int MAX_WRITE_FAILURES = 8;
  int failures = 0;
  while (count > 0) {
    const long written = writei(samples, count);
    if (written > 0) {
      samples += written;
      count -= static_cast<std::size_t>(written);
      failures = 0;
      continue;
    }
    if (++failures > MAX_WRITE_FAILURES || (written < 0 && recover(static_cast<int>(written)) < 0)) return false;
  }
  return true;
}

}  // namespace lumeks

#if LUMEKS_HAVE_ALSA

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace lumeks {
namespace {

constexpr unsigned SAMPLE_RATE = 48000;
constexpr unsigned LATENCY_US = 40000;
// A square wave at full scale is harsh; about a fifth of it is a plain beep.
constexpr double AMPLITUDE = 0.22 * 32767;
// Sudden steps from or to silence click; 2 ms ramps do not.
constexpr std::int64_t RAMP_FRAMES = SAMPLE_RATE / 500;
constexpr std::size_t CHUNK_FRAMES = SAMPLE_RATE / 100;

// The library prints its complaints to stderr by default; a failure here only means silence.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// The functions used, typed by the headers and found in the library loaded at run time.
struct Alsa {
  decltype(&snd_lib_error_set_handler) lib_error_set_handler = nullptr;
  decltype(&snd_pcm_open) open = nullptr;
  decltype(&snd_pcm_nonblock) nonblock = nullptr;
  decltype(&snd_pcm_set_params) set_params = nullptr;
  decltype(&snd_pcm_writei) writei = nullptr;
  decltype(&snd_pcm_recover) recover = nullptr;
  decltype(&snd_pcm_drain) drain = nullptr;
  decltype(&snd_pcm_prepare) prepare = nullptr;
  decltype(&snd_pcm_close) close = nullptr;
};

template <class Function>
bool find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

class AlsaToneSink final : public ToneSink {
 public:
  ~AlsaToneSink() override {
    if (pcm_ != nullptr) alsa_.close(pcm_);
    // The library stays loaded: the sound server's plugin may leave threads or exit handlers
    // behind, and unloading code under them would crash at exit.
  }

  void play(const Tone& tone) override {
    if (!ready()) return;
    const auto frames = static_cast<std::int64_t>(
        std::llround(static_cast<double>(tone.duration.count()) * SAMPLE_RATE / 1e9));
    if (frames <= 0) return;
    const std::int64_t ramp = std::min(RAMP_FRAMES, frames / 2);
    // Above half the sample rate a square wave only folds back into noise.
    const bool audible = std::isfinite(tone.hz) && tone.hz > 0 && tone.hz < SAMPLE_RATE / 2.0;
    std::array<std::int16_t, CHUNK_FRAMES> chunk{};
    for (std::int64_t done = 0; done < frames;) {
      const auto count = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK_FRAMES, frames - done));
      for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t frame = done + static_cast<std::int64_t>(i);
        const std::int64_t edge = std::min(frame, frames - 1 - frame);
        const double gain = ramp > 0 && edge < ramp ? static_cast<double>(edge) / static_cast<double>(ramp) : 1.0;
        // From the frame's own number, not summed step by step: a sum drifts, and a half-period
        // that should end exactly on a frame then ends one frame late.
        const double phase = audible ? std::fmod(static_cast<double>(frame) * tone.hz / SAMPLE_RATE, 1.0) : 0;
        const double level = !audible ? 0 : phase < 0.5 ? AMPLITUDE : -AMPLITUDE;
        chunk[i] = static_cast<std::int16_t>(std::lround(level * gain));
      }
      if (!write(chunk.data(), count)) return;
      done += static_cast<std::int64_t>(count);
    }
  }

  void idle() override {
    if (pcm_ == nullptr || silent_) return;
    alsa_.drain(pcm_);
    if (alsa_.prepare(pcm_) < 0) go_silent();
  }

 private:
  bool ready() {
    if (silent_) return false;
    if (pcm_ == nullptr && !open_device()) go_silent();
    return !silent_;
  }

  bool open_device() {
    void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    if (!(find(library, "snd_lib_error_set_handler", alsa_.lib_error_set_handler) &&
          find(library, "snd_pcm_open", alsa_.open) && find(library, "snd_pcm_nonblock", alsa_.nonblock) &&
          find(library, "snd_pcm_set_params", alsa_.set_params) && find(library, "snd_pcm_writei", alsa_.writei) &&
          find(library, "snd_pcm_recover", alsa_.recover) && find(library, "snd_pcm_drain", alsa_.drain) &&
          find(library, "snd_pcm_prepare", alsa_.prepare) && find(library, "snd_pcm_close", alsa_.close))) {
      return false;
    }
    alsa_.lib_error_set_handler(ignore_alsa_error);
    // Opened without blocking, so that a device held by someone else fails instead of waiting;
    // then blocking, so that writes pace themselves to the sound.
    snd_pcm_t* pcm = nullptr;
    if (alsa_.open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
    if (alsa_.nonblock(pcm, 0) < 0 ||
        alsa_.set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, SAMPLE_RATE, 1, LATENCY_US) < 0) {
      alsa_.close(pcm);
      return false;
    }
    pcm_ = pcm;
    return true;
  }

  bool write(const std::int16_t* samples, std::size_t count) {
    const bool written = write_frames(
        samples, count,
        [this](const std::int16_t* from, std::size_t frames) -> long { return alsa_.writei(pcm_, from, frames); },
        // An underrun between tones is normal; recover() restarts the stream.
        [this](int error) { return alsa_.recover(pcm_, error, 1); });
    if (!written) go_silent();
    return written;
  }

  void go_silent() {
    silent_ = true;
    if (pcm_ != nullptr) alsa_.close(pcm_);
    pcm_ = nullptr;
  }

  Alsa alsa_;
  snd_pcm_t* pcm_ = nullptr;
  bool silent_ = false;
};

}  // namespace

std::unique_ptr<ToneSink> make_alsa_tone_sink() { return std::make_unique<AlsaToneSink>(); }

}  // namespace lumeks

#else  // no ALSA headers at build time: tones are not heard

namespace lumeks {
namespace {

class SilentToneSink final : public ToneSink {
 public:
  void play(const Tone&) override {}
};

}  // namespace

std::unique_ptr<ToneSink> make_alsa_tone_sink() { return std::make_unique<SilentToneSink>(); }

}  // namespace lumeks

#endif
