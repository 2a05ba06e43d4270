// Sound in the tests goes only where a configuration of the test's own sends it: the null device,
// or a file that the test reads back. No test reaches the machine's sound card or server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeks::e2e {

// Every sample thrown away, without a card or a server.
inline constexpr std::string_view NULL_SOUND = "pcm.!default { type null }\n";
// Every sample written to {dir}/tones.wav, as the program sends it.
inline constexpr std::string_view FILE_SOUND =
    "pcm.!default { type file; slave.pcm { type null }; file \"{dir}/tones.wav\"; format \"wav\" }\n";

// Writes `config` (with "{dir}" made `dir`) to dir/asound.conf; gives the variable that points the
// sound library at it, as NAME=value.
std::string write_sound_config(const std::string& dir, std::string_view config);
// The variable for NULL_SOUND, written once into a directory of the test process's own, for
// programs a test starts without a directory of their own.
const std::string& null_sound_variable();

// A WAV file as the library's file plugin writes it. Its sizes are filled in only when the
// device is closed, so the data is read to the end of the file.
struct WavStream {
  int format_tag = 0;  // 1: integer PCM
  int channels = 0;
  unsigned rate = 0;
  int bits = 0;
  std::vector<std::int16_t> samples;  // 16-bit mono only
};
// Nothing when there is no such file or it is no WAV file (or not yet one).
std::optional<WavStream> read_wav(const std::string& path);

// One tone of the stream: it rises from a 0 sample and falls to one, with none between.
struct ToneHeard {
  std::size_t first = 0;   // sample index
  std::size_t frames = 0;  // the two zeros at its ends included
  double hz = 0;           // from its whole half-periods
  int peak = 0;            // largest magnitude
  int shortest_half = 0, longest_half = 0;  // whole half-periods, in frames
  std::size_t rise = 0, fall = 0;  // frames from each end to the first sample at the peak
};
// The tones in order. Samples that are no part of a tone (a non-zero start, a missing end) are
// reported in `stray`.
struct ToneStream {
  std::vector<ToneHeard> tones;
  std::string stray;
};
ToneStream split_tones(const std::vector<std::int16_t>& samples, unsigned rate);

// Empty when the tone starts and ends on 0 and rises and falls no faster than a linear ramp of
// `ramp_frames` to `level`; else what is wrong.
std::string ramp_problem(const std::vector<std::int16_t>& samples, const ToneHeard& tone, double level,
                         double ramp_frames);

}  // namespace lumeks::e2e
