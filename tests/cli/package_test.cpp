// The Debian package as a distribution builds it (dpkg-buildpackage with debian/, through the
// script behind `make package`) and as a user installs and removes it: lintian, its files, its
// menu entry and metadata, two builds giving the same bytes, and dpkg -i, run, dpkg --purge on
// this very machine.
//
// Where the tools (or root, for installing) are missing the tests skip, unless
// LUMEKS_REQUIRE_TOOLS=1 (as in CI) makes that a failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_command.hpp"
#include "support/required_tools.hpp"

namespace lumeks::cli {
namespace {

namespace fs = std::filesystem;

const std::string SOURCE = LUMEKS_SOURCE_DIR;
const std::string DEB_VERSION = LUMEKS_VERSION "-1";
// A build runs the unit tests too; on a loaded machine that takes minutes, not seconds.
constexpr std::chrono::seconds BUILD_DEADLINE{900};

std::string first_missing(const std::vector<std::string>& programs) {
  for (const std::string& p : programs) {
    if (!have_program(p)) return p;
  }
  return "";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string& text) {
  return text.substr(0, text.find_last_not_of('\n') + 1);
}

std::string architecture() {
  return trimmed(run_piped({{"dpkg", "--print-architecture"}, {}}).out);
}

// What a build in the source tree itself would leave: dpkg-buildpackage writes beside the tree,
// debhelper and cmake inside it.
std::set<std::string> leftovers() {
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(fs::path(SOURCE).parent_path())) {
    const std::string name = entry.path().filename();
    if (name.rfind("lumeks_", 0) == 0 || name.rfind("lumeks-dbgsym_", 0) == 0) found.insert(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(SOURCE)) {
    if (entry.path().filename().string().rfind("obj-", 0) == 0) found.insert(entry.path());
  }
  for (const char* left : {"debian/.debhelper", "debian/lumeks", "debian/files", "debian/debhelper-build-stamp",
                           "debian/lumeks.substvars", "debian/tmp"}) {
    if (fs::exists(SOURCE + "/" + left)) found.insert(SOURCE + "/" + left);
  }
  return found;
}

// One build of the package, its outputs in a directory of its own.
struct Build {
  TempDir out;
  std::set<std::string> leftovers_before = leftovers();
  Result result;
  std::string deb;  // the path of lumeks_<version>_<arch>.deb

