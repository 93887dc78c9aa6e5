/*
 * Turns the names and values a user types into parameter indices and PF_ParamDefUnion values, and
 * turns values back into text. ResolveParam accepts "#INDEX", "id:DISKID" or a slash-separated
 * path. The path's last part is a parameter name and the parts before it are the innermost
 * enclosing groups, all compared case-insensitively. UniqueName builds the shortest such path that
 * picks out one settable parameter; refusal messages use it to list accepted names and ambiguous
 * choices. ParseValue parses text by parameter type and, for sliders, float sliders and angles,
 * leaves the range check to CheckNumber. FormatValue and FormatDefault render values in forms
 * ParseValue reads back.
 */
#include "param_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace sorvanel::host {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because passing a negative char to std::tolower is
  // undefined.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Comparison ignores case: "Blur" equals "BLUR".
bool SameName(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

std::optional<double> Number(std::string_view text) {
  text = Trim(text);
  // std::from_chars refuses a leading '+', so it is stripped first, and "+1.5" reads as 1.5.
  // Trailing text ("1.5x") and non-finite results such as "inf" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::optional<long long> Integer(std::string_view text) {
  text = Trim(text);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // No '+' is stripped here, so "+3" is refused. "3.0" is refused too, and values too big for long
  // long fail with out-of-range.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "#7". Built by appending: GCC 12 at -O3 reports a false -Wrestrict inside
// std::string for `"#" + std::to_string(n)`.
std::string IndexName(PF_ParamIndex index) {
  std::string text = "#";
  text += std::to_string(index);
  return text;
}

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  quoted += text;
  quoted += '"';
  return quoted;
}

std::string ShortFloat(float value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  // to_chars writes the shortest text that reads back to the same float, so 0.1f prints "0.1".
  // std::to_string is used only if that fails.
  return ec == std::errc() ? std::string(text, end) : std::to_string(value);
}

std::string ShortDouble(double value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::to_string(value);
}

std::vector<std::string> Path(const std::vector<HostParam>& params, PF_ParamIndex index) {
  std::vector<std::string> path;
  // The same walk as Host::GroupPath, but over the vector passed in.
  for (int g = params[size_t(index)].group; g >= 0; g = params[size_t(g)].group)
    path.push_back(params[size_t(g)].name);
  std::reverse(path.begin(), path.end());
  return path;
}

// Whether the last `components` (group names, then the name) match the parameter.
bool Matches(const std::vector<HostParam>& params, PF_ParamIndex index,
             const std::vector<std::string_view>& components) {
  // components must be non-empty: its last entry is compared with the parameter's own name.
  if (!SameName(params[size_t(index)].name, components.back())) return false;
  const auto path = Path(params, index);
  // A parameter nested in fewer groups than the path names cannot match.
  if (components.size() - 1 > path.size()) return false;
  for (size_t k = 0; k + 1 < components.size(); ++k)
    if (!SameName(path[path.size() - (components.size() - 1) + k], components[k])) return false;
  return true;
}

std::string NotSettable(const std::vector<HostParam>& params, PF_ParamIndex index) {
  const HostParam& p = params[size_t(index)];
  const std::string what =
      p.name.empty() ? IndexName(index) : Quoted(p.name) + " (" + IndexName(index) + ")";
  return "parameter " + what + " is a " + TypeName(p.def.param_type) + ", which takes no value";
}

std::string AcceptedNames(const std::vector<HostParam>& params) {
  std::string list;
  for (PF_ParamIndex k = 1; k < PF_ParamIndex(params.size()); ++k)
    if (IsSettable(params[size_t(k)])) list += (list.empty() ? "" : ", ") + UniqueName(params, k);
  return list;
}

std::string Percent(const HostParam& p) {
  // Called only for float sliders, whose display flags decide whether values are typed and shown
  // with "%".
  return (p.def.u.fs_d.display_flags & PF_ValueDisplayFlag_PERCENT) ? "%" : "";
}

std::string FloatAccepted(const HostParam& p) {
  const std::string pc = Percent(p);
  return ShortFloat(p.def.u.fs_d.valid_min) + pc + " to " + ShortFloat(p.def.u.fs_d.valid_max) + pc;
}

std::string SliderAccepted(const HostParam& p) {
  return std::to_string(p.def.u.sd.valid_min) + " to " + std::to_string(p.def.u.sd.valid_max);
}

// An angle without a valid range takes any the fixed-point value can hold.
std::pair<double, double> AngleRange(const HostParam& p) {
  const auto& ad = p.def.u.ad;
  // The bounds are 16.16 fixed point. An empty or inverted range counts as none, and ±32767 stays
  // inside what a signed 32-bit 16.16 value holds.
  if (ad.valid_min < ad.valid_max) return {ad.valid_min / 65536.0, ad.valid_max / 65536.0};
  return {-32767.0, 32767.0};
}

std::string AngleAccepted(const HostParam& p) {
  const auto [lo, hi] = AngleRange(p);
  return ShortDouble(lo) + " to " + ShortDouble(hi) + " degrees";
}

std::string PopupAccepted(const HostParam& p) {
  std::string accepted;
  for (size_t k = 0; k < p.choices.size(); ++k)
    accepted += (k ? ", " : "") + p.choices[k] + " (" + std::to_string(k + 1) + ")";
  return accepted;
}

}  // namespace

