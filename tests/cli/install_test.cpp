// What `make install` gives a user: the files, the menu entry, and the manual pages as man shows
// them. The Debian package has tests of its own (package_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/required_tools.hpp"
#include "support/run_command.hpp"

namespace lumeks::cli {
namespace {

namespace fs = std::filesystem;

// Two of the tests run `cmake --install` on the existing build directory with DESTDIR set to a
// temporary directory, so nothing is written to the real prefix. The first compares the staged
// tree with the INSTALLED table and then runs the staged program. The others check the manual
// pages: formatting and version on the source tree's copies, the choice of language on a staged
// install. Each test that installs makes its own stage, so they share only the constants and
// tables here and can run in any order.
const std::string SOURCE = LUMEKS_SOURCE_DIR;

// A null `source` limits the table's check to the file being there; the program and the menu
// entry, which have none, get checks of their own in the test.
struct InstalledFile {
  const char* path;    // under the prefix
  const char* source;  // the file it must be a copy of, or none
};
// bin/ unless the build chose another (games/ for the Debian package).
const std::string BINDIR = LUMEKS_INSTALL_BINDIR;
// INSTALLED keeps this string's c_str(), so it must stay defined above the table and must not
// change.
const std::string PROGRAM = BINDIR + "/lumeks";
// Compared as an exact set: a newly installed file fails the test until it has a row here, and so
// does a row whose file is no longer installed.
const InstalledFile INSTALLED[] = {
    {PROGRAM.c_str(), nullptr},
    {"libexec/lumeks/ssh-command", "scripts/ssh-command"},
    {"share/man/man6/lumeks.6", "man/lumeks.6"},
    {"share/man/ru/man6/lumeks.6", "man/ru/lumeks.6"},
    {"share/applications/lumeks.desktop", nullptr},
    {"share/icons/hicolor/scalable/apps/lumeks.svg", "data/lumeks.svg"},
    {"share/icons/hicolor/48x48/apps/lumeks.png", "data/lumeks-48.png"},
    {"share/metainfo/org.example.lumeks.metainfo.xml", "data/org.example.lumeks.metainfo.xml"},
};

// Every regular file under `root`, relative to it.
std::set<std::string> files_under(const std::string& root) {
  std::set<std::string> files;
  // Throws when `root` does not exist, which fails the test. Directories are not listed, so an
  // empty one goes unnoticed.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

TEST(Install, PutsTheProgramPagesAndMenuEntryUnderDestdirAndPrefix) {
  const TempDir dest;
  const std::string prefix = "/opt/lumeks-test";
  const Result r = run_piped({{LUMEKS_CMAKE, "--install", LUMEKS_BUILD_DIR, "--prefix", prefix},
                              {"DESTDIR=" + dest.path()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // DESTDIR goes in front of the absolute prefix, so the files land in <dest>/opt/lumeks-test.
  const std::string root = dest.path() + prefix;
  std::set<std::string> expected;
  for (const InstalledFile& f : INSTALLED) expected.insert(f.path);
  // Counts from the stage's top, not from the prefix: with the table's 8 files in place, one stray
  // file elsewhere makes it 9.
  EXPECT_EQ(files_under(dest.path()).size(), expected.size()) << "files outside the prefix";
  EXPECT_EQ(files_under(root), expected);

  for (const InstalledFile& f : INSTALLED) {
    if (f.source != nullptr) {
      EXPECT_EQ(read_file(root + "/" + f.path), read_file(SOURCE + "/" + f.source)) << f.path;
    }
  }
  struct stat info{};
  ASSERT_EQ(stat((root + "/" + PROGRAM).c_str(), &info), 0);
  // The mask ignores extra bits: 0775 passes, 0744 does not.
  EXPECT_EQ(info.st_mode & 0755, 0755u) << "everyone may run it";
  ASSERT_EQ(stat((root + "/libexec/lumeks/ssh-command").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0755, 0755u) << "sshd runs it as the account quiz";
  const Result version = run_piped({{root + "/" + PROGRAM, "--version"}, {}});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "lumeks " LUMEKS_VERSION "\n");

  // The menu starts the program where it was installed, whatever the prefix.
  const std::string entry = read_file(root + "/share/applications/lumeks.desktop");
  // The path must be the final one, without DESTDIR. The newlines on both sides make it match a
  // whole line, so added arguments would fail.
  EXPECT_NE(entry.find("\nExec=" + prefix + "/" + PROGRAM + "\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find('@'), std::string::npos) << "a placeholder left unfilled:\n" << entry;
}

struct PageCheck {
  const char* page;
  std::vector<std::string> command;  // the page's path goes last
};

// groff exits 0 even when it warns, so a check passes only on silence.
TEST(ManPages, FormatWithoutWarnings) {
  const PageCheck checks[] = {
      {"man/lumeks.6", {"groff", "-man", "-ww", "-z"}},
      {"man/lumeks.6", {"groff", "-man", "-ww", "-z", "-Tutf8"}},
      {"man/ru/lumeks.6", {"groff", "-K", "utf8", "-man", "-ww", "-z", "-Tutf8"}},
      {"man/lumeks.6", {"man", "--warnings", "-l"}},
      {"man/ru/lumeks.6", {"man", "--warnings", "-l"}},
  };
  // A missing tool drops only its own rows; the test gives up only when no row could run.
  int ran = 0;
  for (const PageCheck& check : checks) {
    if (!have_program(check.command[0])) continue;
    ++ran;
    // With cat as the pager, man cannot stop and wait for a key.
    Command command{check.command, {"LC_ALL=C.UTF-8", "MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"}};
    command.argv.push_back(SOURCE + "/" + check.page);
    const Result r = run_piped(command);
    SCOPED_TRACE(check.command[0] + " " + check.page);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  if (ran == 0) LUMEKS_SKIP_WITHOUT_TOOL("neither groff nor man is installed (groff-base, man-db)");
}

TEST(ManPages, NameTheProgramsVersion) {
  for (const char* page : {"man/lumeks.6", "man/ru/lumeks.6"}) {
    const std::string text = read_file(SOURCE + "/" + page);
    // With no newline in the file, find gives npos and the whole text is taken.
    const std::string title = text.substr(0, text.find('\n'));
    // The closing quote is part of the match, so 1.2 is not found in "lumeks 1.2.3".
    EXPECT_NE(title.find("\"lumeks " LUMEKS_VERSION "\""), std::string::npos) << page << ": " << title;
  }
}

TEST(ManPages, ManShowsTheRussianPageUnderARussianLocale) {
  if (!have_program("man")) LUMEKS_SKIP_WITHOUT_TOOL("man is not installed (man-db)");
  const TempDir locales;
  if (!make_locale(locales.path(), "ru_RU.UTF-8")) LUMEKS_SKIP_WITHOUT_TOOL("cannot make ru_RU.UTF-8 (Debian's locales package)");
  const TempDir dest;
  const Result install = run_piped({{LUMEKS_CMAKE, "--install", LUMEKS_BUILD_DIR, "--prefix", "/usr"},
                                    {"DESTDIR=" + dest.path()}});
  ASSERT_EQ(install.status, 0) << install.err;
  struct Case {
    const char* locale;
    const char* heading;
  };
  // Both runs see the same two pages and differ only in LC_ALL, so the heading tells which page
  // man chose.
  for (const Case& c : {Case{"C.UTF-8", "\nSYNOPSIS\n"}, Case{"ru_RU.UTF-8", "\nОБЗОР\n"}}) {
    // MANPATH points man at the staged pages instead of the system's, and LOCPATH lets it find the
    // locale made above.
    const Result r = run_piped({{"man", "6", "lumeks"},
                                {"MANPATH=" + dest.path() + "/usr/share/man", "LOCPATH=" + locales.path(),
                                 std::string("LC_ALL=") + c.locale, "MANPAGER=cat", "PAGER=cat", "MANWIDTH=80"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.heading), std::string::npos) << c.locale << ":\n" << r.out;
  }
}

}  // namespace
}  // namespace lumeks::cli
