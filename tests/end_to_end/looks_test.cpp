// The report of a wait that ran out names what was waited for, even when the screen came near it
// and then went on to something else.
#include <gtest/gtest.h>

#include "end_to_end/tmux_terminal.hpp"

namespace lumeks::e2e {
namespace {

// A one-row pane that should show "Title" in red (palette 1).
const std::vector<Check> TITLE_IN_RED = {
    [](const Capture& screen) -> std::string {
      const std::string shown = screen.text(1, 1, 5);
      return shown == "Title" ? "" : "row 1 shows \"" + shown + "\"";
    },
    [](const Capture& screen) -> std::string {
      const Colour& fg = screen.cell(1, 1).fg;
      return fg.kind == Colour::Kind::palette && fg.index == 1 ? "" : "row 1 is in " + describe(fg) + ", not red";
    },
};

TEST(Looks, AScreenThatCameNearAndWentOnIsReportedByItsOwnProblem) {
  Looks looks;
  EXPECT_FALSE(looks.take(Capture("\x1b[32mTitle", 10, 1), TITLE_IN_RED));  // the wrong colour
  EXPECT_FALSE(looks.take(Capture("\x1b[32mTitle", 10, 1), TITLE_IN_RED));
  EXPECT_FALSE(looks.take(Capture("", 10, 1), TITLE_IN_RED));  // and then the program moved on
  looks.take_error("the pane has gone", TITLE_IN_RED.size());
  const std::string report = looks.report();
  const std::string nearest = "nearest at look 1 of 4:\n  row 1 is in palette 2, not red\nscreen:\n";
  EXPECT_EQ(report.substr(0, nearest.size()), nearest) << report;
  EXPECT_NE(report.find("\nlast look:\n  the pane has gone"), std::string::npos) << report;
}

}  // namespace
}  // namespace lumeks::e2e
