/*
 * Points the sound library at a configuration of the test's own and measures what comes back in a
 * WAV file. read_wav turns the file into samples, split_tones cuts these at their zeros into tones
 * with figures for each, and ramp_problem goes back to the same samples to hold one tone against
 * its envelope. The file may be read while it is still being written, so an unfinished one gives a
 * partial result, not an error.
 */
#include "end_to_end/sound.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/run_command.hpp"

namespace lumeks::e2e {
namespace {

// Goes from the last byte to the first, so the bytes 80 BB 00 00 give 0xBB80, 48000. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended over the rest. The caller makes
// sure that the bytes are there.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

}  // namespace

std::string write_sound_config(const std::string& dir, std::string_view config) {
  std::string text(config);
  // The search starts again from the front after each replacement, so `dir` must not contain
  // "{dir}" itself.
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  const std::string path = dir + "/asound.conf";
  // The unnamed stream is closed at the end of this statement, so the configuration is on disk
  // before its path is handed out.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return "ALSA_CONFIG_PATH=" + path;
}

const std::string& null_sound_variable() {
  // Declared before the variable, whose initialiser writes into this directory.
  static const cli::TempDir dir;
  static const std::string variable = write_sound_config(dir.path(), NULL_SOUND);
  return variable;
}

std::optional<WavStream> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  WavStream wav;
  bool have_format = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = little_endian(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    // The fields read below lie within the first 16 bytes of the chunk, so a shorter or cut-off
    // one is passed over.
    if (id == "fmt " && size >= 16 && body + 16 <= bytes.size()) {
      wav.format_tag = static_cast<int>(little_endian(bytes, body, 2));
      wav.channels = static_cast<int>(little_endian(bytes, body + 2, 2));
      wav.rate = little_endian(bytes, body + 4, 4);
      wav.bits = static_cast<int>(little_endian(bytes, body + 14, 2));
      have_format = true;
    } else if (id == "data") {
      // Other formats are returned without samples, so the caller can still report what the format
      // was.
      if (!have_format || wav.bits != 16 || wav.channels != 1) return wav;
      // The chunk's own size is not used here; an odd byte at the end, half a sample, is left out.
      for (std::size_t i = body; i + 2 <= bytes.size(); i += 2) {
        wav.samples.push_back(static_cast<std::int16_t>(little_endian(bytes, i, 2)));
      }
      return wav;
    }
    // Chunks are padded to an even length: a body of 17 bytes is followed by one more before the
    // next chunk.
    at = body + size + (size & 1);
  }
  return have_format ? std::optional<WavStream>(wav) : std::nullopt;
}

// Neighbouring tones do not share a zero. The samples 0 5 9 -9 0 are one tone of 5 frames with
// peak 9, rise 2 and fall 1. Two zeros in a row also count as a tone, of 2 frames and peak 0, so
// silence shows up as extra tones. The first stray sample ends the search, and the tones before it
// are kept.
ToneStream split_tones(const std::vector<std::int16_t>& samples, unsigned rate) {
  ToneStream stream;
  std::size_t at = 0;
  while (at < samples.size()) {
    if (samples[at] != 0) {
      stream.stray += "sample " + std::to_string(at) + " is " + std::to_string(samples[at]) + " where a tone should begin on 0; ";
      return stream;
    }
    std::size_t end = at + 1;
    while (end < samples.size() && samples[end] != 0) ++end;
    if (end == samples.size()) {
      stream.stray += "the stream ends inside a tone begun at sample " + std::to_string(at) + "; ";
      return stream;
    }
    ToneHeard tone;
    tone.first = at;
    tone.frames = end - at + 1;
    // Runs of one sign between the zeros; the first and the last are cut by the ramps' ends.
    std::vector<int> runs;
    int run = 0;
    for (std::size_t i = at + 1; i < end; ++i) {
      tone.peak = std::max(tone.peak, std::abs(static_cast<int>(samples[i])));
      if (run > 0 && (samples[i] > 0) != (samples[i - 1] > 0)) {
        runs.push_back(run);
        run = 0;
      }
      ++run;
    }
    while (tone.rise < tone.frames && std::abs(static_cast<int>(samples[at + tone.rise])) < tone.peak) ++tone.rise;
    while (tone.fall < tone.frames && std::abs(static_cast<int>(samples[end - tone.fall])) < tone.peak) ++tone.fall;
    // The last run is never stored and the first is skipped, so two stored runs are the least that
    // leave a whole half-period; with fewer, hz stays 0.
    if (runs.size() >= 2) {
      double total = 0;
      tone.shortest_half = runs[1];
      tone.longest_half = runs[1];
      for (std::size_t i = 1; i < runs.size(); ++i) {
        total += runs[i];
        tone.shortest_half = std::min(tone.shortest_half, runs[i]);
        tone.longest_half = std::max(tone.longest_half, runs[i]);
      }
      // Twice the mean half-period is the period: halves of 60 frames at 48000 Hz give 400 Hz.
      tone.hz = rate / (2 * total / static_cast<double>(runs.size() - 1));
    }
    stream.tones.push_back(tone);
    at = end + 1;
  }
  return stream;
}

std::string ramp_problem(const std::vector<std::int16_t>& samples, const ToneHeard& tone, double level,
                         double ramp_frames) {
  const std::size_t last = tone.first + tone.frames - 1;
  if (samples[tone.first] != 0 || samples[last] != 0) return "does not begin and end on 0";
  // Walks inwards from both ends at once, so one bound serves the rise and the fall.
  for (std::size_t k = 0; k < tone.frames / 2; ++k) {
    // The 1 added leaves room for rounding. With level 7200 and a ramp of 96 frames, sample 48 may
    // reach 3601.
    const double allowed = std::min(level, level * static_cast<double>(k) / ramp_frames) + 1;
    for (const std::size_t i : {tone.first + k, last - k}) {
      const int magnitude = std::abs(static_cast<int>(samples[i]));
      if (magnitude > allowed) {
        return "sample " + std::to_string(k) + " from an end is " + std::to_string(magnitude) + ", above the " +
               std::to_string(allowed) + " a linear ramp allows";
      }
      // Past the ramp, the square wave at its full level.
      if (static_cast<double>(k) > ramp_frames + 1 && magnitude < level - 1) {
        return "sample " + std::to_string(k) + " from an end is " + std::to_string(magnitude) +
               ", below the full level " + std::to_string(level);
      }
    }
  }
  return {};
}

}  // namespace lumeks::e2e
