/*
 * Takes the character set from the locale variables by cutting it out of a locale name.
 */
#include "console/locale_name.hpp"

namespace lumeks {

std::string codeset_in_locale_name(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view rest = name.substr(dot + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

std::string codeset_named_by(const Environment& environment) {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = environment(variable);
    // The first non-empty variable decides even without a dot: LC_ALL=C gives an empty result
    // whatever LANG names.
    if (value != nullptr && *value != '\0') return codeset_in_locale_name(value);
  }
  return {};
}

}  // namespace lumeks
