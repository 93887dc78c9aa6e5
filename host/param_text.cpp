#include "param_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace sorvanel::host {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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
  return ec == std::errc() ? std::string(text, end) : std::to_string(value);
}

std::string ShortDouble(double value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::to_string(value);
}

std::vector<std::string> Path(const std::vector<HostParam>& params, PF_ParamIndex index) {
  std::vector<std::string> path;
  for (int g = params[size_t(index)].group; g >= 0; g = params[size_t(g)].group)
    path.push_back(params[size_t(g)].name);
  std::reverse(path.begin(), path.end());
  return path;
}

// Whether the last `components` (group names, then the name) match the parameter.
bool Matches(const std::vector<HostParam>& params, PF_ParamIndex index,
             const std::vector<std::string_view>& components) {
  if (!SameName(params[size_t(index)].name, components.back())) return false;
  const auto path = Path(params, index);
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
  return (p.def.u.fs_d.display_flags & PF_ValueDisplayFlag_PERCENT) ? "%" : "";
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

std::string UniqueName(const std::vector<HostParam>& params, PF_ParamIndex index) {
  const auto path = Path(params, index);
  const std::string& name = params[size_t(index)].name;
  for (size_t depth = 0; depth <= path.size(); ++depth) {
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

std::variant<PF_ParamIndex, TextError> ResolveParam(const std::vector<HostParam>& params,
                                                    std::string_view name) {
  const PF_ParamIndex last = PF_ParamIndex(params.size()) - 1;
  name = Trim(name);
  if (name.starts_with("#")) {
    auto index = Integer(name.substr(1));
    if (!index || *index < 1 || *index > last)
      return TextError{"no parameter " + std::string(name) + "; indices run from 1 to " +
                       std::to_string(last)};
    if (!IsSettable(params[size_t(*index)]))
      return TextError{NotSettable(params, PF_ParamIndex(*index))};
    return PF_ParamIndex(*index);
  }
  if (name.starts_with("id:")) {
    auto id = Integer(name.substr(3));
    for (PF_ParamIndex k = 1; id && k <= last; ++k)
      if (params[size_t(k)].diskId == *id) {
        if (!IsSettable(params[size_t(k)])) return TextError{NotSettable(params, k)};
        return k;
      }
    return TextError{"no parameter with disk id " + std::string(name.substr(3))};
  }

  std::vector<std::string_view> components;
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    components.push_back(Trim(name.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::vector<PF_ParamIndex> found;
  for (PF_ParamIndex k = 1; k <= last; ++k)
    if (IsSettable(params[size_t(k)]) && Matches(params, k, components)) found.push_back(k);
  if (found.size() == 1) return found.front();
  if (found.empty())
    return TextError{"unknown parameter \"" + std::string(name) +
                     "\"; accepted: " + AcceptedNames(params) + ", #INDEX or id:DISKID"};
  std::string choices;
  for (PF_ParamIndex k : found)
    choices +=
        (choices.empty() ? "" : ", ") + UniqueName(params, k) + " (#" + std::to_string(k) + ")";
  return TextError{"ambiguous parameter \"" + std::string(name) + "\"; say which: " + choices};
}

std::variant<PF_ParamDefUnion, TextError> ParseValue(const HostParam& param,
                                                     std::string_view text) {
  PF_ParamDefUnion u = param.def.u;
  const std::string who = param.name + ": ";
  const std::string got = Quoted(text);
  text = Trim(text);
  switch (param.def.param_type) {
    case PF_Param_FLOAT_SLIDER: {
      const auto& fs = param.def.u.fs_d;
      const std::string pc = Percent(param);
      std::string_view number = text;
      if (number.ends_with("%")) {
        if (pc.empty())
          return TextError{who + "takes a plain number, not a percentage; got " + got};
        number.remove_suffix(1);
      }
      const std::string accepted =
          ShortFloat(fs.valid_min) + pc + " to " + ShortFloat(fs.valid_max) + pc;
      auto value = Number(number);
      if (!value) return TextError{who + "expected a number from " + accepted + ", got " + got};
      if (*value < double(fs.valid_min) || *value > double(fs.valid_max))
        return TextError{who + std::string(text) + " is out of range; accepted " + accepted};
      u.fs_d.value = *value;
      return u;
    }
    case PF_Param_SLIDER: {
      const auto& sd = param.def.u.sd;
      const std::string accepted =
          std::to_string(sd.valid_min) + " to " + std::to_string(sd.valid_max);
      auto value = Integer(text);
      if (!value)
        return TextError{who + "expected a whole number from " + accepted + ", got " + got};
      if (*value < sd.valid_min || *value > sd.valid_max)
        return TextError{who + std::string(text) + " is out of range; accepted " + accepted};
      u.sd.value = A_long(*value);
      return u;
    }
    case PF_Param_CHECKBOX: {
      const std::string word = Lower(text);
      if (word == "on" || word == "1" || word == "true" || word == "yes") {
        u.bd.value = 1;
      } else if (word == "off" || word == "0" || word == "false" || word == "no") {
        u.bd.value = 0;
      } else {
        return TextError{who + "expected on or off, got " + got};
      }
      return u;
    }
    case PF_Param_POPUP: {
      const A_long count = param.def.u.pd.num_choices;
      for (size_t k = 0; k < param.choices.size(); ++k)
        if (SameName(param.choices[k], text)) {
          u.pd.value = A_long(k + 1);
          return u;
        }
      if (auto number = Integer(text); number && *number >= 1 && *number <= count) {
        u.pd.value = A_long(*number);
        return u;
      }
      std::string accepted;
      for (size_t k = 0; k < param.choices.size(); ++k)
        accepted += (k ? ", " : "") + param.choices[k] + " (" + std::to_string(k + 1) + ")";
      return TextError{who + "no choice " + got + "; accepted: " + accepted};
    }
    case PF_Param_COLOR: {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = char(std::tolower(static_cast<unsigned char>(c)));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      };
      bool ok = text.size() == 7 && text[0] == '#';
      for (size_t k = 1; ok && k < 7; ++k) ok = hex(text[k]) >= 0;
      if (!ok) return TextError{who + "expected a colour #RRGGBB, got " + got};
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
      auto value = Number(number);
      const auto& ad = param.def.u.ad;
      const bool bounded = ad.valid_min < ad.valid_max;
      const double lo = bounded ? ad.valid_min / 65536.0 : -32767.0;
      const double hi = bounded ? ad.valid_max / 65536.0 : 32767.0;
      const std::string accepted = ShortDouble(lo) + " to " + ShortDouble(hi) + " degrees";
      if (!value)
        return TextError{who + "expected an angle in degrees from " + accepted + ", got " + got};
      if (*value < lo || *value > hi)
        return TextError{who + std::string(text) + " is out of range; accepted " + accepted};
      u.ad.value = PF_Fixed(std::lround(*value * 65536.0));
      return u;
    }
    default: return TextError{who + "a " + TypeName(param.def.param_type) + " takes no value"};
  }
}

std::string FormatValue(const HostParam& param, const PF_ParamDefUnion& u) {
  char text[64];
  switch (param.def.param_type) {
    case PF_Param_FLOAT_SLIDER:
      std::snprintf(text, sizeof text, "%.*f", std::clamp(int(param.def.u.fs_d.precision), 0, 17),
                    u.fs_d.value);
      return text + Percent(param);
    case PF_Param_SLIDER: return std::to_string(u.sd.value);
    case PF_Param_CHECKBOX: return u.bd.value ? "on" : "off";
    case PF_Param_POPUP:
      if (u.pd.value >= 1 && size_t(u.pd.value) <= param.choices.size())
        return param.choices[size_t(u.pd.value - 1)];
      return std::to_string(u.pd.value);
    case PF_Param_COLOR:
      std::snprintf(text, sizeof text, "#%02X%02X%02X", u.cd.value.red, u.cd.value.green,
                    u.cd.value.blue);
      return text;
    case PF_Param_ANGLE: return ShortDouble(u.ad.value / 65536.0) + "\xC2\xB0";
    case PF_Param_LAYER: return u.ld.data ? "a layer" : "none";
    default: return "";
  }
}

std::string FormatDefault(const HostParam& param) {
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
    default: return "type " + std::to_string(type);
  }
}

}  // namespace sorvanel::host
