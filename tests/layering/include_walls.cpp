/*
 * Matches a source path to its layer, then reads the file's text line by line and judges the
 * include on each line against that layer's row in one constant table. The opening delimiter picks
 * the judge: quoted includes go to the project directories, angle brackets to the standard header
 * lists. The names layer_of returns are the keys find_layer looks up, so the two must be spelled
 * alike. Nothing is preprocessed, so an include in an inactive #if branch is judged too.
 * product_files lists paths in the relative form that layer_of expects.
 */
#include "layering/include_walls.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace lumeks::layering {
namespace {

// The standard library the plain core may use: all of it but threads and signals, which are the
// operating system's and stay at the edges.
constexpr std::string_view CORE_STANDARD_HEADERS[] = {
    "algorithm", "any",        "array",         "atomic",       "bit",          "bitset",
    "cassert",   "cctype",     "cerrno",        "cfenv",        "cfloat",       "charconv",
    "chrono",    "cinttypes",  "climits",       "clocale",      "cmath",        "compare",
    "complex",   "concepts",   "coroutine",     "csetjmp",      "cstdarg",
    "cstddef",   "cstdint",    "cstdio",        "cstdlib",      "cstring",      "ctime",
    "cuchar",    "cwchar",     "cwctype",       "deque",        "exception",    "execution",
    "filesystem", "format",    "forward_list",  "fstream",      "functional",   "initializer_list",
    "iomanip",   "ios",        "iosfwd",        "iostream",     "istream",      "iterator",
    "limits",    "list",       "locale",        "map",          "memory",       "memory_resource",
    "new",       "numbers",    "numeric",       "optional",     "ostream",      "queue",
    "random",    "ranges",     "ratio",         "regex",        "scoped_allocator", "set",
    "source_location", "span", "sstream",       "stack",        "stdexcept",    "streambuf",
    "string",    "string_view", "syncstream",   "system_error", "tuple",        "type_traits",
    "typeindex", "typeinfo",   "unordered_map", "unordered_set", "utility",     "valarray",
    "variant",   "vector",
};

// Threads are standard headers too, but they belong to the tone player's edge.
constexpr std::string_view THREAD_HEADERS[] = {
    "barrier", "condition_variable", "future", "latch", "mutex", "semaphore", "shared_mutex", "stop_token", "thread",
};

struct Layer {
  // The key layer_of answers with; a name found in no row leaves the file unjudged.
  std::string_view name;
  // "console/" does not cover "console/posix/": a nested directory needs its own entry.
  std::vector<std::string_view> project;  // directories (ending in '/') or files it may include
  bool any_system_header;                 // POSIX and libraries, not only the standard library
  // Consulted only when any_system_header is false, since that flag already admits the thread
  // headers.
  bool threads;
  // Text for the message alone. The decision never reads it, so it has to be changed together with
  // the fields above.
  std::string_view rule;
};

// From the bottom up, as docs/architecture.md lists them.
const std::array<Layer, 8>& layers() {
  // Built at the first call and kept until the program ends, so the pointers find_layer hands out
  // stay valid. The count must equal the rows: a larger one would leave an entry with an empty
  // name, which find_layer would match for a file of no layer.
  static const std::array<Layer, 8> table = {{
      {"console", {"console/"}, false, false,
       "console/ includes only console/ and the standard library (no operating-system header, no threads)"},
      {"console/posix", {"console/posix/"}, true, false,
       "console/posix/ includes only console/posix/ and the system's headers"},
      {"console/linux", {"console/", "console/posix/", "console/linux/"}, true, false,
       "console/linux/ includes only console/, console/posix/, console/linux/, POSIX and iconv"},
      {"console/sound", {"console/", "console/posix/", "console/sound/"}, true, true,
       "console/sound/ includes only console/, console/posix/, console/sound/, threads and ALSA"},
      {"quiz_data", {"console/", "quiz_data/"}, false, false,
       "quiz_data/ includes only console/, quiz_data/ and the standard library"},
      {"screens", {"console/", "quiz_data/", "question_screen/", "screens/", "session/quiz.hpp"}, false, false,
       "the screens include only console/, quiz_data/, question_screen/, screens/, session/quiz.hpp and the "
       "standard library"},
      {"session", {"console/", "quiz_data/", "question_screen/", "screens/", "session/"}, false, false,
       "session/ includes only console/, quiz_data/, the screens, session/ and the standard library, never an edge"},
      {"main", {}, true, true, "main.cpp may include everything"},
  }};
  return table;
}

const Layer* find_layer(std::string_view name) {
  for (const Layer& layer : layers()) {
    if (layer.name == name) return &layer;
  }
  return nullptr;
}

// True for a direct child, not for a deeper one: "console/text.cpp" is in "console/", but
// "console/posix/x.hpp" has another slash after the first 8 characters and is not. The directory
// must end in '/', or "console" would also match "console_x.cpp".
bool directly_in(std::string_view file, std::string_view directory) {
  return file.starts_with(directory) && file.find('/', directory.size()) == std::string_view::npos;
}

bool project_include_allowed(const Layer& layer, std::string_view target) {
  // Main's project list is empty, which would otherwise refuse every quoted include.
  if (layer.name == "main") return true;
  return std::any_of(layer.project.begin(), layer.project.end(), [target](std::string_view allowed) {
    // An entry without a final slash is one exact file: "session/quiz.hpp" opens that header to
    // the screens and leaves "session/main_line.hpp" shut. Paths are compared as spelled, so a
    // header named relative to its neighbour, such as "text.hpp", is refused.
    return allowed.ends_with('/') ? directly_in(target, allowed) : target == allowed;
  });
}

bool system_include_allowed(const Layer& layer, std::string_view header) {
  if (layer.any_system_header) return true;
  const auto among = [header](const auto& list) { return std::find(std::begin(list), std::end(list), header) != std::end(list); };
  if (among(THREAD_HEADERS)) return layer.threads;
  // A header in neither list is refused, be it <unistd.h> or the standard <csignal>.
  return among(CORE_STANDARD_HEADERS);
}

// The include on a line, with its delimiters, or an empty view.
std::string_view include_on(std::string_view line) {
  // Captured by reference, so the helper trims this function's own copy of the view.
  const auto skip_blanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (!line.starts_with('#')) return {};
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with("include")) return {};
  line.remove_prefix(7);
  skip_blanks();
  // Also turns away "#include_next", which has '_' left here, and an include named through a
  // macro.
  if (line.empty() || (line.front() != '<' && line.front() != '"')) return {};
  const char close = line.front() == '<' ? '>' : '"';
  // The search starts at 1 because an opening quote is the same character as its closing one. What
  // follows the closing delimiter, such as a comment, is dropped; an unclosed include counts as
  // none.
  const std::size_t end = line.find(close, 1);
  return end == std::string_view::npos ? std::string_view{} : line.substr(0, end + 1);
}

}  // namespace

