// The character set a locale's name gives ("ru_RU.KOI8-R" names KOI8-R), for a locale that
// setlocale cannot load because the machine has it not installed: the terminal behind the name
// still works in that set. Plain code: the caller reads the variables.
#pragma once

#include <string>
#include <string_view>

#include "console/environment.hpp"

namespace lumeks {

// The set in a locale name: what stands between the dot and an "@modifier"; empty without a dot.
std::string codeset_in_locale_name(std::string_view name);

// The set named by the locale in effect for the character type: the first of LC_ALL, LC_CTYPE
// and LANG that is set and not empty, as the C library takes them. Empty when none names a set.
std::string codeset_named_by(const Environment& environment);

}  // namespace lumeks