  Build() {
    result = run_piped({{"sh", SOURCE + "/scripts/build-package.sh", out.path(), "4"}, {}, BUILD_DEADLINE});
    deb = out.path() + "/lumeks_" + DEB_VERSION + "_" + architecture() + ".deb";
  }
  std::string output(const std::string& suffix) const {
    return out.path() + "/lumeks_" + DEB_VERSION + "_" + architecture() + suffix;
  }
};

// The first build serves every test; it is made when the first test asks for it.
const Build* the_build() {
  static std::unique_ptr<Build> build;
  if (!build) build = std::make_unique<Build>();
  return build.get();
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = first_missing({"dpkg-buildpackage", "dh", "dpkg-deb", "cmake"});
    if (!missing.empty()) LUMEKS_SKIP_WITHOUT_TOOL(missing + " is not installed (debhelper, dpkg-dev)");
    build_ = the_build();
    ASSERT_EQ(build_->result.status, 0) << build_->result.out << build_->result.err;
    ASSERT_TRUE(fs::exists(build_->deb)) << build_->result.out;
  }
  std::string field(const std::string& name) const {
    return trimmed(run_piped({{"dpkg-deb", "--field", build_->deb, name}, {}}).out);
  }
  const Build* build_ = nullptr;
};

TEST_F(Package, IsBuiltFromACopyLeavingTheTreeAndItsParentClean) {
  std::set<std::string> outputs;
  for (const auto& entry : fs::directory_iterator(build_->out.path())) outputs.insert(entry.path().filename());
  const std::string arch = architecture();
  const std::set<std::string> expected = {
      "lumeks_" + DEB_VERSION + "_" + arch + ".deb",
      "lumeks-dbgsym_" + DEB_VERSION + "_" + arch + ".deb",
      "lumeks_" + DEB_VERSION + "_" + arch + ".buildinfo",
      "lumeks_" + DEB_VERSION + "_" + arch + ".changes",
  };
  EXPECT_EQ(outputs, expected);

  EXPECT_EQ(leftovers(), build_->leftovers_before) << "the build wrote into the tree or beside it";
}

// Mended from the CPack package's test: the control data a user's apt reads.
TEST_F(Package, NamesItselfAndWhatItNeeds) {
  EXPECT_EQ(field("Package"), "lumeks");
  EXPECT_EQ(field("Version"), DEB_VERSION);
  EXPECT_EQ(field("Architecture"), architecture());
  EXPECT_EQ(field("Section"), "games");
  EXPECT_EQ(field("Priority"), "optional");
  EXPECT_EQ(field("Recommends"), "libasound2") << "ALSA is opened at run time, for the sound";
  EXPECT_NE(field("Maintainer"), "");
  EXPECT_EQ(field("Description").rfind("full-screen geography quiz for the terminal, in Russian\n", 0), 0u);
  const std::string depends = field("Depends");
  for (const char* library : {"libc6", "libstdc++6"}) EXPECT_NE(depends.find(library), std::string::npos) << depends;
  EXPECT_EQ(depends.find("libasound"), std::string::npos) << "the quiz runs silent without ALSA: " << depends;
}

struct PackagedFile {
  const char* path;    // in the package
  const char* source;  // the file of the tree it holds, or none
  unsigned mode;
};
const PackagedFile PACKAGED[] = {
    {"usr/games/lumeks", nullptr, 0755},
    {"usr/libexec/lumeks/ssh-command", "scripts/ssh-command", 0755},
    {"usr/share/man/man6/lumeks.6.gz", "man/lumeks.6", 0644},
    {"usr/share/man/ru/man6/lumeks.6.gz", "man/ru/lumeks.6", 0644},
    {"usr/share/applications/lumeks.desktop", nullptr, 0644},
    {"usr/share/icons/hicolor/scalable/apps/lumeks.svg", "data/lumeks.svg", 0644},
    {"usr/share/icons/hicolor/48x48/apps/lumeks.png", "data/lumeks-48.png", 0644},
    {"usr/share/metainfo/org.example.lumeks.metainfo.xml", "data/org.example.lumeks.metainfo.xml", 0644},
    {"usr/share/doc/lumeks/copyright", "debian/copyright", 0644},
    {"usr/share/doc/lumeks/changelog.Debian.gz", "debian/changelog", 0644},
    {"usr/share/lintian/overrides/lumeks", "debian/lumeks.lintian-overrides", 0644},
};

// The package's files, unpacked.
class PackageFiles : public Package {
 protected:
  void SetUp() override {
    Package::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const Result r = run_piped({{"dpkg-deb", "--extract", build_->deb, root_.path()}, {}});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string unpacked(const std::string& path) const { return root_.path() + "/" + path; }
  std::string gunzipped(const std::string& path) const {
    const Result r = run_piped({{"gzip", "-dc", unpacked(path)}, {}});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return r.out;
  }
  TempDir root_;
};

TEST_F(PackageFiles, AreTheGameItsPagesMenuEntryIconAndMetadata) {
  std::set<std::string> expected, found;
  for (const PackagedFile& f : PACKAGED) expected.insert(f.path);
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    if (!entry.is_directory()) found.insert(fs::relative(entry.path(), root_.path()));
  }
  EXPECT_EQ(found, expected);

