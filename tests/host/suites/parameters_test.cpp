// The parameter suites: check-out and check-in of parameters, counted until
// given back, and the colour parameter suite's floating-point colour.

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace sorvanel::host {
namespace {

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

}  // namespace
}  // namespace sorvanel::host
