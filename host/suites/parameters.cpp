// The parameter suites and the PF_InData callbacks: add_param, check-out and
// check-in of parameters, abort, the ANSI functions, the colour parameter suite
// and PF_UpdateParamUI. They read and write the host's parameter store.

#include <cstdio>
#include <cstring>

#include "host_impl.h"

namespace sorvanel::host {

struct Host::Impl::ParameterSuites {
  // The index must be -1 or exactly the current count, so parameters can only be appended in
  // order. With three parameters, index 3 or -1 is accepted and 5 is refused.
  static PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("add_param", i->Args({index}))) return e;
    if (!def) return PF_Err_BAD_CALLBACK_PARAM;
    if (index != -1 && index != i->host->ParamCount()) {
      i->ProtocolError("add_param with index " + std::to_string(index));
      return PF_Err_INVALID_INDEX;
    }
    HostParam p;
    // declared keeps the caller's raw bytes untouched. def is the working copy, whose change flag
    // is cleared.
    std::memcpy(&p.declared, def, sizeof p.declared);  // padding included
    p.def = *def;
    p.def.uu.change_flag = 0;
    // The id is read from the caller's def, not p.def, which the line above altered.
    p.diskId = def->uu.id;
    // The name array need not be null-terminated; strnlen stops at its size.
    p.name.assign(def->name, strnlen(def->name, sizeof def->name));
    p.disabled = (def->ui_flags & PF_PUI_DISABLED) != 0;
    if (def->param_type == PF_Param_POPUP && def->u.pd.u.namesptr) {
      std::string all = def->u.pd.u.namesptr;
      // Splits on '|'. "A|B|C" gives A, B and C; "A|" gives A and an empty name; an empty string
      // gives one empty choice.
      size_t start = 0;
      for (;;) {
        const size_t bar = all.find('|', start);
        p.choices.push_back(all.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      // A count mismatch only warns; the choices are kept as parsed.
      if (A_long(p.choices.size()) != def->u.pd.num_choices)
        i->host->Warn("parameter \"" + p.name + "\" declares " +
                      std::to_string(def->u.pd.num_choices) + " choices but names " +
                      std::to_string(p.choices.size()));
    }
    if (def->param_type == PF_Param_CHECKBOX && def->u.bd.u.nameptr) p.label = def->u.bd.u.nameptr;
    if (def->param_type == PF_Param_BUTTON && def->u.button_d.u.namesptr)
      p.label = def->u.button_d.u.namesptr;
    i->host->params_.push_back(std::move(p));
    return PF_Err_NONE;
  }

  // Copies the current definition into the caller's record and tracks that record by address. A
  // new checkout removes the address from paramCheckedIn, so a record can be checked out again
  // after it was returned.
  static PF_Err CheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long, A_long, A_u_long,
                              PF_ParamDef* def) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("checkout_param")) return e;
    if (!def) return PF_Err_BAD_CALLBACK_PARAM;
    if (!i->ValidIndex(index)) return PF_Err_INVALID_INDEX;
    *def = i->host->CurrentDefs()[size_t(index)];
    i->paramCheckouts.insert(def);
    i->paramCheckedIn.erase(def);
    return PF_Err_NONE;
  }

  static PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef* def) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("checkin_param")) return e;
    auto it = i->paramCheckouts.find(def);
    if (it == i->paramCheckouts.end()) {
      // Checking in a record that was never checked out is accepted silently. Only a second
      // check-in after a checkout is an error: checkout, checkin, checkin fails on the third call.
      if (!i->paramCheckedIn.count(def)) return PF_Err_NONE;  // never handed out
      i->ProtocolError("checkin_param of a record that is not checked out (checked in twice)");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    i->paramCheckouts.erase(it);
    // The record counts as checked in only once its last outstanding checkout is returned;
    // paramCheckouts can hold the same address several times.
    if (!i->paramCheckouts.count(def)) i->paramCheckedIn.insert(def);
    return PF_Err_NONE;
  }

  static PF_Err Abort(PF_ProgPtr ref) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    // Enter's result is the abort answer, so a nonzero result from Enter is what makes the plug-in
    // see an abort.
    return i->Enter("abort");
  }

  static PF_Err FloatColor(PF_ProgPtr ref, const PF_ParamDef* def, PF_PixelFloat* out) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("PF_GetFloatingPointColorFromColorDef")) return e;
    if (!def || !out || def->param_type != PF_Param_COLOR) return PF_Err_BAD_CALLBACK_PARAM;
    // Definitions the host hands out carry their index + 1 in `unused`.
    const PF_ParamIndex index = def->unused - 1;
    if (i->ValidIndex(index) && i->host->params_[size_t(index)].floatColor) {
      *out = *i->host->params_[size_t(index)].floatColor;
      return PF_Err_NONE;
    }
    const PF_Pixel& c = def->u.cd.value;
    *out = {c.alpha / 255.0f, c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
    return PF_Err_NONE;
  }

  static PF_Err UpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("PF_UpdateParamUI", i->Args({index}))) return e;
    if (!def) return PF_Err_BAD_CALLBACK_PARAM;
    // Index 0 is refused along with out-of-range indices.
    if (index < 1 || !i->ValidIndex(index)) {
      i->ProtocolError("PF_UpdateParamUI of index " + std::to_string(index));
      return PF_Err_INVALID_INDEX;
    }
    HostParam& p = i->host->params_[size_t(index)];
    if (def->param_type != p.def.param_type) {
      i->ProtocolError("PF_UpdateParamUI of index " + std::to_string(index) +
                       " changes its type from " + std::to_string(p.def.param_type) + " to " +
                       std::to_string(def->param_type));
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    // The whole new definition is stored in updated, but only ui_flags is copied into the working
    // def.
    p.updated = *def;
    p.def.ui_flags = def->ui_flags;
    p.disabled =
        (def->ui_flags & PF_PUI_DISABLED) || (p.dynamicFlags & AEGP_DynStreamFlag_DISABLED);
    return PF_Err_NONE;
  }
};

