// Frame patterns and frame lists as --frames, -i, -o and --mask write them:
// parsed up front, so that a bad name or list is refused before anything runs.

#include "frame_list.h"

#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>

namespace sorvanel::cli {

using host::Refusal;

// ---------------------------------------------------------------- patterns

namespace {

constexpr int kMaxDigits = 12;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FramePattern::Path(int frame) const {
  if (!hasField) return head;
  // The field is zero padded to `digits` and a wider number is written whole: with 4 digits, 42
  // gives "0042", 12345 gives "12345" and -5 gives "-005".
  return head + OIIO::Strutil::fmt::format("{:0{}d}", frame, digits) + tail;
}

host::Result<FramePattern> ParseFramePattern(const std::string& name) {
  FramePattern pattern;
  for (size_t k = 0; k < name.size();) {
    size_t end = k;
    int digits = 0;
    if (name[k] == '#' || name[k] == '@') {
      // find_first_not_of gives npos when the run reaches the end of the name; min turns that into
      // the name's size.
      end = std::min(name.find_first_not_of("#@", k), name.size());
      const std::string run = name.substr(k, end - k);
      if (run.find('#') != std::string::npos && run.find('@') != std::string::npos)
        return Refusal{"the frame field " + run + " mixes # and @"};
      // Runs of two or more # are accepted, each # one digit.
      if (run == "#")
        return Refusal{
            "a lone # is four digits to oiiotool and one to other tools: write #### (0042) or @ "
            "(42)"};
      if (run.size() > size_t(kMaxDigits))
        return Refusal{"the frame field " + run + " has more than " + std::to_string(kMaxDigits) +
                       " digits"};
      digits = int(run.size());
    } else if (name[k] == '%') {
      size_t j = k + 1;
      while (j < name.size() && IsDigit(name[j])) ++j;
      // A '%' without digits then 'd' after it, as in "50%.exr" or "%5x", stays part of the name,
      // and scanning goes on at the next character.
      if (j == name.size() || name[j] != 'd') {  // not a field: a plain '%'
        ++k;
        continue;
      }
      end = j + 1;
      const std::string width = name.substr(k + 1, j - k - 1);
      if (!width.empty() && width[0] != '0')
        return Refusal{"%" + width + "d pads with spaces: write %0" + width + "d"};
      // Width text over three characters is refused before stoi runs, so stoi never sees a long
      // run of digits; this also refuses %0012d.
      if (width.size() > 3 || (width.empty() ? 1 : std::stoi(width)) > kMaxDigits)
        return Refusal{"the frame field %" + width + "d has more than " +
                       std::to_string(kMaxDigits) + " digits"};
      digits = std::max(1, width.empty() ? 1 : std::stoi(width));
    } else {
      ++k;
      continue;
    }
    // A second field is refused even if it matches the first.
    if (pattern.hasField) return Refusal{"has more than one frame number field"};
    pattern.hasField = true;
    pattern.digits = digits;
    // For "shot.####.exr": head "shot.", tail ".exr", digits 4.
    pattern.head = name.substr(0, k);
    pattern.tail = name.substr(end);
    k = end;
  }
  if (!pattern.hasField) pattern.head = name;
  return pattern;
}

// ---------------------------------------------------------------- frame lists

namespace {

// A frame number at `pos` (an optional '-', then digits), within 32 bits.
std::optional<long long> FrameNumber(const std::string& text, size_t& pos, bool sign) {
  const size_t start = pos;
  if (sign && pos < text.size() && text[pos] == '-') ++pos;
  const size_t digits = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  // At most 10 digits are read, so the value fits in a long long before the 32-bit range check; no
  // digits at all, as in "5-" or a bare "-", is refused here.
  if (pos == digits || pos - digits > 10) return std::nullopt;
  long long value = 0;
  // Only the digits are parsed; the sign is applied after.
  std::from_chars(text.data() + start + (text[start] == '-' ? 1 : 0), text.data() + pos, value);
  if (text[start] == '-') value = -value;
  // The bound is symmetric: -2147483648 is refused along with 2147483648.
  if (value > std::numeric_limits<int32_t>::max() || value < -std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return value;
}

}  // namespace

host::Result<std::vector<int>> ParseFrameList(const std::string& text) {
  std::vector<int> frames;
  std::unordered_set<int> seen;
  size_t itemStart = 0;
  while (true) {
    const size_t comma = std::min(text.find(',', itemStart), text.size());
    const std::string item = text.substr(itemStart, comma - itemStart);
    const Refusal bad{"\"" + item + "\" is not a frame, A-B, A-BxSTEP or A-BySTEP"};
    if (item.empty()) return Refusal{"\"" + text + "\" has an empty item"};
    size_t pos = 0;
    const auto first = FrameNumber(item, pos, true);
    if (!first) return bad;
    long long last = *first, step = 1;
    char kind = 0;
    if (pos < item.size()) {
      // Only '-' may follow the first number, so "5x3" is refused here.
      if (item[pos++] != '-') return bad;
      const auto end = FrameNumber(item, pos, true);
      if (!end) return bad;
      last = *end;
      if (pos < item.size()) {
        kind = item[pos++];
        const auto n = FrameNumber(item, pos, false);
        // A step takes no sign, and only x or y may come before it.
        if ((kind != 'x' && kind != 'y') || !n) return bad;
        if (*n == 0) return Refusal{"\"" + item + "\": the step must be 1 or more"};
        step = *n;
      }
    }
    if (pos != item.size()) return bad;
    // A range counts down when its end is smaller, and the step is taken in that direction:
    // "10-1x3" gives 10 7 4 1.
    const long long direction = last >= *first ? 1 : -1;
    const auto keep = [&](long long frame) -> std::optional<Refusal> {
      if (frames.size() >= kMaxFrames)
        return Refusal{"more than " + std::to_string(kMaxFrames) + " frames"};
      // `seen` spans every item, so "1-5,3" is refused at frame 3.
      if (!seen.insert(int(frame)).second)
        return Refusal{"frame " + std::to_string(frame) + " is listed twice"};
      frames.push_back(int(frame));
      return std::nullopt;
    };
    // True once `frame` has passed `last` in the range's direction; that ends the loops.
    const auto beyond = [&](long long frame) { return (frame - last) * direction > 0; };
    if (kind == 'y') {
      // Every frame off the step; a step of 1 leaves none.
      if (step > 1)
        for (long long frame = *first; !beyond(frame); frame += direction)
          if ((frame - *first) % step != 0)
            if (auto refused = keep(frame)) return *refused;
    } else {
      // The end is kept only when the step reaches it: "1-10x4" gives 1 5 9.
      for (long long frame = *first; !beyond(frame); frame += direction * step)
        if (auto refused = keep(frame)) return *refused;
    }
    if (comma == text.size()) break;
    itemStart = comma + 1;
  }
  // Every item can leave nothing, as "1-5y1" does, and that list is refused.
  if (frames.empty()) return Refusal{"\"" + text + "\" gives no frames"};
  return frames;
}

std::string FrameListText(const std::vector<int>& frames) {
  std::string text;
  for (size_t k = 0; k < frames.size();) {
    size_t run = k;
    while (run + 1 < frames.size() && frames[run + 1] == (long long)frames[run] + 1) ++run;
    if (!text.empty()) text += ',';
    text += std::to_string(frames[k]);
    // Only ascending runs become ranges; {3,2,1} is written "3,2,1".
    if (run > k) (text += '-') += std::to_string(frames[run]);
    k = run + 1;
  }
  return text;
}

}  // namespace sorvanel::cli