  for (const PackagedFile& f : PACKAGED) {
    SCOPED_TRACE(f.path);
    struct stat info{};
    ASSERT_EQ(lstat(unpacked(f.path).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, f.mode);
    if (f.source == nullptr) continue;
    const std::string path = f.path;
    const bool gzipped = path.size() > 3 && path.substr(path.size() - 3) == ".gz";
    EXPECT_EQ(gzipped ? gunzipped(f.path) : read_file(unpacked(f.path)), read_file(SOURCE + "/" + f.source));
  }

  const Result version = run_piped({{unpacked("usr/games/lumeks"), "--version"}, {}});
  EXPECT_EQ(version.out, "lumeks " LUMEKS_VERSION "\n");
}

// docs/serving.md forces the program as sshd's command for every player: a path there that the
// package does not install closes every player's connection at once. Every path of the program
// it names (but those of `make install` under /usr/local) is the package's.
TEST_F(PackageFiles, AreWhereTheServingGuideRunsTheProgram) {
  const std::string guide = read_file(SOURCE + "/docs/serving.md");
  ASSERT_FALSE(guide.empty());
  std::set<std::string> named;
  for (auto at = guide.find("/usr/"); at != std::string::npos; at = guide.find("/usr/", at + 1)) {
    const auto end = guide.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_./-", at);
    const std::string path = guide.substr(at, end - at);
    if (path.ends_with("/lumeks") && !path.starts_with("/usr/local/")) named.insert(path);
  }
  // The program the forced command runs: its first path, whatever stands before it (an exec).
  const auto line = guide.find("ForceCommand ");
  ASSERT_NE(line, std::string::npos) << "the guide forces no command";
  const auto forced = guide.find("/usr/", line);
  ASSERT_LT(forced, guide.find('\n', line)) << "the guide forces no program under /usr";
  EXPECT_TRUE(named.count(guide.substr(forced, guide.find_first_of(" \n", forced) - forced)))
      << "the forced program is not among the paths the guide names";
  for (const std::string& path : named) {
    SCOPED_TRACE(path);
    struct stat info{};
    ASSERT_EQ(lstat(unpacked(path.substr(1)).c_str(), &info), 0) << "the package has no " << path;
    EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0);
  }
}

TEST_F(PackageFiles, CopyrightIsMachineReadableAndNamesTheLicence) {
  const std::string copyright = read_file(unpacked("usr/share/doc/lumeks/copyright"));
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
  EXPECT_NE(copyright.find("\nFiles: *\n"), std::string::npos);
  EXPECT_NE(copyright.find("\nLicense: Expat\n"), std::string::npos);
  // The licence text is the LICENSE file's, as a Debian copyright file folds it.
  const std::string licence = read_file(SOURCE + "/LICENSE");
  const std::string grant = "Permission is hereby granted, free of charge,";
  ASSERT_NE(licence.find(grant), std::string::npos);
  EXPECT_NE(copyright.find(" " + grant), std::string::npos);
  EXPECT_NE(licence.find("MIT License"), std::string::npos);
}

// The PNG's own header: width and height, big-endian, after the signature and the IHDR tag.
std::pair<unsigned, unsigned> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto word = [&](std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  return {word(16), word(20)};
}

TEST_F(PackageFiles, MenuEntryStartsTheGameInATerminalInTheGamesMenu) {
  const std::string entry = read_file(unpacked("usr/share/applications/lumeks.desktop"));
  for (const char* line : {"Type=Application", "Exec=/usr/games/lumeks", "Terminal=true", "Icon=lumeks",
                           "Categories=Game;Education;Geography;"}) {
    EXPECT_NE(entry.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << entry;
  }
  for (const char* key : {"Name=", "Name[ru]=", "Comment=", "Comment[ru]=", "GenericName=", "GenericName[ru]="}) {
    EXPECT_NE(entry.find(std::string("\n") + key), std::string::npos) << key;
  }
  EXPECT_EQ(png_size(read_file(unpacked("usr/share/icons/hicolor/48x48/apps/lumeks.png"))),
            (std::pair<unsigned, unsigned>{48, 48}));
  const std::string metainfo = read_file(unpacked("usr/share/metainfo/org.example.lumeks.metainfo.xml"));
  EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">lumeks.desktop</launchable>"), std::string::npos);
  EXPECT_NE(metainfo.find("<release version=\"" LUMEKS_VERSION "\""), std::string::npos) << "the version lags";
  EXPECT_NE(metainfo.find("/docs/question.png</image>"), std::string::npos) << "the README's screenshot";
}

