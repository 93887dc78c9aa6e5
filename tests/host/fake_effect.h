#pragma once

// A small effect written for the host's tests: a few parameters with repeated
// names and groups, a supervised checkbox that resets another, a button that
// shows the working gamma in an alert, and a panel that hides and greys out.
// Linked into the tests, and also built as a plug-in module (FakeEffect.aex).

#include <vector>

#include "ae_suites.h"

namespace fake {

enum Index : PF_ParamIndex {
  kRadius = 1,     // float slider, valid 0 to 2000
  kMaskGroup = 2,  // "Mask"
  kMaskMode = 3,   // "Mode": Alpha|Luminance
  kMaskGroupEnd = 4,
  kTintGroup = 5,   // "Tint"
  kTintEnable = 6,  // "Enable"
  kTintMode = 7,    // "Mode": Multiply|Overlay|Soft Light
  kTintColor = 8,   // "Color"
  kTintGroupEnd = 9,
  kAmount = 10,  // percent slider, valid -100 to 100
  kAuto = 11,    // supervised; switching it resets Manual
  kManual = 12,  // greyed out while Auto is on
  kInfo = 13,    // button "Gamma Info", supervised
  kAngle = 14,   // hidden while Tint Enable is off
  kCount = 15,
};

// What the linked effect does and saw; reset by each test.
struct Control {
  std::vector<PF_Cmd> commands;
  bool leakEffectRef = false;  // UPDATE_PARAMS_UI keeps its effect reference
  bool skipCheckin = false;    // a check-out test: leave one parameter checked out
  PF_OutFlags outFlags = PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI;
  PF_OutFlags2 outFlags2 = 0x00001408;
};
extern Control control;

extern "C" PF_Err FakeEntryPoint(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                 PF_ParamDef* params[], PF_LayerDef* output, void* extra);

}  // namespace fake
