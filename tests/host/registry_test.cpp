// The registry of live hosts: two hosts alive at once keep their own suites and
// counts, and handles of disposed objects or of no host are refused.

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace sorvanel::host {
namespace {

// Counts are kept per Host. About on the first host leaves the second at zero. Refusing a suite on
// the second host makes only its own About fail, with PF_Err_BAD_CALLBACK_PARAM.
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

// The suites are acquired straight through the basic suite, without Start, so effect and stream
// handles can be used directly.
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
  // Index 99 is past the effect's parameters, so no stream is made.
  EXPECT_EQ(streams->AEGP_GetNewEffectStreamByIndex(0, effect, 99, &stream), A_Err_PARAMETER);
  ASSERT_EQ(effects->AEGP_DisposeEffect(effect), A_Err_NONE);
  // After disposal the handle is refused both for a second dispose and for new streams. A stream
  // handle the host never issued, here the address of a local, is refused too.
  EXPECT_EQ(effects->AEGP_DisposeEffect(effect), A_Err_PARAMETER);
  EXPECT_EQ(streams->AEGP_GetNewEffectStreamByIndex(0, effect, 0, &stream), A_Err_PARAMETER);
  EXPECT_EQ(streams->AEGP_DisposeStream(reinterpret_cast<AEGP_StreamRefH>(&stream)),
            A_Err_PARAMETER);
  for (const char* name : {kAEGPStreamSuite, kAEGPEffectSuite, kAEGPPFInterfaceSuite})
    basic->ReleaseSuite(name, name == std::string(kAEGPStreamSuite)   ? 7
                              : name == std::string(kAEGPEffectSuite) ? 2
                                                                      : 1);
  // Nothing stays held after the releases, and the refused calls leave three protocol errors
  // behind.
  EXPECT_EQ(host.Outstanding(), (std::map<std::string, int>{}));
  EXPECT_EQ(host.ProtocolErrors().size(), 3u);
}

}  // namespace
}  // namespace sorvanel::host
