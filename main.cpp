// lumeks: a geography quiz for the terminal.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "console/console.hpp"
#include "console/idle_limit.hpp"
#include "console/locale_name.hpp"
#include "console/linux/charset.hpp"
#include "console/linux/terminal_platform.hpp"
#include "console/sound/alsa_tone_sink.hpp"
#include "console/sound/tone_player.hpp"
#include "session/main_line.hpp"

#ifndef LUMEKS_VERSION
#error "LUMEKS_VERSION is the project's version, defined by the build"
#endif

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  using namespace lumeks;
  // Only the character set comes from the locale: numbers and the clock keep the program's format.
  // A locale the machine has not installed still names the set its terminal works in.
  const bool locale_loaded = std::setlocale(LC_CTYPE, "") != nullptr;
  const std::string codeset = locale_loaded ? current_codeset() : codeset_named_by(std::getenv);
  const auto say = [&codeset](std::FILE* stream, std::string_view utf8) {
    const std::string text = text_for_codeset(utf8, codeset);
    std::fwrite(text.data(), 1, text.size(), stream);
  };

  // Before the terminal check, so that --help works in a pipe and a typo never touches the screen.
  const Arguments arguments = read_arguments(argc, argv);
  // A text that could not be written (a full disk, a closed pipe) is a failure the caller must see.
  const auto told = [&say](std::string_view utf8) {
    say(stdout, utf8);
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    say(stderr, "lumeks: не удалось вывести текст\n");
    return 1;
  };
  switch (arguments.action) {
    case Action::help: return told(USAGE);
    case Action::version: return told("lumeks " LUMEKS_VERSION "\n");
    case Action::wrong:
      // The argument goes out as it came, in the terminal's own set already.
      say(stderr, "lumeks: неизвестный аргумент: ");
      std::fwrite(arguments.wrong.data(), 1, arguments.wrong.size(), stderr);
      say(stderr, "\n");
      say(stderr, USAGE);
      return 2;
    case Action::play: break;
  }

  if (const auto problem = terminal_problem()) {
    say(stderr, "lumeks: " + *problem + "\n");
    return 1;
  }
  if (const auto problem = codeset_problem(codeset)) {
    say(stderr, "lumeks: " + *problem + "\n");
    return 1;
  }
  const char* idle_minutes = std::getenv("LUMEKS_IDLE_MINUTES");
  const IdleLimit idle = idle_limit_from(idle_minutes);
  if (!idle.valid) {
    say(stderr, std::string("lumeks: LUMEKS_IDLE_MINUTES=") + idle_minutes +
                    ": нужно число минут, например 30 или 0.5 (0 - без ограничения)\n");
    return 1;
  }
  int signal_to_raise = 0;
  int status = 0;
  try {
    // Made before the platform and given up after it: the last tones drain as the terminal is
    // given back.
    TonePlayer tones(make_alsa_tone_sink());
    const char* term = std::getenv("TERM");
    const TerminalCharset charset = charset_for_terminal(codeset, term != nullptr ? term : "");
    TerminalPlatform platform(tones, charset.glyphs, charset.utf8_for_the_run);
    Console console(platform);
    console.set_idle_limit(idle.limit);
    try {
      run_program(console);
    } catch (const ExitRequest& request) {
      status = request.status;
      signal_to_raise = request.signal;
    }
  } catch (const std::bad_alloc&) {
    // The platform has given the terminal back by now; the message may have to do without memory.
    static constexpr char OUT_OF_MEMORY[] = "lumeks: не хватило памяти\n";
    try {
      say(stderr, OUT_OF_MEMORY);
    } catch (const std::bad_alloc&) {
      std::fwrite(OUT_OF_MEMORY, 1, sizeof OUT_OF_MEMORY - 1, stderr);
    }
    status = 1;
  } catch (const std::exception& error) {
    // The platform has given the terminal back by now, so the message is seen, not lost behind
    // the quiz's screen.
    say(stderr, std::string("lumeks: ") + error.what() + "\n");
    status = 1;
  }
  // The terminal is given back by now; let the parent see a signal as the way the run ended.
  if (signal_to_raise != 0) {
    std::signal(signal_to_raise, SIG_DFL);
    std::raise(signal_to_raise);
  }
  // A tone thread stuck in the sound library may hold its locks, which the library's exit
  // handlers would wait for: end without them.
  if (TonePlayer::thread_left_behind()) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
