#pragma once

// Projects: an effect's parameter values by disk id, as JSON.
//
//   {
//     "matchName": "KSVL",
//     "params": { "1": 0.25, "4": 2, "7": 30.0, "12": "#FF8000", ... }
//   }
//
// Keys of "params" are disk ids in decimal, in ascending order. Values by kind:
//   kInt    popups (choice from 1), checkboxes (0/1), integer sliders: a JSON integer
//   kFloat  float sliders: a JSON number
//   kAngle  angles in degrees: a JSON number (the host converts to and from 16.16)
//   kColor  "#RRGGBB" when alpha is 255, else "#AARRGGBB" (hex, either case)
// Numbers are written with the shortest text that reads back to the same
// double, so a saved and reloaded project gives the very same values.
// Reading refuses a wrong match name, a disk id not in the known set, a
// value of the wrong kind, a top-level key other than "matchName" and
// "params", and a file without "params"; ids "params" lacks are simply
// absent from the result (the caller keeps their defaults; "params": {} is
// every default).

#include <map>
#include <string>
#include <variant>

#include "ae_effect.h"
#include "error.h"

namespace sorvanel::host {

enum class ParamKind { kInt, kFloat, kAngle, kColor };

// A_long for kInt, double for kFloat and kAngle, PF_Pixel for kColor.
using ParamValue = std::variant<A_long, double, PF_Pixel>;
using ParamValues = std::map<A_long, ParamValue>;  // by disk id
using KnownParams = std::map<A_long, ParamKind>;   // by disk id

// The project as JSON text (2-space indented, ending in a newline).
std::string ProjectToJson(const std::string& match_name, const ParamValues& values);

// The values `text` holds, or refused with a one-line reason. `source` names
// the text in messages (a file name).
Result<ParamValues> ProjectFromJson(const std::string& text, const std::string& source,
                                    const std::string& match_name, const KnownParams& known);

// The same through a file; saving writes beside the target and renames.
Result<> SaveProject(const std::string& path, const std::string& match_name,
                     const ParamValues& values);
Result<ParamValues> LoadProject(const std::string& path, const std::string& match_name,
                                const KnownParams& known);

}  // namespace sorvanel::host
