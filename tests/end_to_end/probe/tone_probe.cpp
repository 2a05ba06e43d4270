// The program's own tone queue and sound backend, alone, driven by the command line and sounding
// wherever the environment's sound configuration sends it. Each step prints how long it took:
//   tone HZ MICROSECONDS    queue a tone ("queued" or "dropped")
//   wait MILLISECONDS       sleep, as the quiz does between answers
//   drain MILLISECONDS      wait for the queue to play out ("drained" or "not drained")
// and at the end how long the player took to go away.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "console/sound/alsa_tone_sink.hpp"
#include "console/sound/tone_player.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long long microseconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumeks;
  auto player = std::make_unique<TonePlayer>(make_alsa_tone_sink());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view step = argv[i];
    const Clock::time_point start = Clock::now();
    if (step == "tone" && i + 2 < argc) {
      const Tone tone{std::atof(argv[i + 1]), std::chrono::microseconds(std::atoll(argv[i + 2]))};
      const bool queued = player->enqueue(tone);
      std::printf("tone %s %s %lld us\n", argv[i + 1], queued ? "queued" : "dropped", microseconds_since(start));
      ++i;
    } else if (step == "wait") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(argv[i + 1])));
    } else if (step == "drain") {
      const bool drained = player->drain(std::chrono::milliseconds(std::atoll(argv[i + 1])));
      std::printf("drain %s %lld us\n", drained ? "drained" : "not drained", microseconds_since(start));
    } else {
      std::fprintf(stderr, "tone_probe: unknown step %s\n", argv[i]);
      return 2;
    }
  }
  const bool given_up = player->given_up();
  const Clock::time_point start = Clock::now();
  player.reset();
  std::printf("end %s %lld us\n", given_up ? "given-up" : "working", microseconds_since(start));
  // As the program itself does: a thread stuck in the sound library must not hold the exit.
  if (TonePlayer::thread_left_behind()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
