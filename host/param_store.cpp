// The parameter store: each parameter as the host keeps it, its groups, the
// copies a command receives, and a user's changes run through the panel
// protocol (USER_CHANGED_PARAM when supervised, then UPDATE_PARAMS_UI).

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "host_impl.h"

namespace sorvanel::host {

// Holds the host's parameter store and carries a user's edits into the effect. SetValue, SetColor,
// SetValueUnion and PressButton reach a parameter through MutableParam, which range-checks the
// index, write into params_, and finish in ApplyUserChange. ApplyUserChange first sends
// USER_CHANGED_PARAM for a parameter flagged SUPERVISE and stops on its error, then sends
// UPDATE_PARAMS_UI if the effect's out flags ask for it. CurrentDefs and CopyParams hand commands
// copies of the definitions, never the stored ones. RebuildGroups derives each parameter's
// enclosing group and depth from the group start and end markers, and GroupPath walks those links.
PF_Err Host::ApplyUserChange(PF_ParamIndex index) {
  if (params_[size_t(index)].def.flags & PF_ParamFlag_SUPERVISE)
    if (PF_Err e = UserChangedParam(index)) return e;
  if (out_flags_ & PF_OutFlag_SEND_UPDATE_PARAMS_UI) return UpdateParamsUI();
  return PF_Err_NONE;
}

PF_Err Host::SetValue(PF_ParamIndex index, double value) {
  HostParam& p = MutableParam(index);
  switch (p.def.param_type) {
    case PF_Param_FLOAT_SLIDER: p.def.u.fs_d.value = value; break;
    // Any nonzero number counts as on, so 0.5 stores 1.
    case PF_Param_CHECKBOX: p.def.u.bd.value = value != 0 ? 1 : 0; break;
    // A_long truncates toward zero: 2.9 stores 2.
    case PF_Param_POPUP: p.def.u.pd.value = A_long(value); break;
    case PF_Param_SLIDER: p.def.u.sd.value = A_long(value); break;
    // Angles are kept as 16.16 fixed point, rounded to the nearest step: 90 degrees becomes 90 ×
    // 65536 = 5898240.
    case PF_Param_ANGLE: p.def.u.ad.value = PF_Fixed(std::lround(value * 65536.0)); break;
    default:
      // This throws instead of returning an error, so the effect is not told of any change.
      throw std::invalid_argument("SetValue: parameter " + std::to_string(index) +
                                  " takes no number");
  }
  return ApplyUserChange(index);
}

PF_Err Host::SetColor(PF_ParamIndex index, PF_Pixel color) {
  HostParam& p = MutableParam(index);
  if (p.def.param_type != PF_Param_COLOR)
    throw std::invalid_argument("SetColor: parameter " + std::to_string(index) +
                                " is not a colour");
  p.def.u.cd.value = color;
  // Clears any float colour given earlier by SetFloatColor, so it does not linger beside the new
  // 8-bit value.
  p.floatColor.reset();
  return ApplyUserChange(index);
}

PF_Err Host::SetValueUnion(PF_ParamIndex index, const PF_ParamDefUnion& value) {
  // The union is stored as given, with no check against the parameter's type.
  MutableParam(index).def.u = value;
  return ApplyUserChange(index);
}

PF_Err Host::PressButton(PF_ParamIndex index) {
  // A button stores no value: pressing it only runs the change protocol.
  if (MutableParam(index).def.param_type != PF_Param_BUTTON)
    throw std::invalid_argument("PressButton: parameter " + std::to_string(index) +
                                " is not a button");
  return ApplyUserChange(index);
}

void Host::SetFloatColor(PF_ParamIndex index, PF_PixelFloat color) {
  // This does not call ApplyUserChange, so the effect receives no notification.
  MutableParam(index).floatColor = color;
}

const HostParam& Host::Param(PF_ParamIndex index) const {
  if (index < 0 || index >= ParamCount())
    throw std::out_of_range("no parameter " + std::to_string(index));
  return params_[size_t(index)];
}

HostParam& Host::MutableParam(PF_ParamIndex index) {
  if (index < 0 || index >= ParamCount())
    throw std::out_of_range("no parameter " + std::to_string(index));
  return params_[size_t(index)];
}

std::vector<std::string> Host::GroupPath(PF_ParamIndex index) const {
  std::vector<std::string> path;
  // group holds the index of the enclosing group start, or -1 at top level. The walk collects
  // names from the innermost group outward, and the reverse puts them outermost first: a parameter
  // in B inside A gives {"A","B"}.
  for (int g = Param(index).group; g >= 0; g = params_[size_t(g)].group)
    path.push_back(params_[size_t(g)].name);
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<PF_ParamDef> Host::CurrentDefs() const {
  std::vector<PF_ParamDef> defs;
  defs.reserve(params_.size());
  for (size_t k = 0; k < params_.size(); ++k) {
    PF_ParamDef def = params_[k].def;
    // Each command's copies start with no change flagged.
    def.uu.change_flag = PF_ChangeFlag_NONE;
    def.unused = A_long(k + 1);  // lets the host's suites tell which parameter a copy is
    defs.push_back(def);
  }
  return defs;
}

std::unique_ptr<Host::ParamCopies> Host::CopyParams() const {
  auto copies = std::make_unique<ParamCopies>();
  copies->defs = CurrentDefs();
  // Pointers are taken only once defs is complete, because any later growth of the vector would
  // move them.
  for (auto& def : copies->defs) copies->pointers.push_back(&def);
  return copies;
}

void Host::RebuildGroups() {
  std::vector<int> open;
  // Index 0 is skipped and keeps whatever group and depth it already has.
  for (size_t k = 1; k < params_.size(); ++k) {
    HostParam& p = params_[k];
    if (p.def.param_type == PF_Param_GROUP_END) {
      if (open.empty()) {
        // A stray end is reported and treated as top level rather than stopping the rebuild.
        Warn("parameter " + std::to_string(k) + " ends a group that was never started");
        p.group = -1;
        p.depth = 0;
        continue;
      }
      // A group end belongs to the group it closes.
      p.group = open.back();
      // The end gets the same depth as the group's members. A start at depth 0 makes its members
      // depth 1, and the end is also 1.
      p.depth = int(open.size());
      open.pop_back();
      continue;
    }
    // A start's own group and depth are set before it is pushed, so it sits at its parent's level.
    p.group = open.empty() ? -1 : open.back();
    p.depth = int(open.size());
    if (p.def.param_type == PF_Param_GROUP_START) open.push_back(int(k));
  }
  // Only the innermost unclosed group is named.
  if (!open.empty()) Warn("group \"" + params_[size_t(open.back())].name + "\" is never ended");
}

}  // namespace sorvanel::host
