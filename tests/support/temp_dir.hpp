// Scratch directories for the tests and benches, all made one way: under TMPDIR (or /tmp),
// named after what they are for, private to the user.
#pragma once

#include <string>
#include <string_view>

namespace lumeks::testing {

// Makes a new directory "<TMPDIR>/<prefix>-XXXXXX" and gives its path; throws when it cannot.
std::string make_temp_dir(std::string_view prefix);

// A directory of its own, removed with everything in it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "lumeks-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace lumeks::testing
