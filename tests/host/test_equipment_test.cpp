// The test equipment: failing the k-th call of a function, refusing a suite,
// the effect's clean-up after a failed call, and the call log.

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace sorvanel::host {
namespace {

PF_UserChangedParamExtra kInfoChanged{fake::kInfo};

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

}  // namespace
}  // namespace sorvanel::host
