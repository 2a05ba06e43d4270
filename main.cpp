// lumeks: a geography quiz for the terminal.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "console/console.hpp"
#include "console/idle_limit.hpp"
#include "console/locale_name.hpp"
#include "console/linux/charset.hpp"
#include "console/linux/signals.hpp"
#include "console/linux/terminal_platform.hpp"
#include "console/sound/alsa_tone_sink.hpp"
#include "console/sound/tone_player.hpp"
#include "session/main_line.hpp"

#ifndef LUMEKS_VERSION
#error "LUMEKS_VERSION is the project's version, defined by the build"
#endif
#ifndef LUMEKS_STRICT_CONTRACTS
#error "LUMEKS_STRICT_CONTRACTS (1 for the tests' build, 0 for the installed program) is defined by the build"
#endif

namespace {

// The usage spells the answer digits out: another count of options needs its text changed.
static_assert(lumeks::OPTION_COUNT == 7, "the usage text spells the answer digits 1...7");

// Short on purpose: the manual page has the rest. Only characters the 8-bit Cyrillic sets all
// have, so that the text reads the same in any terminal the program supports.
constexpr std::string_view USAGE =
    "Использование: lumeks [--help | --version]\n"
    "\n"
    "ЛУМЕКС - географическая викторина во весь экран терминала: в какой части\n"
    "света лежит страна или территория? Без аргументов начинает игру.\n"
    "\n"
    "  1...7   выбор ответа\n"
    "  F1      справка по клавишам\n"
    "  F2      включение/выключение звука\n"
    "  Enter   следующий экран; на вопросе - конец тура и его итоги\n"
    "  Esc     выход из тура; на последнем запросе - завершение программы\n"
    "\n"
    "  --help     эта справка\n"
    "  --version  версия программы\n"
    "\n"
    "Нужен терминал не меньше 80x24. Подробнее: man 6 lumeks\n";

enum class Action { play, help, version, wrong };

struct Arguments {
  Action action = Action::play;
  std::string_view wrong;  // the first argument not understood
};

// A wrong argument anywhere makes the whole line wrong; otherwise the first request counts.
Arguments read_arguments(int argc, char** argv) {
  Arguments result;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    Action action = Action::wrong;
    if (arg == "--help") action = Action::help;
    if (arg == "--version") action = Action::version;
    if (action == Action::wrong) return {Action::wrong, arg};
    if (result.action == Action::play) result.action = action;
  }
  return result;
}

// Writes UTF-8 text in the terminal's own character set.
class Speaker {
 public:
  explicit Speaker(std::string codeset) : codeset_(std::move(codeset)) {}
  const std::string& codeset() const { return codeset_; }
  void say(std::FILE* stream, std::string_view utf8) const {
    const std::string text = lumeks::text_for_codeset(utf8, codeset_);
    std::fwrite(text.data(), 1, text.size(), stream);
  }
  // A text that could not be written (a full disk, a closed pipe) is a failure the caller must see.
  int told(std::string_view utf8) const {
    say(stdout, utf8);
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    say(stderr, "lumeks: не удалось вывести текст\n");
    return 1;
  }

 private:
  std::string codeset_;
};

// Only the character set comes from the locale: numbers and the clock keep the program's format.
// A locale the machine has not installed still names the set its terminal works in.
Speaker speaker_for_locale() {
  const bool locale_loaded = std::setlocale(LC_CTYPE, "") != nullptr;
  return Speaker(locale_loaded ? lumeks::current_codeset() : lumeks::codeset_named_by(std::getenv));
}

// --help, --version and a wrong argument are answered before the terminal is looked at, so that
// --help works in a pipe and a typo never touches the screen. Nothing to play: the status.
std::optional<int> answer_arguments(const Arguments& arguments, const Speaker& speaker) {
  switch (arguments.action) {
    case Action::help: return speaker.told(USAGE);
    case Action::version: return speaker.told("lumeks " LUMEKS_VERSION "\n");
    case Action::wrong:
      // The argument goes out as it came, in the terminal's own set already.
      speaker.say(stderr, "lumeks: неизвестный аргумент: ");
      std::fwrite(arguments.wrong.data(), 1, arguments.wrong.size(), stderr);
      speaker.say(stderr, "\n");
      speaker.say(stderr, USAGE);
      return 2;
    case Action::play: break;
  }
  return std::nullopt;
}

