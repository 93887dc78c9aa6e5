#pragma once

// Identity and capabilities of the effect. The plug-in property list and the
// global set-up both report these; the host warns when the two disagree, so
// they come from this one place.

#include "ae_effect.h"

constexpr char kEffectName[] = "Sorvanel";
constexpr char kEffectCategory[] = "Kestrivo";
constexpr char kEffectMatchName[] = "KSVL";
constexpr char kEntryPointName[] = "EntryPointFunc";

// 1.4.0, develop, build 1.
constexpr A_u_long kEffectVersion = PF_VERSION(1, 4, 0, PF_Stage_DEVELOP, 1);

constexpr PF_OutFlags kEffectOutFlags =
    PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI;

constexpr PF_OutFlags2 kEffectOutFlags2 = PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG |
                                          PF_OutFlag2_SUPPORTS_SMART_RENDER |
                                          PF_OutFlag2_FLOAT_COLOR_AWARE;

static_assert(kEffectVersion == 0x000A0001);
static_assert(kEffectOutFlags == 0x06000000);
static_assert(kEffectOutFlags2 == 0x00001408);
