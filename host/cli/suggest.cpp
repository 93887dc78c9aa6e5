// Suggestions by edit distance: OpenImageIO's Levenshtein distance, with a
// bound that keeps a short word from matching every other short word.

#include "suggest.h"

#include <OpenImageIO/strutil.h>

namespace sorvanel::cli {

namespace {

// Edits a slip of a word this long may hold: none in a letter or two (-x is
// not a misspelt -i), one in three or four, two beyond ("widht" is two).
size_t SlipBound(size_t length) { return length <= 2 ? 0 : length <= 4 ? 1 : 2; }

std::vector<std::string> Nearest(std::string_view typed, const std::vector<std::string>& names) {
  if (typed.size() >= 3) {
    std::vector<std::string> begun;
    for (const auto& name : names)
      if (name.size() > typed.size() && name.starts_with(typed)) begun.push_back(name);
    if (begun.size() == 1) return begun;
  }
  std::vector<std::string> nearest;
  size_t best = SlipBound(typed.size());
  for (const auto& name : names) {
    // The lengths alone tell a long value typed as a name from every name.
    const size_t apart =
        typed.size() > name.size() ? typed.size() - name.size() : name.size() - typed.size();
    if (apart > best) continue;
    const size_t distance = OIIO::Strutil::edit_distance(typed, name);
    if (distance == 0 || distance > best) continue;
    if (distance < best) nearest.clear();
    best = distance;
    nearest.push_back(name);
  }
  return nearest;
}

}  // namespace

std::string DidYouMean(std::string_view typed, const std::vector<std::string>& names,
                       std::string_view lead) {
  const std::vector<std::string> nearest = Nearest(typed, names);
  if (nearest.empty()) return {};
  std::string hint = "; did you mean ";
  for (size_t k = 0; k < nearest.size(); ++k) {
    if (k > 0) hint += k + 1 == nearest.size() ? " or " : ", ";
    hint.append(lead).append(nearest[k]);
  }
  return hint + "?";
}

}  // namespace sorvanel::cli