struct Validator {
  std::vector<std::string> command;  // the file goes last
  const char* file;
  const char* package;
};

TEST_F(PackageFiles, MenuEntryAndMetadataPassTheirValidators) {
  const Validator validators[] = {
      {{"desktop-file-validate"}, "usr/share/applications/lumeks.desktop", "desktop-file-utils"},
      {{"appstreamcli", "validate", "--no-net", "--pedantic"}, "usr/share/metainfo/org.example.lumeks.metainfo.xml",
       "appstream"},
  };
  for (const Validator& v : validators) {
    SCOPED_TRACE(v.command[0]);
    if (!have_program(v.command[0])) {
      if (testing::tools_required()) ADD_FAILURE() << v.command[0] << " is not installed (" << v.package << ")";
      continue;
    }
    Command command{v.command, {"LC_ALL=C.UTF-8"}};
    command.argv.push_back(unpacked(v.file));
    const Result r = run_piped(command);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // desktop-file-validate exits 0 over warnings; a hint (two main categories: the game is in
    // the Education menu too, on purpose) is all it may say.
    for (const std::string& line : lines_of(r.out + r.err)) {
      EXPECT_TRUE(line.find("error:") == std::string::npos && line.find("warning:") == std::string::npos &&
                  line.rfind("E:", 0) != 0 && line.rfind("W:", 0) != 0)
          << line;
    }
  }
}

TEST_F(Package, LintianFindsNoErrorOrWarning) {
  if (!have_program("lintian")) LUMEKS_SKIP_WITHOUT_TOOL("lintian is not installed");
  // The .changes names the .buildinfo and both .debs, so lintian checks them all.
  const Result r = run_piped({{"lintian", "--pedantic", "--display-info", "--display-experimental", "--fail-on",
                               "error,warning", build_->output(".changes")},
                              {"LC_ALL=C.UTF-8"},
                              std::chrono::seconds(300)});
  std::cout << "lintian --pedantic:\n" << r.out << std::flush;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& line : lines_of(r.out)) {
    EXPECT_TRUE(line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) << line;
  }
}

TEST_F(Package, TwoBuildsOfOneTreeAreByteIdentical) {
  const Build second;
  ASSERT_EQ(second.result.status, 0) << second.result.out << second.result.err;
  for (const char* name : {"lumeks_", "lumeks-dbgsym_"}) {
    const std::string file = name + DEB_VERSION + "_" + architecture() + ".deb";
    const std::string a = read_file(build_->out.path() + "/" + file);
    const std::string b = read_file(second.out.path() + "/" + file);
    EXPECT_FALSE(a.empty()) << file;
    EXPECT_TRUE(a == b) << file << " differs between two builds (diffoscope shows where)";
  }
}

// dpkg's state of the package on this machine: "" when it is not there, not even its
// configuration files.
std::string dpkg_status() {
  const Result r = run_piped({{"dpkg-query", "--show", "--showformat=${db:Status-Status}", "lumeks"}, {}});
  return r.status == 0 && r.out != "not-installed" ? r.out : "";
}

