// The walls between the layers hold both ways: the whole product tree keeps to the table, and a
// crossing is named with its file, line, include and rule.
#include "layering/include_walls.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace lumeks::layering {
namespace {

// A file that cannot be opened reads as empty text, in which crossings_in finds nothing.
std::string read_source(const std::string& file) {
  std::ifstream in(std::string(LUMEKS_SOURCE_DIR) + "/" + file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(IncludeWalls, EveryProductFileKeepsToItsLayer) {
  const std::vector<std::string> files = product_files(LUMEKS_SOURCE_DIR);
  // With few or no files the loop below would pass having checked next to nothing.
  ASSERT_GT(files.size(), 40u) << "the product tree was not found at " << LUMEKS_SOURCE_DIR;
  for (const std::string& file : files) {
    // Checked first because crossings_in reports nothing for a file of no layer, so a new
    // directory would pass unjudged.
    ASSERT_FALSE(layer_of(file).empty()) << file << " is in no layer: add its directory to the table";
    // ADD_FAILURE does not stop the test, so one run names the crossings of the whole tree. Each
    // Crossing owns its strings and does not depend on the temporary source text.
    for (const Crossing& crossing : crossings_in(file, read_source(file))) ADD_FAILURE() << crossing.message();
  }
}

// The core's text with an operating-system header and two screen headers added: each is named.
TEST(IncludeWalls, TheCoreReachingForTheSystemAndTheScreensIsRefused) {
  // The added lines follow the real source, which has to end in a newline or the first of them
  // would join its last line.
  const std::string probe = read_source("console/text.cpp") +
                            "#include <unistd.h>\n"
                            "#include \"screens/screens.hpp\"\n"
                            "#include \"question_screen/question_screen.hpp\"\n";
  const std::vector<Crossing> found = crossings_in("console/text.cpp", probe);
  // Exactly three also shows that the file's own includes add no crossing. It is an ASSERT because
  // the lines below index the result, which keeps the order of the text.
  ASSERT_EQ(found.size(), 3u);
  // The start of the table's rule for console/, without its parenthesis; rewording that start in
  // the table means changing it here.
  const std::string rule = "console/ includes only console/ and the standard library";
  EXPECT_EQ(found[0].include, "<unistd.h>");
  EXPECT_EQ(found[1].include, "\"screens/screens.hpp\"");
  EXPECT_EQ(found[2].include, "\"question_screen/question_screen.hpp\"");
  for (const Crossing& crossing : found) {
    EXPECT_EQ(crossing.file, "console/text.cpp");
    // Stops at the colon, since the line number after it depends on the length of the real file.
    EXPECT_NE(crossing.message().find("console/text.cpp:"), std::string::npos) << crossing.message();
    EXPECT_NE(crossing.message().find(crossing.include), std::string::npos) << crossing.message();
    EXPECT_NE(crossing.message().find(rule), std::string::npos) << crossing.message();
  }
}

// One line each way a wall can be crossed, and the includes each layer may make.
TEST(IncludeWalls, EachLayerMayIncludeItsOwnAndWhatIsBelow) {
  // The file is a path to be placed in a layer and is never opened, so it need not exist.
  struct Case {
    const char* file;
    const char* include;
    bool allowed;
  };
  // Pairs worth reading together: <csignal> is refused to console/renderer.cpp, being in neither
  // header list, but allowed in console/posix/, which takes any system header.
  // "session/run_states.hpp" is refused to session/waits.cpp, which layer_of counts among the
  // screens, and allowed to session/run_program.cpp.
  const Case cases[] = {
      {"console/renderer.cpp", "#include <vector>", true},
      {"console/renderer.cpp", "#include \"console/screen_model.hpp\"", true},
      {"console/renderer.cpp", "#include <thread>", false},
      {"console/renderer.cpp", "#include <termios.h>", false},
      {"console/renderer.cpp", "#include <csignal>", false},
      {"console/renderer.cpp", "#include \"console/posix/crash_signals.hpp\"", false},
      {"console/posix/crash_signals.hpp", "#include <csignal>", true},
      {"console/posix/crash_signals.hpp", "#include \"console/clock.hpp\"", false},
      {"console/sound/tone_player.cpp", "#include \"console/posix/crash_signals.hpp\"", true},
      {"console/linux/signals.cpp", "#include \"console/posix/crash_signals.hpp\"", true},
      {"console/renderer.cpp", "#include \"console/linux/terminfo.hpp\"", false},
      {"console/renderer.cpp", "#include \"quiz_data/quiz_data.hpp\"", false},
      {"console/linux/terminfo.cpp", "#include <sys/stat.h>", true},
      {"console/linux/terminfo.cpp", "#include \"console/color_mode.hpp\"", true},
      {"console/linux/terminfo.cpp", "#include \"console/sound/tone_player.hpp\"", false},
      {"console/linux/terminfo.cpp", "#include \"session/quiz.hpp\"", false},
      {"console/sound/tone_player.cpp", "#include <thread>", true},
      {"console/sound/tone_player.cpp", "#include \"console/linux/signals.hpp\"", false},
      {"quiz_data/question_bank.cpp", "#include \"console/text.hpp\"", true},
      {"quiz_data/question_bank.cpp", "#include \"screens/screens.hpp\"", false},
      {"quiz_data/question_bank.cpp", "#include <unistd.h>", false},
      {"screens/help_screen.cpp", "#include \"session/quiz.hpp\"", true},
      {"screens/help_screen.cpp", "#include \"question_screen/question_screen.hpp\"", true},
      {"screens/help_screen.cpp", "#include \"session/main_line.hpp\"", false},
      {"screens/help_screen.cpp", "#include \"console/linux/terminal_platform.hpp\"", false},
      {"session/waits.cpp", "#include \"session/run_states.hpp\"", false},
      {"session/run_program.cpp", "#include \"session/run_states.hpp\"", true},
      {"session/run_program.cpp", "#include \"screens/screens.hpp\"", true},
      {"session/run_program.cpp", "#include \"console/sound/tone_player.hpp\"", false},
      {"session/run_program.cpp", "#include <pthread.h>", false},
      {"main.cpp", "#include \"console/linux/terminal_platform.hpp\"", true},
      {"main.cpp", "#  include <unistd.h>", true},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, which would otherwise show just two booleans.
    SCOPED_TRACE(std::string(c.file) + ": " + c.include);
    // An empty result stands for allowed, so a path in no layer would pass as allowed too; a new
    // case needs a file that layer_of knows. The text has no newline, which also exercises the
    // reading of an unterminated last line.
    EXPECT_EQ(crossings_in(c.file, c.include).empty(), c.allowed);
  }
}

// Only real include lines count: not a word in a comment or a string.
TEST(IncludeWalls, OnlyIncludeDirectivesAreRead) {
  // The first character that is not a blank is '/', not '#', so the line is passed over.
  EXPECT_TRUE(crossings_in("console/text.cpp", "// #include <unistd.h> is for the edges\n").empty());
  EXPECT_TRUE(crossings_in("console/text.cpp", "const char* s = \"#include <unistd.h>\";\n").empty());
  // The same header in the same file is refused once it is a real directive, so the two empty
  // results above come from how the lines are read and not from the table. Blanks before and after
  // the '#' are skipped.
  EXPECT_EQ(crossings_in("console/text.cpp", "  #  include <unistd.h>\n").size(), 1u);
}

}  // namespace
}  // namespace lumeks::layering
