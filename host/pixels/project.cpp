/*
 * Turns an effect's parameter values, keyed by disk id, into JSON text and back, and saves or
 * loads that text as a file. Saving serialises with ProjectToJson and hands the text to
 * WriteAtomically. Loading checks the path in LoadProject, then ProjectFromJson refuses at the
 * first problem and returns no partial values. ColorText and ParseColor are the two directions of
 * the colour string, and ParseDiskId checks each key of "params".
 */
#include "project.h"

#include <OpenImageIO/strutil.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "atomic_file.h"

namespace sorvanel::host {

namespace {

using Json = nlohmann::ordered_json;

// A project holds one value per control: a few kilobytes.
constexpr std::uintmax_t kMaxProjectBytes = std::uintmax_t(16) << 20;

// Alpha leads only when it is not 255, so opaque colours keep the short form: alpha 128, red 255,
// green 128, blue 0 gives "#80FF8000", and the same colour with alpha 255 gives "#FF8000".
std::string ColorText(const PF_Pixel& c) {
  using OIIO::Strutil::fmt::format;
  const std::string rgb = format("{:02X}{:02X}{:02X}", c.red, c.green, c.blue);
  return c.alpha == 255 ? "#" + rgb : format("#{:02X}", c.alpha) + rgb;
}

bool ParseColor(const std::string& s, PF_Pixel* c) {
  // Seven characters carry three bytes and nine carry four, so n below is 3 or 4.
  if ((s.size() != 7 && s.size() != 9) || s[0] != '#') return false;
  unsigned v[4] = {255, 0, 0, 0};
  const int n = int(s.size() - 1) / 2;
  for (int i = 0; i < n; ++i) {
    unsigned byte = 0;
    for (int k = 0; k < 2; ++k) {
      const char ch = s[1 + 2 * i + k];
      unsigned d;
      if (ch >= '0' && ch <= '9') d = unsigned(ch - '0');
      else if (ch >= 'a' && ch <= 'f') d = unsigned(ch - 'a' + 10);
      else if (ch >= 'A' && ch <= 'F') d = unsigned(ch - 'A' + 10);
      else return false;
      byte = byte * 16 + d;
    }
    // Bytes fill v from its end, so with three bytes alpha keeps its 255: "#FF8000" leaves v as
    // 255, 255, 128, 0. On a bad digit *c is left as it was.
    v[4 - n + i] = byte;
  }
  *c = PF_Pixel{A_u_char(v[0]), A_u_char(v[1]), A_u_char(v[2]), A_u_char(v[3])};
  return true;
}

// Disk ids are decimal integers without sign, spaces or leading zeros.
bool ParseDiskId(const std::string& key, A_long* id) {
  // The largest 32-bit id has ten digits, so at most ten are read and v below cannot overflow; "0"
  // alone passes, "01" does not.
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return false;
  long long v = 0;
  for (char ch : key) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  // Ten-digit keys such as 9999999999 pass the length test and are refused here.
  if (v > 0x7fffffff) return false;
  *id = A_long(v);
  return true;
}

}  // namespace

// The map iterates in ascending id order and ordered_json keeps insertion order, so keys come out
// in numeric order, "2" before "10".
std::string ProjectToJson(const std::string& match_name, const ParamValues& values) {
  Json params = Json::object();
  for (const auto& [id, value] : values) {
    const std::string key = std::to_string(id);
    // The variant's alternative picks the JSON type; anything neither A_long nor double is written
    // as a colour string.
    if (const auto* i = std::get_if<A_long>(&value)) params[key] = *i;
    else if (const auto* d = std::get_if<double>(&value)) params[key] = *d;
    else params[key] = ColorText(std::get<PF_Pixel>(value));
  }
  Json doc = Json::object();
  doc["matchName"] = match_name;
  doc["params"] = std::move(params);
  return doc.dump(2) + "\n";
}

Result<ParamValues> ProjectFromJson(const std::string& text, const std::string& source,
                                    const std::string& match_name, const KnownParams& known) {
  const std::string where = source.empty() ? "project" : "project '" + source + "'";
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return Refusal{where + ": not valid JSON (" + OneLine(e.what()) + ")"};
  } catch (const Json::exception& e) {  // a number beyond a double ("1e999")
    return Refusal{where + ": a number too large to read (" + OneLine(e.what()) + ")"};
  }
  if (!doc.is_object()) return Refusal{where + ": not a JSON object"};
  // A mistyped key would otherwise render every default without a word.
  for (const auto& [key, value] : doc.items())
    if (key != "matchName" && key != "params")
      return Refusal{where + ": unknown key \"" + key +
                     "\"; a project has \"matchName\" and \"params\""};
  const auto name = doc.find("matchName");
  if (name == doc.end() || !name->is_string()) return Refusal{where + ": no \"matchName\""};
  if (name->get<std::string>() != match_name)
    return Refusal{where + ": it is for the effect \"" + name->get<std::string>() + "\", not \"" +
                   match_name + "\""};
  const auto params = doc.find("params");
  if (params == doc.end()) return Refusal{where + ": no \"params\""};
  if (!params->is_object()) return Refusal{where + ": \"params\" is not an object"};
  ParamValues result;
  // Keys are checked in the file's order; the first bad key or value ends the read.
  for (const auto& [key, value] : params->items()) {
    A_long id = 0;
    if (!ParseDiskId(key, &id)) return Refusal{where + ": \"" + key + "\" is not a disk id"};
    const auto kind = known.find(id);
    if (kind == known.end()) return Refusal{where + ": unknown disk id " + key};
    const std::string bad = where + ": disk id " + key + " needs ";
    switch (kind->second) {
      case ParamKind::kInt: {
        if (!value.is_number_integer()) return Refusal{bad + "an integer"};
        // Read as 64 bits first so that values outside 32 bits are refused rather than cut down.
        const auto v = value.get<long long>();
        if (v < INT32_MIN || v > INT32_MAX) return Refusal{bad + "an integer in 32 bits"};
        result[id] = A_long(v);
        break;
      }
      case ParamKind::kFloat:
      case ParamKind::kAngle:
        // is_number admits integers too, so 30 reads as 30.0.
        if (!value.is_number()) return Refusal{bad + "a number"};
        result[id] = value.get<double>();
        break;
      case ParamKind::kColor: {
        PF_Pixel c{};
        if (!value.is_string() || !ParseColor(value.get<std::string>(), &c))
          return Refusal{bad + "a colour \"#RRGGBB\" or \"#AARRGGBB\""};
        result[id] = c;
        break;
      }
    }
  }
  return result;
}