// A nonzero Enter result is returned in place of a character count; null arguments give -1.
A_long Host::Impl::Sprintf(A_char* buffer, const A_char* format, va_list args) {
  if (A_long e = Enter("sprintf")) return e;
  if (!buffer || !format) return -1;
  return std::vsprintf(buffer, format, args);
}

A_char* Host::Impl::Strcpy(A_char* dest, const A_char* src) {
  // An Enter failure returns null, the same as null arguments.
  if (Enter("strcpy") || !dest || !src) return nullptr;
  return std::strcpy(dest, src);
}

// The PF_InData callbacks carry an effect reference and use fixed functions. sprintf and strcpy
// carry none, so they come from the slot table. The same pair is installed both in utils.ansi and
// in the ANSI suite.
void Host::Impl::InstallParameterSuites(const SlotTable& bound) {
  host->in_data_.inter.checkout_param = &ParameterSuites::CheckoutParam;
  host->in_data_.inter.checkin_param = &ParameterSuites::CheckinParam;
  host->in_data_.inter.add_param = &ParameterSuites::AddParam;
  host->in_data_.inter.abort = &ParameterSuites::Abort;
  utils.ansi = {bound.sprintf, bound.strcpy};

  ansiSuite = {bound.sprintf, bound.strcpy};
  colorParamSuite = {&ParameterSuites::FloatColor};
  paramUtilsSuite = {&ParameterSuites::UpdateParamUI};
  host->AddSuite(kPFANSISuite, kPFANSISuiteVersion1, &ansiSuite);
  host->AddSuite(kPFColorParamSuite, kPFColorParamSuiteVersion1, &colorParamSuite);
  host->AddSuite(kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3, &paramUtilsSuite);
}

}  // namespace sorvanel::host
