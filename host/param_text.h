#pragma once

// Parameters as people name and write them: resolving a name given on the
// command line to a parameter index, reading a value typed for it, and
// writing values back as text.

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "host.h"

namespace sorvanel::host {

// Whether a user may set the parameter's value (sliders, checkboxes,
// popups, colours, angles).
bool IsSettable(const HostParam& param);

// The shortest unique way to name each settable parameter: its name, or its
// group path and name where names repeat ("Tint/Mode").
std::string UniqueName(const std::vector<HostParam>& params, PF_ParamIndex index);

// NAME: a control's name, a group path ending in its name ("Tint/Mode"),
// "#INDEX" or "id:DISKID". Names match without regard to case. Refusals here
// and in ParseValue are one line that says what would be accepted.
Result<PF_ParamIndex> ResolveParam(const std::vector<HostParam>& params, std::string_view name);

// A value typed for the parameter: numbers for sliders (a trailing % allowed
// on percent sliders), on/off for checkboxes, choice names or numbers for
// popups, #RRGGBB for colours, degrees for angles. Checked against the valid
// range. The result holds the parameter's union with the new value.
Result<PF_ParamDefUnion> ParseValue(const HostParam& param, std::string_view text);

// Whether a number is one the parameter accepts: in range, whole where it
// must be (a checkbox's 0 or 1, a popup's choice from 1). Degrees for angles.
// The refusal shows the value as `shown`, or as the shortest text that reads
// back as `value` when `shown` is empty.
Result<> CheckNumber(const HostParam& param, double value, std::string_view shown = {});

// The value of a definition as people read it: sliders with their precision
// (and % when shown so), popups by choice name, on/off, #RRGGBB, degrees.
std::string FormatValue(const HostParam& param, const PF_ParamDefUnion& value);
std::string FormatDefault(const HostParam& param);

// "float slider", "popup", ...
std::string TypeName(PF_ParamType type);

}  // namespace sorvanel::host
