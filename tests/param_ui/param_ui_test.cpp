#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "fake_host.h"
#include "param_ui.h"
#include "params.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PanelTest : public ::testing::Test {
 protected:
  PanelTest() {
    for (int i = 0; i < kParamCount; ++i) pointers_[i] = &params_[i];
  }

  void TearDown() override {
    EXPECT_EQ(host_.LiveObjects(), 0) << "a host object was never disposed of";
    EXPECT_EQ(host_.bad_disposals, 0);
    EXPECT_EQ(host_.live_suites, 0);
  }

  PF_Err Update() { return UpdateParamsUI(&host_.in_data, &out_data_, pointers_, &output_); }
  PF_Err Changed(PF_ParamIndex index) {
    const PF_UserChangedParamExtra extra{index};
    return UserChangedParam(&host_.in_data, &out_data_, pointers_, &output_, &extra);
  }
  void Set(PF_ParamIndex index, A_long value) { params_[index].u.bd.value = value; }
  // Catches the code a failed suite acquisition throws.
  template <class F>
  PF_Err Thrown(F f) {
    try {
      f();
    } catch (PF_Err e) {
      return e;
    }
    return 0;
  }

  FakeHost host_;
  std::array<PF_ParamDef, kParamCount> params_ = DefaultParams();
  PF_ParamDef* pointers_[kParamCount];
  PF_OutData out_data_{};
  PF_LayerDef output_{};
};

// The host sees hides in this order, with the two definition updates between.
const std::vector<std::string> kDefaultSequence = {
    "hide 57 1", "dispose stream", "hide 58 1", "dispose stream", "hide 59 1", "dispose stream",
    "hide 60 1", "dispose stream", "update 18",  "hide 19 0",      "dispose stream", "hide 46 1",
    "dispose stream", "hide 24 1", "dispose stream", "update 24", "hide 15 1", "dispose stream",
    "hide 14 1", "dispose stream", "hide 37 1", "dispose stream", "hide 56 1", "dispose stream",
    "dispose effect"};

TEST_F(PanelTest, DefaultState) {
  ASSERT_EQ(Update(), 0);
  EXPECT_EQ(host_.log, kDefaultSequence);

  for (PF_ParamIndex i : {kParamSmoothBlending, kParamSpread, kParamStepsGroup, kParamEdgeBehaviour,
                          kParamLeft, kParamTop, kParamRight, kParamBottom, kParamGlowIterations,
                          kParamAspectAngle}) {
    EXPECT_TRUE(host_.hidden.at(i)) << i;
  }
  EXPECT_FALSE(host_.hidden.at(kParamGammaInfo));
  EXPECT_FALSE(host_.hidden.count(kParamFixedSteps));  // hidden through its group
  EXPECT_FALSE(host_.hidden.count(kParamNumberOfSteps));

  const PF_ParamDef& gamma = host_.updated.at(kParamGammaCorrection);
  EXPECT_EQ(gamma.param_type, PF_Param_CHECKBOX);
  EXPECT_STREQ(gamma.name, "Gamma Correction");
  EXPECT_EQ(gamma.ui_flags, PF_PUI_DISABLED);
  EXPECT_EQ(gamma.flags, PF_ParamFlag_COLLAPSE_TWIRLY);
  EXPECT_EQ(gamma.u.bd.value, 0);

  const PF_ParamDef& angle = host_.updated.at(kParamAspectAngle);
  EXPECT_EQ(angle.param_type, PF_Param_ANGLE);
  EXPECT_EQ(std::memcmp(&angle.u, &params_[kParamAspectAngle].u, sizeof angle.u), 0);

  // The host's own definitions are left as they were.
  EXPECT_EQ(params_[kParamGammaCorrection].ui_flags, 0);
}

