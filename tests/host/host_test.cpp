// The host's side of the protocol, driven against a small test effect linked
// into the test: the command sequence, the parameter store, the panel
// protocol, suites and callbacks, failure injection and object counting.

#include <gtest/gtest.h>

#include <cstring>

#include "fake_effect.h"
#include "host.h"
#include "pipl_bytes.h"

namespace sorvanel::host {
namespace {

using fake::control;

PF_UserChangedParamExtra kInfoChanged{fake::kInfo};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { control = fake::Control{}; }
  HostOptions Quiet() {
    HostOptions o;
    o.warningsToStderr = false;
    return o;
  }
};

TEST_F(HostTest, StartRunsTheSetUpCommandsInOrder) {
  Host host(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  EXPECT_EQ(control.commands, (std::vector<PF_Cmd>{PF_Cmd_ABOUT, PF_Cmd_GLOBAL_SETUP,
                                                   PF_Cmd_PARAMS_SETUP, PF_Cmd_UPDATE_PARAMS_UI}));
  EXPECT_EQ(host.AboutText(), "Fake effect\n");
  EXPECT_EQ(host.ParamCount(), fake::kCount);
  EXPECT_EQ(host.InData().num_params, fake::kCount);
  EXPECT_EQ(host.LeakReport(), "");
  EXPECT_EQ(host.SuiteAcquisitions(kPFANSISuite), 1);
  EXPECT_EQ(host.SuiteReleases(kPFANSISuite), 1);
}

TEST_F(HostTest, GlobalSetdownWhenTheHostEnds) {
  {
    Host host(&fake::FakeEntryPoint, Quiet());
    ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
  }
  EXPECT_EQ(control.commands.back(), PF_Cmd_GLOBAL_SETDOWN);
  control.commands.clear();
  { Host host(&fake::FakeEntryPoint, Quiet()); }
  EXPECT_TRUE(control.commands.empty());  // no set-up, no set-down
}

TEST_F(HostTest, WarnsWhenGlobalSetupFlagsDifferFromThePropertyList) {
  HostOptions options = Quiet();
  options.pipl = ParsePipl(std::vector<std::uint8_t>(SORVANEL_TEST_PIPL));
  {
    Host host(&fake::FakeEntryPoint, options);
    ASSERT_EQ(host.Start(), PF_Err_NONE);
    EXPECT_TRUE(host.Warnings().empty());
  }
  control.outFlags2 = 0x00000408;
  Host host(&fake::FakeEntryPoint, options);
  EXPECT_EQ(host.Start(), PF_Err_NONE);  // the effect still runs
  ASSERT_EQ(host.Warnings().size(), 1u);
  EXPECT_NE(host.Warnings()[0].find("out_flags2 0x00000408"), std::string::npos)
      << host.Warnings()[0];
  EXPECT_EQ(host.ParamCount(), fake::kCount);
}

TEST_F(HostTest, KeepsTheDeclaredParameters) {
  Host host(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  const HostParam& mode = host.Param(fake::kTintMode);
  EXPECT_EQ(mode.name, "Mode");
  EXPECT_EQ(mode.diskId, 22);
  EXPECT_EQ(mode.choices, (std::vector<std::string>{"Multiply", "Overlay", "Soft Light"}));
  EXPECT_EQ(host.Param(fake::kManual).label, "(by hand)");
  EXPECT_EQ(host.Param(fake::kInfo).label, "Gamma Info");
  EXPECT_EQ(host.GroupPath(fake::kTintMode), (std::vector<std::string>{"Tint"}));
  EXPECT_EQ(host.GroupPath(fake::kMaskGroupEnd), (std::vector<std::string>{"Mask"}));
  EXPECT_TRUE(host.GroupPath(fake::kAmount).empty());
  EXPECT_EQ(host.Param(fake::kMaskMode).depth, 1);
}

TEST_F(HostTest, FailsTheKthCallOfACallback) {
  Host host(&fake::FakeEntryPoint, Quiet());
  host.Fail("add_param", 7, 3);
  EXPECT_EQ(host.ParamsSetup(), 7);
  EXPECT_EQ(host.Calls("add_param"), 3);
  EXPECT_EQ(host.ParamCount(), 3);  // the input layer and the two accepted
  host.ClearFailures();
  EXPECT_EQ(host.ParamsSetup(), PF_Err_NONE);
  EXPECT_EQ(host.ParamCount(), fake::kCount);
}

TEST_F(HostTest, RefusesANamedSuite) {
  Host host(&fake::FakeEntryPoint, Quiet());
  host.RefuseSuite(kPFANSISuite);
  EXPECT_EQ(host.About(), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(host.AboutText(), "");
  EXPECT_EQ(host.SuiteAcquisitions(kPFANSISuite), 0);
  EXPECT_EQ(host.LeakReport(), "");
}

TEST_F(HostTest, SuitesAreOfferedAtTheirVersionOnly) {
  Host host(&fake::FakeEntryPoint, Quiet());
  const void* suite = nullptr;
  SPBasicSuite* basic = host.InData().pica_basicP;
  EXPECT_EQ(basic->AcquireSuite(kAEGPLayerSuite, 12, &suite), kSPSuiteNotFoundError);
  EXPECT_EQ(basic->AcquireSuite("No Such Suite", 1, &suite), kSPSuiteNotFoundError);
  EXPECT_EQ(basic->AcquireSuite(kAEGPLayerSuite, kAEGPLayerSuiteVersion13, &suite), kSPNoError);
  EXPECT_NE(suite, nullptr);
  EXPECT_EQ(host.Outstanding(), (std::map<std::string, int>{{"suite AEGP Layer Suite", 1}}));
  EXPECT_EQ(basic->ReleaseSuite(kAEGPLayerSuite, kAEGPLayerSuiteVersion13), kSPNoError);
  EXPECT_EQ(basic->ReleaseSuite(kAEGPLayerSuite, kAEGPLayerSuiteVersion13), kSPSuiteNotFoundError);
  EXPECT_NE(host.LeakReport().find("not acquired"), std::string::npos);
}

TEST_F(HostTest, PanelStateAfterSetUp) {
  Host host(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  EXPECT_TRUE(host.Param(fake::kAngle).hidden);  // Tint Enable off
  EXPECT_FALSE(host.Param(fake::kInfo).hidden);  // Auto on
  EXPECT_TRUE(host.Param(fake::kManual).disabled);
  ASSERT_TRUE(host.Param(fake::kManual).updated.has_value());
  EXPECT_EQ(host.Calls("AEGP_GetNewEffectStreamByIndex"), 2);
  EXPECT_EQ(host.LeakReport(), "");
}

TEST_F(HostTest, AChangeOfValueRunsThePanelProtocol) {
  Host host(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(host.Start(), PF_Err_NONE);

  control.commands.clear();
  ASSERT_EQ(host.SetValue(fake::kTintEnable, 1), PF_Err_NONE);  // not supervised
  EXPECT_EQ(control.commands, std::vector<PF_Cmd>{PF_Cmd_UPDATE_PARAMS_UI});
  EXPECT_FALSE(host.Param(fake::kAngle).hidden);

  ASSERT_EQ(host.SetValue(fake::kAuto, 0), PF_Err_NONE);
  ASSERT_EQ(host.SetValue(fake::kManual, 1), PF_Err_NONE);
  EXPECT_FALSE(host.Param(fake::kManual).disabled);
  EXPECT_TRUE(host.Param(fake::kInfo).hidden);

  // Switching Auto back makes the effect reset Manual with change_flag; the
  // host takes the value over and updates the panel once more.
  control.commands.clear();
  ASSERT_EQ(host.SetValue(fake::kAuto, 1), PF_Err_NONE);
  EXPECT_EQ(control.commands,
            (std::vector<PF_Cmd>{PF_Cmd_USER_CHANGED_PARAM, PF_Cmd_UPDATE_PARAMS_UI}));
  EXPECT_EQ(host.Param(fake::kManual).def.u.bd.value, 0);
  EXPECT_TRUE(host.Param(fake::kManual).disabled);
  EXPECT_EQ(host.LeakReport(), "");
}

TEST_F(HostTest, ButtonShowsTheAlertWithTheWorkingGamma) {
  Host host(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  for (float gamma : {2.2f, 1.0f}) {
    host.SetWorkingGamma(gamma);
    ASSERT_EQ(host.PressButton(fake::kInfo), PF_Err_NONE);
  }
  EXPECT_EQ(host.Alerts(), (std::vector<std::string>{"Scene Gamma: 2.200000\n\"quoted\"",
                                                     "Scene Gamma: 1.000000\n\"quoted\""}));
  EXPECT_EQ(host.LeakReport(), "");
}

TEST_F(HostTest, ObjectsAreCountedUntilDisposed) {
  Host host(&fake::FakeEntryPoint, Quiet());
  control.leakEffectRef = true;
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  EXPECT_EQ(host.Outstanding(), (std::map<std::string, int>{{"effect", 1}}));
  EXPECT_EQ(host.LeakReport(), "1 effect not given back\n");
}

TEST_F(HostTest, AFailingSuiteFunctionStillGetsItsObjectsBack) {
  Host host(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  host.Fail("AEGP_GetColorProfileApproximateGamma", A_Err_GENERIC);
  EXPECT_EQ(host.PressButton(fake::kInfo), A_Err_GENERIC);
  EXPECT_TRUE(host.Alerts().empty());
  EXPECT_EQ(host.Calls("AEGP_DisposeColorProfile"), 1);
  EXPECT_EQ(host.LeakReport(), "");

  host.ClearFailures();
  host.Fail("AEGP_SetDynamicStreamFlag", 9, 1);  // counted from the host's start: already past
  EXPECT_EQ(host.UpdateParamsUI(), PF_Err_NONE);
  host.Fail("AEGP_SetDynamicStreamFlag", 9, host.Calls("AEGP_SetDynamicStreamFlag") + 1);
  EXPECT_EQ(host.UpdateParamsUI(), 9);
  EXPECT_EQ(host.LeakReport(), "");  // stream and effect disposed on the way out
}

TEST_F(HostTest, CallLogKeepsTheOrderAndTheArgumentsOfCalls) {
  Host host(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  EXPECT_TRUE(host.CallLog().empty());  // off by default
  host.LogCalls(true);
  host.Fail("AEGP_DisposeEffect", 5, host.Calls("AEGP_DisposeEffect") + 1);
  EXPECT_EQ(host.UpdateParamsUI(), 5);
  EXPECT_EQ(host.CallLog(),
            (std::vector<std::string>{
                "AEGP_GetNewEffectForEffect 0", "AEGP_GetNewEffectStreamByIndex 0 14",
                "AEGP_SetDynamicStreamFlag 14 2 0 1", "AEGP_DisposeStream",
                "AEGP_GetNewEffectStreamByIndex 0 13", "AEGP_SetDynamicStreamFlag 13 2 0 0",
                "AEGP_DisposeStream", "PF_UpdateParamUI 12",
                "AEGP_DisposeEffect"}));  // failed calls are logged too

  host.LogCalls(true);  // starts a new log
  ASSERT_EQ(host.Call(PF_Cmd_USER_CHANGED_PARAM, &kInfoChanged), PF_Err_NONE);
  EXPECT_EQ(host.CallLog(),
            (std::vector<std::string>{"AEGP_GetEffectLayer", "AEGP_GetLayerParentComp",
                                      "AEGP_GetNewWorkingSpaceColorProfile 0",
                                      "AEGP_GetColorProfileApproximateGamma",
                                      "AEGP_ExecuteScript 0 1 0 0", "AEGP_DisposeColorProfile"}));
  host.LogCalls(true);
  ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
  ASSERT_GE(host.CallLog().size(), 2u);
  EXPECT_EQ(host.CallLog()[0], "strcpy");
  EXPECT_EQ(host.CallLog()[1], "add_param -1");
  host.LogCalls(false);
  EXPECT_TRUE(host.CallLog().empty());
}

TEST_F(HostTest, ParameterCheckoutsAreCounted) {
  Host host(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  PF_InData& in = host.InData();
  PF_ParamDef radius{}, color{};
  ASSERT_EQ(PF_CHECKOUT_PARAM(&in, fake::kRadius, 0, 1, 24, &radius), PF_Err_NONE);
  ASSERT_EQ(PF_CHECKOUT_PARAM(&in, fake::kTintColor, 0, 1, 24, &color), PF_Err_NONE);
  EXPECT_EQ(radius.u.fs_d.value, 500.0);
  EXPECT_EQ(PF_CHECKOUT_PARAM(&in, fake::kCount, 0, 1, 24, &radius), PF_Err_INVALID_INDEX);
  EXPECT_EQ(host.Outstanding(), (std::map<std::string, int>{{"param check-out", 2}}));

  // The colour suite gives the floating-point colour the host holds for it.
  const void* suite = nullptr;
  ASSERT_EQ(in.pica_basicP->AcquireSuite(kPFColorParamSuite, 1, &suite), kSPNoError);
  auto* colors = static_cast<const PF_ColorParamSuite1*>(suite);
  PF_PixelFloat f{};
  ASSERT_EQ(colors->PF_GetFloatingPointColorFromColorDef(in.effect_ref, &color, &f), PF_Err_NONE);
  EXPECT_EQ(f.red, 1.0f);
  EXPECT_EQ(f.green, 0.0f);
  host.SetFloatColor(fake::kTintColor, {1, 4.5f, -0.5f, 0});
  ASSERT_EQ(colors->PF_GetFloatingPointColorFromColorDef(in.effect_ref, &color, &f), PF_Err_NONE);
  EXPECT_EQ(f.red, 4.5f);
  EXPECT_EQ(f.green, -0.5f);
  in.pica_basicP->ReleaseSuite(kPFColorParamSuite, 1);

  EXPECT_EQ(PF_CHECKIN_PARAM(&in, &radius), PF_Err_NONE);
  EXPECT_EQ(PF_CHECKIN_PARAM(&in, &radius), PF_Err_BAD_CALLBACK_PARAM);  // twice
  EXPECT_EQ(PF_CHECKIN_PARAM(&in, &color), PF_Err_NONE);
  EXPECT_EQ(host.Outstanding(), (std::map<std::string, int>{}));
  EXPECT_NE(host.LeakReport().find("not checked out"), std::string::npos);
}

TEST_F(HostTest, StaleAndForeignHandlesAreRefused) {
  Host host(&fake::FakeEntryPoint, Quiet());
  const void* suite = nullptr;
  SPBasicSuite* basic = host.InData().pica_basicP;
  ASSERT_EQ(basic->AcquireSuite(kAEGPStreamSuite, 7, &suite), kSPNoError);
  auto* streams = static_cast<const AEGP_StreamSuite7*>(suite);
  ASSERT_EQ(basic->AcquireSuite(kAEGPEffectSuite, 2, &suite), kSPNoError);
  auto* effects = static_cast<const AEGP_EffectSuite2*>(suite);
  ASSERT_EQ(basic->AcquireSuite(kAEGPPFInterfaceSuite, 1, &suite), kSPNoError);
  auto* iface = static_cast<const AEGP_PFInterfaceSuite1*>(suite);

  AEGP_EffectRefH effect = nullptr;
  ASSERT_EQ(iface->AEGP_GetNewEffectForEffect(0, host.InData().effect_ref, &effect), A_Err_NONE);
  AEGP_StreamRefH stream = nullptr;
  EXPECT_EQ(streams->AEGP_GetNewEffectStreamByIndex(0, effect, 99, &stream), A_Err_PARAMETER);
  ASSERT_EQ(effects->AEGP_DisposeEffect(effect), A_Err_NONE);
  EXPECT_EQ(effects->AEGP_DisposeEffect(effect), A_Err_PARAMETER);
  EXPECT_EQ(streams->AEGP_GetNewEffectStreamByIndex(0, effect, 0, &stream), A_Err_PARAMETER);
  EXPECT_EQ(streams->AEGP_DisposeStream(reinterpret_cast<AEGP_StreamRefH>(&stream)),
            A_Err_PARAMETER);
  for (const char* name : {kAEGPStreamSuite, kAEGPEffectSuite, kAEGPPFInterfaceSuite})
    basic->ReleaseSuite(name, name == std::string(kAEGPStreamSuite)   ? 7
                              : name == std::string(kAEGPEffectSuite) ? 2
                                                                      : 1);
  EXPECT_EQ(host.Outstanding(), (std::map<std::string, int>{}));
  EXPECT_EQ(host.ProtocolErrors().size(), 3u);
}

TEST_F(HostTest, TwoHostsKeepTheirOwnCounts) {
  Host first(&fake::FakeEntryPoint, Quiet());
  Host second(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(first.About(), PF_Err_NONE);
  EXPECT_EQ(first.SuiteAcquisitions(kPFANSISuite), 1);
  EXPECT_EQ(second.SuiteAcquisitions(kPFANSISuite), 0);
  EXPECT_EQ(first.Calls("sprintf"), 1);
  EXPECT_EQ(second.Calls("sprintf"), 0);
  second.RefuseSuite(kPFANSISuite);
  EXPECT_EQ(second.About(), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(first.About(), PF_Err_NONE);
}

TEST_F(HostTest, HandlersCanBeCalledDirectlyWithCopies) {
  Host host(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  auto copies = host.CopyParams();
  copies->defs[fake::kAuto].u.bd.value = 0;
  ASSERT_EQ(fake::FakeEntryPoint(PF_Cmd_UPDATE_PARAMS_UI, &host.InData(), &host.OutData(),
                                 copies->Array(), nullptr, nullptr),
            PF_Err_NONE);
  EXPECT_TRUE(host.Param(fake::kInfo).hidden);
  EXPECT_EQ(host.Param(fake::kAuto).def.u.bd.value, 1);  // the store keeps its own value
  EXPECT_EQ(host.LeakReport(), "");
}

TEST_F(HostTest, SmartPreRenderChecksOutTheInput) {
  Host host(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  host.Layer().width = 100;
  host.Layer().height = 50;
  PF_RenderRequest request{};
  request.rect = {-10, 20, 60, 200};
  PF_PreRenderOutput output{};
  ASSERT_EQ(host.SmartPreRender(request, output), PF_Err_NONE);
  ASSERT_EQ(host.LayerCheckouts().size(), 1u);
  EXPECT_EQ(host.LayerCheckouts()[0].index, 0);
  const PF_LRect expected{0, 20, 60, 50};
  EXPECT_EQ(std::memcmp(&output.result_rect, &expected, sizeof expected), 0);
  const PF_LRect whole{0, 0, 100, 50};
  EXPECT_EQ(std::memcmp(&output.max_result_rect, &whole, sizeof whole), 0);

  host.Fail("checkout_layer", 13);
  EXPECT_EQ(host.SmartPreRender(request, output), 13);
}

}  // namespace
}  // namespace sorvanel::host
