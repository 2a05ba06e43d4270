// The sound as it really leaves the program: the real sound library, with a configuration of the
// test's own that writes the samples into a file (over the null device, so no card or server is
// needed) or that fails in the ways machines fail. First the sound backend alone, through the
// tone probe; then the whole quiz in a terminal.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

#include "support/run_command.hpp"
#include "console/cp866.hpp"
#include "console/sound/tone_player.hpp"
#include "end_to_end/processes.hpp"
#include "end_to_end/quiz_screens.hpp"

namespace lumeks::e2e {
namespace {

// What a tone must be, from the quiz's own record of its sound: 48 kHz mono 16-bit samples, a
// square wave at about a fifth of full scale, one clock tick (0.0549 s) long, with linear ramps
// of 2 ms at both ends.
constexpr unsigned RATE = 48000;
constexpr double TICK_SECONDS = 0.0549;
constexpr double LEVEL = 0.22 * 32767;
constexpr double RAMP_SECONDS = 0.002;
constexpr int RIGHT_HZ = 400;
constexpr int WRONG_HZ = 300;

// Checks the whole captured stream: its format, and the tones `hz` in this order, each right in
// frequency, length, level and ramps, and nothing else (no samples between the tones).
void expect_stream(const WavStream& wav, const std::vector<int>& hz, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(wav.format_tag, 1) << "not integer PCM";
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bits, 16);
  EXPECT_EQ(wav.rate, RATE);
  const ToneStream stream = split_tones(wav.samples, wav.rate);
  EXPECT_EQ(stream.stray, "");
  ASSERT_EQ(stream.tones.size(), hz.size()) << "tones in the stream";
  std::ostringstream figures;
  for (std::size_t i = 0; i < hz.size(); ++i) {
    const ToneHeard& tone = stream.tones[i];
    SCOPED_TRACE("tone " + std::to_string(i + 1) + " of " + std::to_string(hz[i]) + " Hz");
    // A wrong rate at the device shifts every tone (48 kHz samples played at 44.1 kHz: 367.5 Hz).
    EXPECT_NEAR(tone.hz, hz[i], hz[i] * 0.002);
    // Both halves of every period alike: a square wave, not a wave that drifts.
    EXPECT_LE(tone.longest_half - tone.shortest_half, 1);
    EXPECT_NEAR(static_cast<double>(tone.frames), wav.rate * TICK_SECONDS, 2.0) << "frames";
    EXPECT_NEAR(tone.peak, LEVEL, 0.005 * 32767) << "peak level";
    EXPECT_EQ(ramp_problem(wav.samples, tone, tone.peak, wav.rate * RAMP_SECONDS), "");
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s%.2f Hz, %zu frames (%.2f ms), peak %d (%.4f of full scale), ramps of %zu and %zu frames",
                  i == 0 ? "" : "; ", tone.hz, tone.frames, 1000.0 * static_cast<double>(tone.frames) / wav.rate,
                  tone.peak, tone.peak / 32768.0, tone.rise, tone.fall);
    figures << line;
  }
  report_figure(what, std::to_string(wav.rate) + " Hz, " + std::to_string(wav.channels) + " channel, " +
                          std::to_string(wav.bits) + "-bit PCM; " + figures.str());
}

// The captured stream once it holds `tones` tones (or more), polled with a deadline.
WavStream await_tones(const std::string& path, std::size_t tones, Millis deadline = DEFAULT_DEADLINE) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const std::optional<WavStream> wav = read_wav(path);
    if (wav && split_tones(wav->samples, wav->rate).tones.size() >= tones) return *wav;
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("waited for " + std::to_string(tones) + " tones in " + path + "; it holds " +
                               (wav ? std::to_string(wav->samples.size()) + " samples" : std::string("no WAV data")));
    }
    std::this_thread::sleep_for(10ms);
  }
}

// ---- The sound backend alone

struct ProbeRun {
  cli::Result result;
  std::vector<std::string> lines;
};