// Another dpkg or apt (on a shared machine) may hold dpkg's lock for a while: try again then.
Result run_dpkg(const std::vector<std::string>& argv) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (;;) {
    // dpkg wants root's PATH (ldconfig), which the test's own may lack.
    const Result r = run_piped({argv,
                                {"DEBIAN_FRONTEND=noninteractive",
                                 "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                                std::chrono::seconds(300)});
    const bool locked = r.status != 0 && r.err.find("lock") != std::string::npos;
    if (!locked || std::chrono::steady_clock::now() > deadline) return r;
    run_piped({{"sleep", "2"}, {}});
  }
}

// Purges the package at the end of the test whatever happened, so that a failure midway does
// not leave it on the machine.
struct InstalledPackage {
  ~InstalledPackage() {
    if (dpkg_status() != "") run_dpkg({"dpkg", "--purge", "lumeks"});
  }
};

// The machine has one dpkg database: another copy of this suite installing the package at the
// same time would have it purged under this one. Each holds this lock, machine-wide, from its
// look at dpkg's status to its purge; it goes with the process however that ends.
class DpkgTurn {
 public:
  DpkgTurn() {
    fd_ = open("/run/lock/lumeks-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ~DpkgTurn() {
    if (fd_ >= 0) close(fd_);
  }
  DpkgTurn(const DpkgTurn&) = delete;
  DpkgTurn& operator=(const DpkgTurn&) = delete;

 private:
  int fd_ = -1;
};

TEST_F(Package, InstallsRunsAndPurgesWithoutATrace) {
  if (geteuid() != 0) LUMEKS_SKIP_WITHOUT_TOOL("installing with dpkg needs root");
  const DpkgTurn turn;
  if (dpkg_status() != "") GTEST_SKIP() << "lumeks is already known to dpkg here; it is left as it is";

  // The package's paths, and which of them were there before (directories it shares).
  const Result listing = run_piped({{"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -t", build_->deb}, {}});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::map<std::string, bool> existed;  // path -> whether it was there before
  for (std::string path : lines_of(listing.out)) {
    if (path.rfind("./", 0) == 0) path = path.substr(1);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "." || path == "/" || path.empty()) continue;
    existed[path] = fs::exists(fs::symlink_status(path));
  }
  ASSERT_TRUE(existed.count("/usr/games/lumeks"));

  {
    const InstalledPackage guard;
    const Result install = run_dpkg({"dpkg", "--install", build_->deb});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_EQ(dpkg_status(), "installed");

    // As a user's shell finds it: Debian's PATH for users has /usr/games.
    const Result version = run_piped({{"sh", "-c", "lumeks --version"},
                                      {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"}});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "lumeks " LUMEKS_VERSION "\n");

    struct Page {
      const char* language;
      const char* path;
    };
    for (const Page& page : {Page{"en", "/usr/share/man/man6/lumeks.6.gz\n"},
                             Page{"ru", "/usr/share/man/ru/man6/lumeks.6.gz\n"}}) {
      const Result where = run_piped({{"sh", "-c", "unset MANPATH; exec man -w -L \"$0\" 6 lumeks", page.language},
                                      {"LC_ALL=C.UTF-8"}});
      EXPECT_EQ(where.status, 0) << page.language << ": " << where.err;
      EXPECT_EQ(where.out, page.path) << page.language;
    }

    const Result purge = run_dpkg({"dpkg", "--purge", "lumeks"});
    ASSERT_EQ(purge.status, 0) << purge.out << purge.err;
  }
  EXPECT_EQ(dpkg_status(), "");
  // Nor does dpkg keep anything of it: file lists, sums, maintainer scripts.
  for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info")) {
    EXPECT_NE(entry.path().filename().string().rfind("lumeks.", 0), 0u) << "left behind: " << entry.path();
  }
  for (const auto& [path, was_there] : existed) {
    if (!was_there) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "left behind: " << path;
    }
  }
}

}  // namespace
}  // namespace lumeks::cli

// ctest shows the run as skipped, not passed, when every case skipped (no tools here).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
  if (failed == 0 && tests.test_to_run_count() > 0 && tests.skipped_test_count() == tests.test_to_run_count()) {
    return 77;
  }
  return failed;
}