bool IsSettable(const HostParam& param) {
  switch (param.def.param_type) {
    case PF_Param_SLIDER:
    case PF_Param_FLOAT_SLIDER:
    case PF_Param_CHECKBOX:
    case PF_Param_POPUP:
    case PF_Param_COLOR:
    case PF_Param_ANGLE: return true;
    default: return false;
  }
}

// Only settable parameters are counted, so the name returned is unique among those ResolveParam
// can return. That is why callers pass only settable parameters.
std::string UniqueName(const std::vector<HostParam>& params, PF_ParamIndex index) {
  const auto path = Path(params, index);
  const std::string& name = params[size_t(index)].name;
  // The name alone is tried first, then one more enclosing group at a time, innermost first. With
  // "Gain" in both A and B, the name alone matches 2, so the result is "A/Gain". If even the full
  // path matches more than one parameter, "#index" is the fallback.
  for (size_t depth = 0; depth <= path.size(); ++depth) {
    // The views point into path and name, which outlive the loop.
    std::vector<std::string_view> components(path.end() - long(depth), path.end());
    components.push_back(name);
    int matches = 0;
    for (PF_ParamIndex k = 1; k < PF_ParamIndex(params.size()); ++k)
      if (IsSettable(params[size_t(k)]) && Matches(params, k, components)) ++matches;
    if (matches == 1) {
      std::string text;
      for (auto c : components) {
        if (!text.empty()) text += '/';
        text += c;
      }
      return text;
    }
  }
  return IndexName(index);
}

