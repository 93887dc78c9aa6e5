/*
 * Drives the effect's parameter-panel handlers against a simulated host and checks the calls they
 * make. PanelSteps reads back the panel calls UpdateParamsUI makes. Each hide or show is followed
 * by disposal of its stream, a few definition updates fall in between, and the effect reference is
 * disposed last. UserChangedParam is checked for resetting gamma correction when auto-detection
 * changes and for the scene-gamma alert. Failure cases make one host call fail, or refuse a suite,
 * then check the returned code, where the sequence stops, and which objects the host still holds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect_host.h"
#include "param_ui.h"
#include "params.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Hides the log shows, by index: the last value each was set to.
std::map<PF_ParamIndex, bool> Hidden(const Host& host) {
  // The map is overwritten on each match, so an index keeps the last value logged for it; lines
  // other than hides fail the two-field scan and are skipped.
  std::map<PF_ParamIndex, bool> hidden;
  for (const std::string& step : PanelSteps(host)) {
    int index = 0, set = 0;
    if (std::sscanf(step.c_str(), "hide %d %d", &index, &set) == 2) hidden[index] = set != 0;
  }
  // Each logged hide must agree with the hidden flag the host now holds.
  for (const auto& [index, set] : hidden) EXPECT_EQ(host.Param(index).hidden, set) << index;
  return hidden;
}

// The effect's handlers called directly with copies of the host's current
// parameters, as a command would hand them over.
class PanelTest : public ::testing::Test {
 protected:
  // The handlers work on copies_, taken once from the started host, while the host keeps its own
  // definitions for comparison.
  PanelTest() : host_(StartedHost()), copies_(host_->CopyParams()) {
    // What start-up sent is not this test's.
    for (int i = 1; i < host_->ParamCount(); ++i) host_->MutableParam(i).updated.reset();
  }

  void TearDown() override {
    // outstanding_ is empty unless a test expects an object to stay with the host.
    ExpectSoundArguments(*host_);
    EXPECT_EQ(host_->Outstanding(), outstanding_) << "a host object was never disposed of";
    EXPECT_TRUE(host_->ProtocolErrors().empty()) << host_->LeakReport();
  }

  PF_Err Update() {
    return UpdateParamsUI(&host_->InData(), &out_data_, copies_->Array(), &output_);
  }
  PF_Err Changed(PF_ParamIndex index, PF_InData* in_data = nullptr) {
    // The extra structure carries only the index of the changed parameter.
    const PF_UserChangedParamExtra extra{index};
    return UserChangedParam(in_data ? in_data : &host_->InData(), &out_data_, copies_->Array(),
                            &output_, &extra);
  }
  // The reference points into the copies, so edits here change what the handlers receive, not the
  // host's definitions.
  PF_ParamDef& Param(PF_ParamIndex index) { return copies_->defs[size_t(index)]; }
  void Set(PF_ParamIndex index, A_long value) { Param(index).u.bd.value = value; }
  // value() throws when no update was recorded for the index, so asking for one never sent ends
  // the test with an error.
  const PF_ParamDef& Updated(PF_ParamIndex index) { return host_->Param(index).updated.value(); }
  // Catches the code a failed suite acquisition throws.
  template <class F>
  PF_Err Thrown(F f) {
    // Only a PF_Err is caught; 0 means f returned without throwing.
    try {
      f();
    } catch (PF_Err e) {
      return e;
    }
    return 0;
  }

  std::unique_ptr<Host> host_;
  std::unique_ptr<Host::ParamCopies> copies_;
  // Maps an object kind to the count the host is expected to hold at TearDown.
  std::map<std::string, int> outstanding_;  // an object whose disposal was made to fail
  PF_OutData out_data_{};
  PF_LayerDef output_{};
};

// The host sees hides in this order, with the two definition updates between.
const std::vector<std::string> kDefaultSequence = {
    "hide 57 1",      "dispose stream", "hide 58 1",      "dispose stream", "hide 59 1",
    "dispose stream", "hide 60 1",      "dispose stream", "update 18",      "hide 19 0",
    "dispose stream", "hide 46 1",      "dispose stream", "hide 24 1",      "dispose stream",
    "update 24",      "hide 15 1",      "dispose stream", "hide 14 1",      "dispose stream",
    "hide 37 1",      "dispose stream", "hide 56 1",      "dispose stream", "dispose effect"};

TEST_F(PanelTest, DefaultState) {
  // Clearing the copy's flags first shows that the disabled flag in the update is set by the
  // handler, while the copy itself stays at 0.
  Param(kParamGammaCorrection).ui_flags = 0;
  const std::vector<PF_ParamDef> before = copies_->defs;
  ASSERT_EQ(Update(), 0);
  EXPECT_EQ(PanelSteps(*host_), kDefaultSequence);
  const std::map<PF_ParamIndex, bool> hidden = Hidden(*host_);

  for (PF_ParamIndex i :
       {kParamSmoothBlending, kParamSpread, kParamStepsGroup, kParamEdgeBehaviour, kParamLeft,
        kParamTop, kParamRight, kParamBottom, kParamGlowIterations, kParamAspectAngle}) {
    EXPECT_TRUE(hidden.at(i)) << i;
  }
  EXPECT_FALSE(hidden.at(kParamGammaInfo));
  EXPECT_FALSE(hidden.count(kParamFixedSteps));  // hidden through its group
  EXPECT_FALSE(hidden.count(kParamNumberOfSteps));

  const PF_ParamDef& gamma = Updated(kParamGammaCorrection);
  EXPECT_EQ(gamma.param_type, PF_Param_CHECKBOX);
  EXPECT_STREQ(gamma.name, "Gamma Correction");
  // Gamma correction is sent disabled, and its flags hold only the collapse bit.
  EXPECT_EQ(gamma.ui_flags, PF_PUI_DISABLED);
  EXPECT_EQ(gamma.flags, PF_ParamFlag_COLLAPSE_TWIRLY);
  EXPECT_EQ(gamma.u.bd.value, 0);

  const PF_ParamDef& angle = Updated(kParamAspectAngle);
  EXPECT_EQ(angle.param_type, PF_Param_ANGLE);
  // The angle definition is sent with the same value union as the copy holds.
  EXPECT_EQ(std::memcmp(&angle.u, &Param(kParamAspectAngle).u, sizeof angle.u), 0);

  // The host's own definitions are left as they were.
  EXPECT_EQ(Param(kParamGammaCorrection).ui_flags, 0);
  // Whole-struct comparison proves the handler wrote nothing back into the copies it was given.
  for (int i = 0; i < kParamCount; ++i)
    EXPECT_EQ(std::memcmp(&copies_->defs[size_t(i)], &before[size_t(i)], sizeof(PF_ParamDef)), 0)
        << i;
}

TEST_F(PanelTest, AutoDetectGammaOffEnablesGammaCorrectionAndHidesInfo) {
  Set(kParamAutoDetectGamma, 0);
  // Bit 0x4 stands in for any other flag, which must survive.
  Param(kParamGammaCorrection).ui_flags = PF_PUI_DISABLED | 0x4;
  Param(kParamGammaCorrection).flags = PF_ParamFlag_COLLAPSE_TWIRLY | PF_ParamFlag_SUPERVISE;
  ASSERT_EQ(Update(), 0);
  const PF_ParamDef& gamma = Updated(kParamGammaCorrection);
  EXPECT_EQ(gamma.ui_flags, 0x4);  // only the disabled bit is cleared
  // The collapse bit is cleared as well, while supervise is kept.
  EXPECT_EQ(gamma.flags, PF_ParamFlag_SUPERVISE);
  EXPECT_TRUE(Hidden(*host_).at(kParamGammaInfo));
}

TEST_F(PanelTest, SwitchesShowTheirControls) {
  Set(kParamEnableAngle, 1);
  Set(kParamAutoIterations, 0);
  ASSERT_EQ(Update(), 0);
  const std::map<PF_ParamIndex, bool> hidden = Hidden(*host_);
  EXPECT_FALSE(hidden.at(kParamAspectAngle));
  EXPECT_FALSE(hidden.at(kParamGlowIterations));
}

TEST_F(PanelTest, AutoDetectGammaChangeResetsGammaCorrection) {
  PF_InData in_data = host_->InData();
  in_data.pica_basicP = nullptr;  // no host call may be made for this change
  // Either new value, 1 or 0, resets gamma correction to 0 and marks it changed.
  for (A_long auto_detect : {1, 0}) {
    Set(kParamAutoDetectGamma, auto_detect);
    Set(kParamGammaCorrection, 1);
    Param(kParamGammaCorrection).uu.change_flag = 0;
    EXPECT_EQ(Changed(kParamAutoDetectGamma, &in_data), 0);
    EXPECT_EQ(Param(kParamGammaCorrection).u.bd.value, 0);
    EXPECT_EQ(Param(kParamGammaCorrection).uu.change_flag, PF_ChangeFlag_CHANGED_VALUE);
  }

  // When gamma correction is already 0, no change flag is set.
  Set(kParamGammaCorrection, 0);
  Param(kParamGammaCorrection).uu.change_flag = 0;
  EXPECT_EQ(Changed(kParamAutoDetectGamma, &in_data), 0);
  EXPECT_EQ(Param(kParamGammaCorrection).uu.change_flag, 0);
  // A change to another parameter leaves everything alone.
  EXPECT_EQ(Changed(kParamRadius, &in_data), 0);
  EXPECT_TRUE(host_->CallLog().empty());
}

TEST_F(PanelTest, FailingHideOfTopSkipsTheRest) {
  // The second hide fails with 9. The attempt on 58 is still logged and its stream disposed, and
  // the effect is disposed without going on to 59.
  FailNext(*host_, "AEGP_SetDynamicStreamFlag", 9, 2);
  EXPECT_EQ(Update(), 9);
  EXPECT_THAT(PanelSteps(*host_), ElementsAre("hide 57 1", "dispose stream", "hide 58 1",
                                              "dispose stream", "dispose effect"));
}

TEST_F(PanelTest, FailingStreamOfTopSkipsTheRest) {
  // The second stream fetch fails, so neither the hide of 58 nor a second stream disposal appears.
  FailNext(*host_, "AEGP_GetNewEffectStreamByIndex", 6, 2);
  EXPECT_EQ(Update(), 6);
  EXPECT_THAT(PanelSteps(*host_), ElementsAre("hide 57 1", "dispose stream", "dispose effect"));
}

TEST_F(PanelTest, FailuresLaterInTheSequence) {
  struct {
    const char* function;
    int nth;
    std::vector<std::string> log_tail;
    std::map<std::string, int> outstanding;  // what a failed disposal leaves with the host
    std::vector<std::string> protocol_errors;
  } cases[] = {
      {"PF_UpdateParamUI", 1, {"update 18", "dispose effect"}, {}, {}},
      {"PF_UpdateParamUI", 2, {"update 24", "dispose effect"}, {}, {}},
      {"AEGP_DisposeStream",
       7,
       {"hide 24 1", "dispose stream", "dispose effect"},
       {{"stream", 1}},
       {"effect disposed while a stream of it (index 24) is still held"}},
      {"AEGP_DisposeEffect",
       1,
       {"hide 56 1", "dispose stream", "dispose effect"},
       {{"effect", 1}},
       {}},
  };
  // Each case uses a fresh host, so the nth-call count starts from zero.
  for (const auto& c : cases) {
    const std::unique_ptr<Host> host = StartedHost();
    // In the seventh-disposal case, stream disposals follow hides of 57, 58, 59, 60, 19, 46 and
    // 24, so the failing seventh leaves stream 24 held when the effect goes.
    FailNext(*host, c.function, 21, c.nth);
    const auto copies = host->CopyParams();
    EXPECT_EQ(UpdateParamsUI(&host->InData(), &out_data_, copies->Array(), &output_), 21)
        << c.function;
    const std::vector<std::string> log = PanelSteps(*host);
    ASSERT_GE(log.size(), c.log_tail.size());
    // Only the tail is compared; everything before the failing call matches the default order.
    EXPECT_EQ(std::vector<std::string>(log.end() - c.log_tail.size(), log.end()), c.log_tail)
        << c.function << " " << c.nth;
    ExpectSoundArguments(*host);
    EXPECT_EQ(host->Outstanding(), c.outstanding) << c.function;
    EXPECT_EQ(host->ProtocolErrors(), c.protocol_errors) << c.function;
  }
}

TEST_F(PanelTest, NoEffectReferenceNoSteps) {
  // Without an effect reference, nothing is hidden or disposed and code 5 is returned.
  host_->Fail("AEGP_GetNewEffectForEffect", 5);
  EXPECT_EQ(Update(), 5);
  EXPECT_THAT(PanelSteps(*host_), IsEmpty());
}

TEST_F(PanelTest, MissingSuiteStillDisposesEffectAndStream) {
  // The stream is fetched and disposed although no hide is made, and Thrown catches the code.
  host_->RefuseSuite(kAEGPDynamicStreamSuite);
  EXPECT_EQ(Thrown([&] { Update(); }), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_THAT(PanelSteps(*host_), ElementsAre("dispose stream", "dispose effect"));
}

TEST_F(PanelTest, CopyParamDefsCopiesWholeDefinitions) {
  Param(kParamRadius).ui_flags = 0x7;
  std::strcpy(Param(kParamRadius).name, "Radius");
  PF_ParamDef copies[kParamCount];
  // The 0xAB fill makes any field left uncopied show up in the byte comparison.
  std::memset(copies, 0xAB, sizeof copies);
  EXPECT_EQ(CopyParamDefs(copies_->Array(), copies), 0);
  for (int i = 0; i < kParamCount; ++i) {
    EXPECT_EQ(std::memcmp(&copies[i], &Param(i), sizeof(PF_ParamDef)), 0) << i;
  }
}

// ---------------------------------------------------------------- Gamma Info

struct AlertCase {
  float gamma;
  const char* script;
};

TEST_F(PanelTest, GammaInfoAlertText) {
  // 1.5999999f prints as 1.600000 with six decimals, yet unlike 1.6f it does not lead to gamma
  // correction.
  const AlertCase cases[] = {
      {2.2f, "alert(\"Scene Gamma: 2.200000\\nGamma correction will be applied\");"},
      {1.0f, "alert(\"Scene Gamma: 1.000000\\nGamma correction won't be applied\");"},
      {1.6f, "alert(\"Scene Gamma: 1.600000\\nGamma correction will be applied\");"},
      {1.5999999f, "alert(\"Scene Gamma: 1.600000\\nGamma correction won't be applied\");"},
  };
  for (const AlertCase& c : cases) {
    const std::unique_ptr<Host> host = StartedHost();
    host->SetWorkingGamma(c.gamma);
    const auto copies = host->CopyParams();
    const PF_UserChangedParamExtra extra{kParamGammaInfo};
    EXPECT_EQ(UserChangedParam(&host->InData(), &out_data_, copies->Array(), &output_, &extra), 0);
    EXPECT_THAT(host->Scripts(), ElementsAre(c.script)) << c.gamma;
    // The colour profile is disposed exactly once per alert.
    EXPECT_EQ(LoggedCalls(*host, "AEGP_DisposeColorProfile"), 1);
    ExpectSoundArguments(*host);
    EXPECT_EQ(host->LeakReport(), "");
  }
}

TEST_F(PanelTest, GammaInfoFailures) {
  struct {
    const char* function;
    // True for failures after the profile was obtained, which must still dispose it once.
    bool profile_obtained;
  } cases[] = {
      {"AEGP_GetEffectLayer", false},
      {"AEGP_GetLayerParentComp", false},
      {"AEGP_GetNewWorkingSpaceColorProfile", false},
      {"AEGP_GetColorProfileApproximateGamma", true},
      {"AEGP_ExecuteScript", true},
  };
  for (const auto& c : cases) {
    const std::unique_ptr<Host> host = StartedHost();
    host->Fail(c.function, 17);
    const auto copies = host->CopyParams();
    const PF_UserChangedParamExtra extra{kParamGammaInfo};
    EXPECT_EQ(UserChangedParam(&host->InData(), &out_data_, copies->Array(), &output_, &extra), 17)
        << c.function;
    // No alert is recorded in any failure case, including a failing script call.
    EXPECT_THAT(host->Scripts(), IsEmpty()) << c.function;
    EXPECT_EQ(LoggedCalls(*host, "AEGP_DisposeColorProfile"), c.profile_obtained ? 1 : 0)
        << c.function;
    ExpectSoundArguments(*host);
    EXPECT_EQ(host->LeakReport(), "") << c.function;
  }
}

TEST_F(PanelTest, GammaInfoProfileDisposalError) {
  host_->Fail("AEGP_DisposeColorProfile", 3);
  // The alert runs before the failing disposal, whose code 3 is returned.
  EXPECT_EQ(Changed(kParamGammaInfo), 3);
  EXPECT_EQ(host_->Scripts().size(), 1u);  // the alert was already shown
  outstanding_ = {{"color profile", 1}};   // given back once, not again
}

TEST_F(PanelTest, GammaInfoMissingUtilitySuiteStillDisposesProfile) {
  host_->RefuseSuite(kAEGPUtilitySuite);
  // Refusing the utility suite throws, yet the profile obtained earlier is still disposed.
  EXPECT_EQ(Thrown([&] { Changed(kParamGammaInfo); }), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(LoggedCalls(*host_, "AEGP_DisposeColorProfile"), 1);
}

}  // namespace