Result<> SaveProject(const std::string& path, const std::string& match_name,
                     const ParamValues& values) {
  const std::string text = ProjectToJson(match_name, values);
  return WriteAtomically(path, [&](const std::string& temp) -> Result<> {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    // Closing flushes, so a write that fails only on flush still leaves the stream failed for the
    // check below.
    if (out) out.close();
    if (!out) return Refusal{WriteError(path, std::strerror(errno))};
    return {};
  });
}

Result<ParamValues> LoadProject(const std::string& path, const std::string& match_name,
                                const KnownParams& known) {
  // A folder opens and reads as nothing; a pipe or a device may never end.
  std::error_code ec;
  // The error_code keeps an unreadable or missing path from throwing; such a path skips the checks
  // below and is refused by the open, with errno's text.
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status))
    return Refusal{"cannot read '" + path + "': it is a folder"};
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return Refusal{"cannot read '" + path + "': not a regular file"};
  if (std::filesystem::exists(status) && std::filesystem::file_size(path, ec) > kMaxProjectBytes)
    return Refusal{"cannot read '" + path +
                   "': " + std::to_string(std::filesystem::file_size(path, ec)) +
                   " bytes is too large for a project"};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Refusal{"cannot read '" + path + "': " + std::strerror(errno)};
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is not refused here; it goes on to the parser, which reports it as not valid
  // JSON.
  if (in.bad()) return Refusal{"cannot read '" + path + "': read failed"};
  return ProjectFromJson(text.str(), path, match_name, known);
}

}  // namespace sorvanel::host
