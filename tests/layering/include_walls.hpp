// The walls between the layers, read from the sources: every product file's includes checked
// against the table of what each layer may include, so that a crossing fails a test naming the
// file, the include and the rule, whichever way it crosses (an edge or the main line reached
// from above, or a layer below reaching up or sideways).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumeks::layering {

struct Crossing {
  std::string file;     // relative to the source tree, e.g. "console/text.cpp"
  int line;             // 1-based
  std::string include;  // as written: <unistd.h> or "screens/screens.hpp"
  std::string rule;     // what the file's layer may include

  std::string message() const;
};

// The layer a product file belongs to, or an empty view for files no layer holds.
std::string_view layer_of(std::string_view file);

// The includes of one file's text that its layer does not allow.
std::vector<Crossing> crossings_in(std::string_view file, std::string_view text);

// Every product file under the source tree (the layers' directories and main.cpp).
std::vector<std::string> product_files(const std::filesystem::path& source_dir);

}  // namespace lumeks::layering
