// The arguments of the real binary: what it prints, where, with what status, and that it leaves
// the terminal alone while doing so.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "support/required_tools.hpp"
#include "support/run_command.hpp"

namespace lumeks::cli {
namespace {

const std::string WRONG = "lumeks: неизвестный аргумент: ";
const std::string USAGE_START = "Использование: lumeks";

enum class Prints { nothing, usage, version };

struct Case {
  std::vector<std::string> args;
  int status;
  Prints out;
  const char* wrong;  // the argument the error names, or none
};

const Case CASES[] = {
    {{"--help"}, 0, Prints::usage, nullptr},
    {{"--version"}, 0, Prints::version, nullptr},
    {{"--bogus"}, 2, Prints::nothing, "--bogus"},
    {{""}, 2, Prints::nothing, ""},
    // A good argument does not save a wrong one after it, and the first request counts.
    {{"--version", "extra"}, 2, Prints::nothing, "extra"},
    {{"--help", "--version"}, 0, Prints::usage, nullptr},
};

std::string name_of(const Case& c) {
  std::string name = "lumeks";
  for (const std::string& arg : c.args) name += " '" + arg + "'";
  return name;
}

Command lumeks(const std::vector<std::string>& args, std::vector<std::string> env = {"LC_ALL=C.UTF-8"}) {
  Command command{{LUMEKS_BINARY}, std::move(env), std::chrono::seconds(20)};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return command;
}

// The whole of what a case should print, stdout and stderr in the order a terminal shows them.
void expect_prints(const Case& c, const std::string& out, const std::string& err) {
  switch (c.out) {
    case Prints::nothing: EXPECT_EQ(out, ""); break;
    case Prints::version: EXPECT_EQ(out, "lumeks " LUMEKS_VERSION "\n"); break;
    case Prints::usage:
      EXPECT_EQ(out.rfind(USAGE_START, 0), 0u) << out;
      EXPECT_NE(out.find("man 6 lumeks"), std::string::npos) << out;
      for (const char* key : {"1...7", "F1", "F2", "Enter", "Esc", "--help", "--version"}) {
        EXPECT_NE(out.find(key), std::string::npos) << key;
      }
      break;
  }
  if (c.wrong == nullptr) {
    EXPECT_EQ(err, "");
    return;
  }
  const std::string first_line = WRONG + c.wrong + "\n";
  ASSERT_EQ(err.substr(0, first_line.size()), first_line);
  EXPECT_EQ(err.rfind(USAGE_START, first_line.size()), first_line.size()) << err;
}

TEST(Arguments, InPipes) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(name_of(c));
    const Result r = run_piped(lumeks(c.args));
    EXPECT_EQ(r.status, c.status);
    expect_prints(c, r.out, r.err);
    EXPECT_EQ((r.out + r.err).find('\033'), std::string::npos) << "an escape sequence";
  }
}

TEST(Arguments, OnATerminalNothingButTheTextIsSent) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(name_of(c));
    const Result r = run_on_terminal(lumeks(c.args));
    EXPECT_EQ(r.status, c.status);
    // Each case prints to one stream only, so the terminal's record splits cleanly.
    const bool to_stderr = c.wrong != nullptr;
    expect_prints(c, to_stderr ? "" : r.out, to_stderr ? r.out : "");
    // No alternate screen, no colours, no cursor: the quiz never started.
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  }
}

TEST(Arguments, WithoutOnesAndWithoutATerminalItRefusesToStart) {
  const Result r = run_piped(lumeks({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lumeks: стандартный ввод не является терминалом\n");
}

TEST(Arguments, AFailedWriteOfTheTextIsAnError) {
  for (const char* argument : {"--help", "--version"}) {
    SCOPED_TRACE(argument);
    const Result r = run_piped({{"sh", "-c", std::string("exec '") + LUMEKS_BINARY + "' " + argument + " >/dev/full"},
                                {"LC_ALL=C.UTF-8"},
                                std::chrono::seconds(20)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumeks: не удалось вывести текст\n");
  }
}

// A terminal that cannot draw a screen is told so, in words, before anything is drawn.
TEST(Arguments, ATerminalThatCannotDrawIsRefused) {
  struct Case {
    const char* term;
    const char* message;
  };
  const Case cases[] = {
      {"TERM=dumb", "lumeks: терминал TERM=dumb не умеет рисовать экран: нужен полноэкранный терминал\n"},
      {"TERM=", "lumeks: не задан тип терминала (TERM): нужен полноэкранный терминал\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    const Result r = run_on_terminal(lumeks({}, {"LC_ALL=C.UTF-8", c.term}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.message);
  }
}

std::string converted(const std::string& from, const std::string& to, std::string bytes) {
  const iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv from " + from + " to " + to + ">";
  std::string out(bytes.size() * 4, '\0');
  char* in = bytes.data();
  std::size_t in_left = bytes.size();
  char* at = out.data();
  std::size_t out_left = out.size();
  const bool ok = iconv(cd, &in, &in_left, &at, &out_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return ok ? out : "<not convertible>";
}

TEST(Arguments, SpeakTheLocalesCyrillicSet) {
  const TempDir locales;
  const Result utf8_help = run_piped(lumeks({"--help"}));
  for (const std::string set : {"KOI8-R", "CP1251", "IBM866"}) {
    SCOPED_TRACE(set);
    const std::string locale = "ru_RU." + set;
    if (!make_locale(locales.path(), locale)) LUMEKS_SKIP_WITHOUT_TOOL("cannot make " + locale + " (Debian's locales package)");
    const std::vector<std::string> env = {"LOCPATH=" + locales.path(), "LC_ALL=" + locale};

    const Result help = run_piped(lumeks({"--help"}, env));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out, utf8_help.out);
    EXPECT_EQ(converted(set, "UTF-8", help.out), utf8_help.out);

    // Typed in that terminal, the argument comes in the set's bytes, and must go back so.
    const Result wrong = run_piped(lumeks({converted("UTF-8", set, "--ёж")}, env));
    EXPECT_EQ(wrong.status, 2);
    const std::string first_line = WRONG + "--ёж\n";
    EXPECT_EQ(converted(set, "UTF-8", wrong.err).substr(0, first_line.size()), first_line);
  }
}

}  // namespace
}  // namespace lumeks::cli