ProbeRun run_probe(const std::string& dir, std::string_view config, const std::vector<std::string>& args,
                   std::vector<std::string> env = {}) {
  env.push_back(write_sound_config(dir, config));
  std::vector<std::string> argv = {LUMEKS_TONE_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  ProbeRun run{cli::run_piped({argv, env, std::chrono::seconds(30)}), {}};
  std::istringstream out(run.result.out);
  for (std::string line; std::getline(out, line);) run.lines.push_back(line);
  return run;
}

// "tone 400 queued 12 us" gives 12 us.
Micros probe_time(const std::string& line) {
  const auto end = line.rfind(" us");
  const auto start = line.rfind(' ', end - 1);
  return Micros(std::stoll(line.substr(start + 1, end - start - 1)));
}

TEST(SoundBackend, WritesEachToneWhole) {
  cli::TempDir dir;
  const std::string tick = std::to_string(static_cast<int>(TICK_SECONDS * 1e6));
  const ProbeRun run = run_probe(dir.path(), FILE_SOUND,
                                 {"tone", "400", tick, "tone", "300", tick, "drain", "5000", "tone", "400", tick,
                                  "drain", "5000"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "") << "the sound library spoke on the terminal";
  ASSERT_EQ(run.lines.size(), 6u) << run.result.out;
  EXPECT_TRUE(run.lines[2].starts_with("drain drained")) << run.lines[2];
  EXPECT_TRUE(run.lines[4].starts_with("drain drained")) << run.lines[4];
  EXPECT_TRUE(run.lines[5].starts_with("end working")) << run.lines[5];
  const std::optional<WavStream> wav = read_wav(dir.path() + "/tones.wav");
  ASSERT_TRUE(wav) << "no WAV file was written";
  expect_stream(*wav, {400, 300, 400}, "stream of the tone probe");
}

// Sound that cannot be had. The backend goes silent, and neither a tone nor the end waits for it.
struct Failure {
  const char* name;
  std::string config;
  bool no_library = false;  // the sound library cannot be loaded
  bool fifo = false;        // {dir}/stuck.fifo made, which nobody reads
  bool hangs = false;       // the device takes no samples and never fails
  // A stand-in for the library whose write hangs holding a lock that its exit handler takes: a
  // process that runs exit handlers behind the stuck tone thread never ends.
  bool locks_up = false;
};

void PrintTo(const Failure& c, std::ostream* out) { *out << c.name; }

const std::vector<Failure>& failures() {
  static const std::vector<Failure> cases = {
      // Card 31 is the last a machine can have, and none has it in practice.
      {"NoCard", "pcm.!default { type hw; card 31 }\n"},
      {"UnknownPcm", "pcm.!default \"no_such_device\"\n"},
      {"SyntaxError", "pcm.!default { type null\n"},
      {"FileOnDevFull", "pcm.!default { type file; slave.pcm { type null }; file \"/dev/full\"; format \"raw\" }\n"},
      // A hung sound server: the samples go into a FIFO that nobody reads.
      {"StuckDevice",
       "pcm.!default { type file; slave.pcm { type null }; file \"{dir}/stuck.fifo\"; format \"raw\" }\n", false, true,
       true},
      // Were the library loaded after all, its samples would show up in tones.wav.
      {"NoLibrary", std::string(FILE_SOUND), true},
      {"LockedUpLibrary", std::string(NULL_SOUND), false, false, true, true},
  };
  return cases;
}

std::vector<std::string> failure_environment(const Failure& c) {
  if (c.no_library) return {std::string("LD_PRELOAD=") + LUMEKS_NO_LIBASOUND};
  if (c.locks_up) return {std::string("LD_PRELOAD=") + LUMEKS_LOCKING_LIBASOUND};
  return {};
}

void prepare(const Failure& c, const std::string& fifo) {
  if (c.fifo) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
}

class SoundBackendFailureTest : public ::testing::TestWithParam<Failure> {};

TEST_P(SoundBackendFailureTest, NeverHoldsATonePastItsTimeNorTheEnd) {
  const Failure& c = GetParam();
  cli::TempDir dir;
  prepare(c, dir.path() + "/stuck.fifo");
  const std::string tick = std::to_string(static_cast<int>(TICK_SECONDS * 1e6));
  // As in the quiz: a tone, a second's pause, another, and the drain at the end.
  const ProbeRun run = run_probe(dir.path(), c.config,
                                 {"tone", "400", tick, "wait", "1500", "tone", "300", tick, "drain", "1500"},
                                 failure_environment(c));
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "") << "the sound library spoke on the terminal";
  ASSERT_EQ(run.lines.size(), 4u) << run.result.out;
  for (const std::string& line : run.lines) {
    EXPECT_LT(probe_time(line), 1s) << line;
    report_figure(std::string(c.name) + ": " + line.substr(0, line.rfind(' ', line.rfind(" us") - 1)),
                  milliseconds(probe_time(line)));
  }
  if (c.hangs) {
    // Found stuck by the second tone, which is dropped, and given up: the end does not wait.
    EXPECT_EQ(run.lines[1].substr(0, 15), "tone 300 droppe") << run.lines[1];
    EXPECT_TRUE(run.lines[3].starts_with("end given-up")) << run.lines[3];
  }
  if (c.no_library) {
    struct stat file{};
    EXPECT_NE(stat((dir.path() + "/tones.wav").c_str(), &file), 0) << "the sound library was loaded";
  }
}

INSTANTIATE_TEST_SUITE_P(Sound, SoundBackendFailureTest, ::testing::ValuesIn(failures()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The whole quiz

std::string counters(int right, int wrong) {
  char text[16];
  std::snprintf(text, sizeof text, "231:%03d:%03d", right, wrong);
  return text;
}

// Nothing on the question screen but its own elements: every other cell blank, and the blue
// background everywhere. Anything the sound library printed would show up here.
Check nothing_stray(const TmuxTerminal& t) {
  return [background = t.background(color::blue)](const Capture& screen) -> std::string {
    // Where something may stand, row by row, as column ranges.
    std::vector<std::vector<std::pair<int, int>>> allowed(26);
    allowed[3] = {{5, 10}, {38, 48}, {51, 68}, {71, 74}};
    for (const int row : {4, 9, 10, 23}) allowed[static_cast<std::size_t>(row)] = {{5, 74}};
    allowed[7] = {{5, 20}};
    allowed[12] = {{5, 19}};
    for (AnswerCode code = 1; code <= OPTION_COUNT; ++code) {
      const std::string text = option_text(code);
      int cells = 0;
      for (std::size_t pos = 0; pos < text.size(); ++cells) decode_utf8(text, pos);
      allowed[static_cast<std::size_t>(13 + code)] = {{5, 4 + cells}};
    }
    for (int row = 1; row <= screen.rows(); ++row) {
      for (int column = 1; column <= screen.columns(); ++column) {
        const auto& spans = allowed[static_cast<std::size_t>(std::min(row, 25))];
        const bool inside = std::any_of(spans.begin(), spans.end(),
                                        [&](const auto& span) { return column >= span.first && column <= span.second; });
        if (!inside && screen.cell(row, column).ch != U' ') {
          return "a stray character at row " + std::to_string(row) + " column " + std::to_string(column);
        }
      }
    }
    return background(screen);
  };
}

struct Answered {
  QuestionShown next;
  Micros to_marks{};
};

// Answers `chosen`, timed from the key to the marks on the screen, the screen checked whole.
Answered answer_timed(TmuxTerminal& t, const QuestionShown& question, AnswerCode chosen, int right, int wrong,
                      bool sound_on) {
  std::vector<Check> marks = marked_options(t, question.right, chosen);
  marks.push_back(nothing_stray(t));
  const auto sent = std::chrono::steady_clock::now();
  t.keys({std::to_string(chosen)});
  t.await("the marks of answer " + std::to_string(question.number), marks);
  Answered answered;
  answered.to_marks = std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - sent);
  std::vector<Check> next = question_screen(t, question.number + 1, counters(right, wrong), sound_on, question.name);
  next.push_back(nothing_stray(t));
  answered.next = question_on(t.await("question " + std::to_string(question.number + 1), next));
  return answered;
}

TEST(Sound, TheQuizSoundsRightAndWrongAndNothingWhileSwitchedOff) {
  TmuxTerminal t({.sound_config = std::string(FILE_SOUND)});
  const std::string wav = t.file("tones.wav");
  QuestionShown question = reach_first_question(t);

  question = answer_timed(t, question, question.right, 1, 0, true).next;
  await_tones(wav, 1);
  question = answer_timed(t, question, wrong_answer(question.right), 1, 1, true).next;
  await_tones(wav, 2);

  t.keys({"F2"});
  t.await("the sound switched off", {t.text(3, 71, "ЗВУК", color::light_grey)});
  const std::size_t samples_before = read_wav(wav).value_or(WavStream{}).samples.size();
  question = answer_timed(t, question, question.right, 2, 1, false).next;
  // The next question stands a second after the answer: a tone would long have been written.
  EXPECT_EQ(read_wav(wav).value_or(WavStream{}).samples.size(), samples_before) << "samples while the sound was off";

  t.keys({"F2"});
  t.await("the sound switched on", {t.text(3, 71, "ЗВУК", color::white)});
  question = answer_timed(t, question, question.right, 3, 1, true).next;
  await_tones(wav, 3);

  quit_from_question(t);
  expect_terminal_given_back(t, 0);
  // Closed by now, with its sizes filled in.
  const std::optional<WavStream> stream = read_wav(wav);
  ASSERT_TRUE(stream);
  expect_stream(*stream, {RIGHT_HZ, WRONG_HZ, RIGHT_HZ}, "stream of the quiz");
}

class QuizSoundFailureTest : public ::testing::TestWithParam<Failure> {};

// Answers are marked at once and the program ends at once, whatever the sound does. With a stuck
// device it takes more answers than the queue holds to show that none of them waits; the library
// that locks up stalls the queue alike, and is there for the end.
TEST_P(QuizSoundFailureTest, AnswersAreMarkedAtOnceAndTheEndDoesNotWait) {
  const Failure& c = GetParam();
  TmuxTerminal t({.sound_config = c.config, .environment = failure_environment(c)});
  prepare(c, t.file("stuck.fifo"));
  const int answers = c.hangs && !c.locks_up ? TONE_QUEUE_CAPACITY + 8 : 3;

  QuestionShown question = reach_first_question(t);
  int right = 0, wrong = 0;
  std::vector<Micros> times;
  for (int i = 0; i < answers; ++i) {
    const bool is_right = i % 2 == 0;
    (is_right ? right : wrong) += 1;
    const Answered answered =
        answer_timed(t, question, is_right ? question.right : wrong_answer(question.right), right, wrong, true);
    times.push_back(answered.to_marks);
    question = answered.next;
  }
  const Micros slowest = *std::max_element(times.begin(), times.end());
  Micros total{};
  for (const Micros time : times) total += time;
  report_figure(std::string(c.name) + ": key to marks over " + std::to_string(answers) + " answers",
                "slowest " + milliseconds(slowest) + ", mean " + milliseconds(total / answers));
  // Generous for a loaded machine; a tone that waited for the device took seconds.
  EXPECT_LT(slowest, 1s);

  t.keys({"Escape"});
  t.await("the prompt", continue_prompt_counting(t, 60, 55));
  t.keys({"Escape"});
  t.await("the exit screen", {exit_screen(t), t.background(color::blue)});
  const pid_t pid = t.program();
  const auto start_time = t.program_start_time();
  const auto sent = std::chrono::steady_clock::now();
  t.keys({"Escape"});
  const bool gone = wait_gone(pid, start_time, 5s).has_value();
  // A program hung at its end is stopped here, by its own PID: nothing else would end it.
  if (!gone && process_running(pid, start_time)) kill(pid, SIGKILL);
  ASSERT_TRUE(gone) << "still running five seconds after the last Esc";
  const auto took = std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - sent);
  report_figure(std::string(c.name) + ": gone after the last Esc in", milliseconds(took));
  EXPECT_LT(took, 1500ms);
  expect_terminal_given_back(t, 0);
  if (c.no_library) {
    struct stat file{};
    EXPECT_NE(stat(t.file("tones.wav").c_str(), &file), 0) << "the sound library was loaded";
  }
}

INSTANTIATE_TEST_SUITE_P(Sound, QuizSoundFailureTest, ::testing::ValuesIn(failures()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumeks::e2e