std::string Crossing::message() const {
  return file + ":" + std::to_string(line) + ": #include " + include + " crosses a wall: " + rule;
}

std::string_view layer_of(std::string_view file) {
  if (file == "main.cpp") return "main";
  if (directly_in(file, "console/")) return "console";
  if (directly_in(file, "console/posix/")) return "console/posix";
  if (directly_in(file, "console/linux/")) return "console/linux";
  if (directly_in(file, "console/sound/")) return "console/sound";
  if (directly_in(file, "quiz_data/")) return "quiz_data";
  if (directly_in(file, "question_screen/") || directly_in(file, "screens/")) return "screens";
  // Must come before the session/ test, which would match both files. They are held to the
  // screens' narrower list although they sit in session/.
  if (file == "session/quiz.hpp" || file == "session/waits.cpp") return "screens";
  if (directly_in(file, "session/")) return "session";
  return {};
}

std::vector<Crossing> crossings_in(std::string_view file, std::string_view text) {
  std::vector<Crossing> found;
  const Layer* layer = find_layer(layer_of(file));
  // A file of no layer gives the same empty result as one without crossings; callers tell them
  // apart with layer_of.
  if (layer == nullptr) return found;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline takes the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before the skip below, so lines without an include keep the numbering true.
    ++number;
    const std::string_view include = include_on(line);
    if (include.empty()) continue;
    // Both delimiters are present, so the size is at least 2: "<vector>" has 8 characters and
    // gives the 6 of "vector".
    const std::string_view target = include.substr(1, include.size() - 2);
    const bool allowed = include.front() == '"' ? project_include_allowed(*layer, target)
                                                : system_include_allowed(*layer, target);
    // Copied into strings, so the result outlives the views of file and text.
    if (!allowed) found.push_back({std::string(file), number, std::string(include), std::string(layer->rule)});
  }
  return found;
}

std::vector<std::string> product_files(const std::filesystem::path& source_dir) {
  std::vector<std::string> files;
  for (const char* directory :
       {"console", "console/posix", "console/linux", "console/sound", "quiz_data", "question_screen", "screens", "session"}) {
    // Does not descend, which is why nested directories are listed separately; a new layer
    // directory must be added to the list above. A missing directory throws.
    for (const auto& entry : std::filesystem::directory_iterator(source_dir / directory)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
      files.push_back(std::string(directory) + "/" + entry.path().filename().string());
    }
  }
  files.push_back("main.cpp");
  // Directory order is unspecified; sorting keeps the reports in a stable order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace lumeks::layering