Result<PF_ParamIndex> ResolveParam(const std::vector<HostParam>& params, std::string_view name) {
  const PF_ParamIndex last = PF_ParamIndex(params.size()) - 1;
  name = Trim(name);
  if (name.starts_with("#")) {
    // Integer trims its input, so "# 7" also resolves to 7. "#0" is refused.
    auto index = Integer(name.substr(1));
    if (!index || *index < 1 || *index > last)
      return Refusal{"no parameter " + std::string(name) + "; indices run from 1 to " +
                     std::to_string(last)};
    if (!IsSettable(params[size_t(*index)]))
      return Refusal{NotSettable(params, PF_ParamIndex(*index))};
    return PF_ParamIndex(*index);
  }
  if (name.starts_with("id:")) {
    auto id = Integer(name.substr(3));
    // The first parameter with that disk id wins. If the id does not read as a number, the loop
    // never runs and the refusal follows. The prefix is case-sensitive, so "ID:5" is treated as a
    // name.
    for (PF_ParamIndex k = 1; id && k <= last; ++k)
      if (params[size_t(k)].diskId == *id) {
        if (!IsSettable(params[size_t(k)])) return Refusal{NotSettable(params, k)};
        return k;
      }
    return Refusal{"no parameter with disk id " + std::string(name.substr(3))};
  }

  std::vector<std::string_view> components;
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    // substr clamps the npos length, so the last part runs to the end: "A / Gain" becomes
    // {"A","Gain"}.
    components.push_back(Trim(name.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::vector<PF_ParamIndex> found;
  for (PF_ParamIndex k = 1; k <= last; ++k)
    if (IsSettable(params[size_t(k)]) && Matches(params, k, components)) found.push_back(k);
  if (found.size() == 1) return found.front();
  if (found.empty())
    return Refusal{"unknown parameter \"" + std::string(name) +
                   "\"; accepted: " + AcceptedNames(params) + ", #INDEX or id:DISKID"};
  std::string choices;
  // Each candidate is listed by the shortest name that would pick it alone, plus its index.
  for (PF_ParamIndex k : found)
    choices +=
        (choices.empty() ? "" : ", ") + UniqueName(params, k) + " (#" + std::to_string(k) + ")";
  return Refusal{"ambiguous parameter \"" + std::string(name) + "\"; say which: " + choices};
}

Result<> CheckNumber(const HostParam& param, double value, std::string_view shown) {
  // The user's own text is echoed if given, so the message shows "1e3" rather than "1000".
  const std::string text = shown.empty() ? ShortDouble(value) : std::string(shown);
  const std::string who = param.name + ": ";
  auto outOfRange = [&](const std::string& accepted) {
    return Refusal{who + text + " is out of range; accepted " + accepted};
  };
  switch (param.def.param_type) {
    case PF_Param_FLOAT_SLIDER: {
      const auto& fs = param.def.u.fs_d;
      if (value < double(fs.valid_min) || value > double(fs.valid_max))
        return outOfRange(FloatAccepted(param));
      return {};
    }
    case PF_Param_SLIDER:
      // A fractional slider value such as 2.5 is refused for not being whole, before any range
      // check.
      if (value != std::trunc(value))
        return Refusal{who + "expected a whole number from " + SliderAccepted(param) + ", got " +
                       Quoted(text)};
      if (value < param.def.u.sd.valid_min || value > param.def.u.sd.valid_max)
        return outOfRange(SliderAccepted(param));
      return {};
    case PF_Param_CHECKBOX:
      if (value != 0 && value != 1) return Refusal{who + "expected on or off, got " + Quoted(text)};
      return {};
    case PF_Param_POPUP:
      // This checks against num_choices, while the message lists the choices vector.
      if (value != std::trunc(value) || value < 1 || value > param.def.u.pd.num_choices)
        return Refusal{who + "no choice " + Quoted(text) + "; accepted: " + PopupAccepted(param)};
      return {};
    case PF_Param_ANGLE: {
      const auto [lo, hi] = AngleRange(param);
      if (value < lo || value > hi) return outOfRange(AngleAccepted(param));
      return {};
    }
    default: return Refusal{who + "a " + TypeName(param.def.param_type) + " takes no value"};
  }
}

// One switch over the settable types, each case the grammar of its values.
Result<PF_ParamDefUnion> ParseValue(const HostParam& param, std::string_view text) {
  // The copy starts from the current union, so only the value field changes; ranges, defaults and
  // a colour's alpha carry through.
  PF_ParamDefUnion u = param.def.u;
  const std::string who = param.name + ": ";
  // got is quoted before trimming, so the message shows the text exactly as typed.
  const std::string got = Quoted(text);
  text = Trim(text);
  switch (param.def.param_type) {
    case PF_Param_FLOAT_SLIDER: {
      std::string_view number = text;
      // "50%" is accepted only when the slider displays percent, and it stores 50, not 0.5.
      if (number.ends_with("%")) {
        if (Percent(param).empty())
          return Refusal{who + "takes a plain number, not a percentage; got " + got};
        number.remove_suffix(1);
      }
      auto value = Number(number);
      if (!value)
        return Refusal{who + "expected a number from " + FloatAccepted(param) + ", got " + got};
      if (auto checked = CheckNumber(param, *value, text); !checked)
        return Refusal{checked.reason()};
      u.fs_d.value = *value;
      return u;
    }
    case PF_Param_SLIDER: {
      auto value = Integer(text);
      if (!value)
        return Refusal{who + "expected a whole number from " + SliderAccepted(param) + ", got " +
                       got};
      if (auto checked = CheckNumber(param, double(*value), text); !checked)
        return Refusal{checked.reason()};
      u.sd.value = A_long(*value);
      return u;
    }
    case PF_Param_CHECKBOX: {
      const std::string word = Lower(text);
      // Matching ignores case: "ON" and "Yes" are accepted.
      if (word == "on" || word == "1" || word == "true" || word == "yes") {
        u.bd.value = 1;
      } else if (word == "off" || word == "0" || word == "false" || word == "no") {
        u.bd.value = 0;
      } else {
        return Refusal{who + "expected on or off, got " + got};
      }
      return u;
    }
    case PF_Param_POPUP: {
      // Choice names are tried before numbers, so with choices {"3","Low"} the text "3" picks
      // choice 1.
      for (size_t k = 0; k < param.choices.size(); ++k)
        if (SameName(param.choices[k], text)) {
          u.pd.value = A_long(k + 1);
          return u;
        }
      // CheckNumber's result is tested as a bool, which is true when the number is accepted.
      if (auto number = Integer(text); number && CheckNumber(param, double(*number), text)) {
        u.pd.value = A_long(*number);
        return u;
      }
      return Refusal{who + "no choice " + got + "; accepted: " + PopupAccepted(param)};
    }
    case PF_Param_COLOR: {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = char(std::tolower(static_cast<unsigned char>(c)));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      };
      bool ok = text.size() == 7 && text[0] == '#';
      for (size_t k = 1; ok && k < 7; ++k) ok = hex(text[k]) >= 0;
      if (!ok) return Refusal{who + "expected a colour #RRGGBB, got " + got};
      // "#1A2B3C" gives red 26, green 43 and blue 60.
      auto byte = [&](size_t at) { return A_u_char(hex(text[at]) * 16 + hex(text[at + 1])); };
      u.cd.value.red = byte(1);
      u.cd.value.green = byte(3);
      u.cd.value.blue = byte(5);
      return u;
    }
    case PF_Param_ANGLE: {
      std::string_view number = text;
      if (number.ends_with("\xC2\xB0")) number.remove_suffix(2);  // the degree sign in UTF-8
      else if (number.ends_with("deg")) number.remove_suffix(3);
      // "90°", "90deg" and "90 deg" all read as 90, because Number trims the space.
      auto value = Number(number);
      if (!value)
        return Refusal{who + "expected an angle in degrees from " + AngleAccepted(param) +
                       ", got " + got};
      if (auto checked = CheckNumber(param, *value, text); !checked)
        return Refusal{checked.reason()};
      u.ad.value = PF_Fixed(std::lround(*value * 65536.0));
      return u;
    }
    default: return Refusal{who + "a " + TypeName(param.def.param_type) + " takes no value"};
  }
}

std::string FormatValue(const HostParam& param, const PF_ParamDefUnion& u) {
  char text[64];
  switch (param.def.param_type) {
    case PF_Param_FLOAT_SLIDER:
      // Precision is clamped to 0–17 digits, so 1.5 at precision 2 prints "1.50".
      std::snprintf(text, sizeof text, "%.*f", std::clamp(int(param.def.u.fs_d.precision), 0, 17),
                    u.fs_d.value);
      return text + Percent(param);
    case PF_Param_SLIDER: return std::to_string(u.sd.value);
    case PF_Param_CHECKBOX: return u.bd.value ? "on" : "off";
    case PF_Param_POPUP:
      // A choice in range shows its name; an out-of-range value shows as a number.
      if (u.pd.value >= 1 && size_t(u.pd.value) <= param.choices.size())
        return param.choices[size_t(u.pd.value - 1)];
      return std::to_string(u.pd.value);
    case PF_Param_COLOR:
      // Uppercase hex in the same #RRGGBB form that ParseValue reads.
      std::snprintf(text, sizeof text, "#%02X%02X%02X", u.cd.value.red, u.cd.value.green,
                    u.cd.value.blue);
      return text;
    // The fixed-point value is converted back to degrees. The "°" suffix is one ParseValue strips
    // again.
    case PF_Param_ANGLE: return ShortDouble(u.ad.value / 65536.0) + "\xC2\xB0";
    // A layer shows only whether one is set.
    case PF_Param_LAYER: return u.ld.data ? "a layer" : "none";
    default: return "";
  }
}

std::string FormatDefault(const HostParam& param) {
  // The default is placed in the value field, so FormatValue renders it like a current value. A
  // layer's default shows as "none".
  PF_ParamDefUnion u = param.def.u;
  switch (param.def.param_type) {
    case PF_Param_FLOAT_SLIDER: u.fs_d.value = param.def.u.fs_d.dephault; break;
    case PF_Param_SLIDER: u.sd.value = param.def.u.sd.dephault; break;
    case PF_Param_CHECKBOX: u.bd.value = param.def.u.bd.dephault; break;
    case PF_Param_POPUP: u.pd.value = param.def.u.pd.dephault; break;
    case PF_Param_COLOR: u.cd.value = param.def.u.cd.dephault; break;
    case PF_Param_ANGLE: u.ad.value = param.def.u.ad.dephault; break;
    case PF_Param_LAYER: u.ld.data = nullptr; break;
    default: break;
  }
  return FormatValue(param, u);
}

std::string TypeName(PF_ParamType type) {
  switch (type) {
    case PF_Param_LAYER: return "layer";
    case PF_Param_SLIDER: return "slider";
    case PF_Param_FIX_SLIDER: return "fixed slider";
    case PF_Param_ANGLE: return "angle";
    case PF_Param_CHECKBOX: return "checkbox";
    case PF_Param_COLOR: return "colour";
    case PF_Param_POINT: return "point";
    case PF_Param_POPUP: return "popup";
    case PF_Param_CUSTOM: return "custom";
    case PF_Param_NO_DATA: return "no data";
    case PF_Param_FLOAT_SLIDER: return "float slider";
    case PF_Param_ARBITRARY_DATA: return "arbitrary data";
    case PF_Param_PATH: return "path";
    case PF_Param_GROUP_START: return "group start";
    case PF_Param_GROUP_END: return "group end";
    case PF_Param_BUTTON: return "button";
    // An unknown type is shown by its number, such as "type 99".
    default: return "type " + std::to_string(type);
  }
}

}  // namespace sorvanel::host