TEST_F(PanelTest, AutoDetectGammaOffEnablesGammaCorrectionAndHidesInfo) {
  Set(kParamAutoDetectGamma, 0);
  params_[kParamGammaCorrection].ui_flags = PF_PUI_DISABLED | 0x4;
  params_[kParamGammaCorrection].flags = PF_ParamFlag_COLLAPSE_TWIRLY | PF_ParamFlag_SUPERVISE;
  ASSERT_EQ(Update(), 0);
  const PF_ParamDef& gamma = host_.updated.at(kParamGammaCorrection);
  EXPECT_EQ(gamma.ui_flags, 0x4);  // only the disabled bit is cleared
  EXPECT_EQ(gamma.flags, PF_ParamFlag_SUPERVISE);
  EXPECT_TRUE(host_.hidden.at(kParamGammaInfo));
}

TEST_F(PanelTest, SwitchesShowTheirControls) {
  Set(kParamEnableAngle, 1);
  Set(kParamAutoIterations, 0);
  ASSERT_EQ(Update(), 0);
  EXPECT_FALSE(host_.hidden.at(kParamAspectAngle));
  EXPECT_FALSE(host_.hidden.at(kParamGlowIterations));
}

TEST_F(PanelTest, AutoDetectGammaChangeResetsGammaCorrection) {
  host_.in_data.pica_basicP = nullptr;  // no host call may be made for this change
  for (A_long auto_detect : {1, 0}) {
    Set(kParamAutoDetectGamma, auto_detect);
    Set(kParamGammaCorrection, 1);
    params_[kParamGammaCorrection].uu.change_flag = 0;
    EXPECT_EQ(Changed(kParamAutoDetectGamma), 0);
    EXPECT_EQ(params_[kParamGammaCorrection].u.bd.value, 0);
    EXPECT_EQ(params_[kParamGammaCorrection].uu.change_flag, PF_ChangeFlag_CHANGED_VALUE);
  }

  Set(kParamGammaCorrection, 0);
  params_[kParamGammaCorrection].uu.change_flag = 0;
  EXPECT_EQ(Changed(kParamAutoDetectGamma), 0);
  EXPECT_EQ(params_[kParamGammaCorrection].uu.change_flag, 0);
  EXPECT_EQ(Changed(kParamRadius), 0);
}

TEST_F(PanelTest, FailingHideOfTopSkipsTheRest) {
  host_.Fail("AEGP_SetDynamicStreamFlag", 9, 2);
  EXPECT_EQ(Update(), 9);
  EXPECT_THAT(host_.log, ElementsAre("hide 57 1", "dispose stream", "hide 58 1", "dispose stream",
                                     "dispose effect"));
}

TEST_F(PanelTest, FailingStreamOfTopSkipsTheRest) {
  host_.Fail("AEGP_GetNewEffectStreamByIndex", 6, 2);
  EXPECT_EQ(Update(), 6);
  EXPECT_THAT(host_.log, ElementsAre("hide 57 1", "dispose stream", "dispose effect"));
}