// A terminal that cannot draw, a character set the quiz cannot show or a bad idle limit is
// refused in words before the screen is touched. Nothing wrong: the idle limit to play with.
std::optional<lumeks::IdleLimit> check_start(const Speaker& speaker) {
  using namespace lumeks;
  if (const auto problem = terminal_problem()) {
    speaker.say(stderr, "lumeks: " + *problem + "\n");
    return std::nullopt;
  }
  if (const auto problem = codeset_problem(speaker.codeset())) {
    speaker.say(stderr, "lumeks: " + *problem + "\n");
    return std::nullopt;
  }
  const char* idle_minutes = std::getenv("LUMEKS_IDLE_MINUTES");
  const IdleLimit idle = idle_limit_from(idle_minutes);
  if (!idle.valid) {
    speaker.say(stderr, std::string("lumeks: LUMEKS_IDLE_MINUTES=") + idle_minutes +
                            ": нужно число минут, например 30 или 0.5 (0 - без ограничения)\n");
    return std::nullopt;
  }
  return idle;
}

// How the run ended: a status, and a signal to end by once the terminal is given back.
struct Ending {
  int status = 0;
  int signal = 0;
};

Ending play(const Speaker& speaker, const lumeks::IdleLimit& idle) {
  using namespace lumeks;
  Ending ending;
  try {
    // Made before the platform and given up after it: the last tones drain as the terminal is
    // given back.
    TonePlayer tones(make_alsa_tone_sink());
    const char* term = std::getenv("TERM");
    const TerminalCharset charset = charset_for_terminal(speaker.codeset(), term != nullptr ? term : "");
    TerminalPlatform platform(tones, charset.glyphs, charset.utf8_for_the_run);
    Console console(platform);
    console.set_idle_limit(idle.limit);
    console.repair_broken_contracts(!LUMEKS_STRICT_CONTRACTS);
    try {
      run_program(console);
    } catch (const ExitRequest& request) {
      ending = {request.status, request.signal};
    }
  } catch (const std::bad_alloc&) {
    // The platform has given the terminal back by now; the message may have to do without memory.
    static constexpr char OUT_OF_MEMORY[] = "lumeks: не хватило памяти\n";
    try {
      speaker.say(stderr, OUT_OF_MEMORY);
    } catch (const std::bad_alloc&) {
      std::fwrite(OUT_OF_MEMORY, 1, sizeof OUT_OF_MEMORY - 1, stderr);
    }
    ending.status = 1;
  } catch (const std::logic_error& error) {
    // A broken contract of the program's own that could not be repaired; its English detail
    // only in the tests' build.
    speaker.say(stderr, std::string("lumeks: внутренняя ошибка программы") +
                            (LUMEKS_STRICT_CONTRACTS ? std::string(": ") + error.what() : std::string()) + "\n");
    ending.status = 1;
  } catch (const std::exception& error) {
    // The platform has given the terminal back by now, so the message is seen, not lost behind
    // the quiz's screen.
    speaker.say(stderr, std::string("lumeks: ") + error.what() + "\n");
    ending.status = 1;
  }
  return ending;
}

// The terminal is given back by now; let the parent see a signal as the way the run ended.
int end_as(const Ending& ending) {
  if (ending.signal != 0) lumeks::end_by_signal(ending.signal);
  // A tone thread stuck in the sound library may hold its locks, which the library's exit
  // handlers would wait for: end without them.
  if (lumeks::TonePlayer::thread_left_behind()) {
    std::fflush(nullptr);
    std::_Exit(ending.status);
  }
  return ending.status;
}

}  // namespace

int main(int argc, char** argv) {
  const Speaker speaker = speaker_for_locale();
  if (const auto status = answer_arguments(read_arguments(argc, argv), speaker)) return *status;
  const auto idle = check_start(speaker);
  if (!idle) return 1;
  return end_as(play(speaker, *idle));
}
