#pragma once

// The hint after an unknown command or option: the names the user most
// likely meant, as oiiotool and git offer them.

#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::cli {

// "; did you mean NAME?" (or "NAME or OTHER" on a tie) for the names of
// `names` that `typed` is a slip of: the one it begins (three characters at
// least), else those nearest by edit distance within a bound that grows with
// its length. Text to append, empty when none is close. `lead` is written
// before each name ("--" for options).
std::string DidYouMean(std::string_view typed, const std::vector<std::string>& names,
                       std::string_view lead = "");

}  // namespace sorvanel::cli