TEST_F(PanelTest, FailuresLaterInTheSequence) {
  struct {
    const char* function;
    int nth;
    std::vector<std::string> log_tail;
  } cases[] = {
      {"PF_UpdateParamUI", 1, {"update 18", "dispose effect"}},
      {"PF_UpdateParamUI", 2, {"update 24", "dispose effect"}},
      {"dispose stream", 7, {"hide 24 1", "dispose stream", "dispose effect"}},
      {"dispose effect", 1, {"hide 56 1", "dispose stream", "dispose effect"}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.Fail(c.function, 21, c.nth);
    EXPECT_EQ(UpdateParamsUI(&host.in_data, &out_data_, pointers_, &output_), 21) << c.function;
    ASSERT_GE(host.log.size(), c.log_tail.size());
    EXPECT_EQ(std::vector<std::string>(host.log.end() - c.log_tail.size(), host.log.end()),
              c.log_tail)
        << c.function << " " << c.nth;
    EXPECT_EQ(host.LiveObjects(), 0);
  }
}

TEST_F(PanelTest, NoEffectReferenceNoSteps) {
  host_.Fail("AEGP_GetNewEffectForEffect", 5);
  EXPECT_EQ(Update(), 5);
  EXPECT_THAT(host_.log, IsEmpty());
}

TEST_F(PanelTest, MissingSuiteStillDisposesEffectAndStream) {
  host_.RemoveSuite(kAEGPDynamicStreamSuite);
  EXPECT_EQ(Thrown([&] { Update(); }), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_THAT(host_.log, ElementsAre("dispose stream", "dispose effect"));
}

TEST_F(PanelTest, CopyParamDefsCopiesWholeDefinitions) {
  params_[kParamRadius].ui_flags = 0x7;
  std::strcpy(params_[kParamRadius].name, "Radius");
  PF_ParamDef copies[kParamCount];
  std::memset(copies, 0xAB, sizeof copies);
  EXPECT_EQ(CopyParamDefs(pointers_, copies), 0);
  for (int i = 0; i < kParamCount; ++i) {
    EXPECT_EQ(std::memcmp(&copies[i], &params_[i], sizeof(PF_ParamDef)), 0) << i;
  }
}

// ---------------------------------------------------------------- Gamma Info

struct AlertCase {
  float gamma;
  const char* script;
};

TEST_F(PanelTest, GammaInfoAlertText) {
  const AlertCase cases[] = {
      {2.2f, "alert(\"Scene Gamma: 2.200000\\nGamma correction will be applied\");"},
      {1.0f, "alert(\"Scene Gamma: 1.000000\\nGamma correction won't be applied\");"},
      {1.6f, "alert(\"Scene Gamma: 1.600000\\nGamma correction will be applied\");"},
      {1.5999999f, "alert(\"Scene Gamma: 1.600000\\nGamma correction won't be applied\");"},
  };
  for (const AlertCase& c : cases) {
    FakeHost host;
    host.gamma = c.gamma;
    const PF_UserChangedParamExtra extra{kParamGammaInfo};
    EXPECT_EQ(UserChangedParam(&host.in_data, &out_data_, pointers_, &output_, &extra), 0);
    EXPECT_THAT(host.scripts, ElementsAre(c.script)) << c.gamma;
    EXPECT_EQ(host.Calls("dispose profile"), 1);
    EXPECT_EQ(host.LiveObjects(), 0);
  }
}

TEST_F(PanelTest, GammaInfoFailures) {
  struct {
    const char* function;
    bool profile_obtained;
  } cases[] = {
      {"AEGP_GetEffectLayer", false},
      {"AEGP_GetLayerParentComp", false},
      {"AEGP_GetNewWorkingSpaceColorProfile", false},
      {"AEGP_GetColorProfileApproximateGamma", true},
      {"AEGP_ExecuteScript", true},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.Fail(c.function, 17);
    const PF_UserChangedParamExtra extra{kParamGammaInfo};
    EXPECT_EQ(UserChangedParam(&host.in_data, &out_data_, pointers_, &output_, &extra), 17)
        << c.function;
    EXPECT_THAT(host.scripts, IsEmpty()) << c.function;
    EXPECT_EQ(host.Calls("dispose profile"), c.profile_obtained ? 1 : 0) << c.function;
    EXPECT_EQ(host.LiveObjects(), 0);
  }
}

TEST_F(PanelTest, GammaInfoProfileDisposalError) {
  host_.Fail("dispose profile", 3);
  EXPECT_EQ(Changed(kParamGammaInfo), 3);
  EXPECT_EQ(host_.scripts.size(), 1u);  // the alert was already shown
}

TEST_F(PanelTest, GammaInfoMissingUtilitySuiteStillDisposesProfile) {
  host_.RemoveSuite(kAEGPUtilitySuite);
  EXPECT_EQ(Thrown([&] { Changed(kParamGammaInfo); }), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(host_.Calls("dispose profile"), 1);
}

}  // namespace
