// The world suite and the world transform suite as a plug-in gets them:
// acquired through the basic suite, with the host's effect reference.

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace sorvanel::host {
namespace {

// The host is never started here: both suites come straight from the basic suite and get the
// host's effect reference, as a plug-in would use them.
TEST_F(HostTest, WorldSuitesReachThePixelServices) {
  Host host(&fake::FakeEntryPoint, Quiet());
  SPBasicSuite* basic = host.InData().pica_basicP;
  const PF_ProgPtr ref = host.InData().effect_ref;
  const void* table = nullptr;
  ASSERT_EQ(basic->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &table), kSPNoError);
  const auto* worlds = static_cast<const PF_WorldSuite2*>(table);
  // The same out-pointer serves both acquires, so each table is cast before the next acquire
  // overwrites it.
  ASSERT_EQ(basic->AcquireSuite(kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1, &table),
            kSPNoError);
  const auto* transform = static_cast<const PF_WorldTransformSuite1*>(table);

  PF_EffectWorld w{};
  // A 3 x 2 float world with cleared pixels; until it is disposed it counts as one outstanding
  // "world".
  ASSERT_EQ(worlds->PF_NewWorld(ref, 3, 2, true, PF_PixelFormat_ARGB128, &w), PF_Err_NONE);
  EXPECT_EQ(host.Outstanding().at("world"), 1);
  PF_PixelFormat f = PF_PixelFormat_INVALID;
  EXPECT_EQ(worlds->PF_GetPixelFormat(&w, &f), PF_Err_NONE);
  EXPECT_EQ(f, PF_PixelFormat_ARGB128);
  const PF_CompositeMode copy{PF_Xfer_COPY, 0, 255, false, 0};
  // Copies the world onto itself at 0,0 with no source rectangle and no mask, to show the
  // transform suite takes a world that the world suite made.
  EXPECT_EQ(transform->transfer_rect(ref, PF_Quality_HI, PF_MF_Alpha_PREMUL, PF_Field_FRAME,
                                     nullptr, &w, &copy, nullptr, 0, 0, &w),
            PF_Err_NONE);
  EXPECT_EQ(worlds->PF_DisposeWorld(ref, &w), PF_Err_NONE);

  // Both suites are given back and the world was disposed, so the leak report below has nothing to
  // list.
  EXPECT_EQ(basic->ReleaseSuite(kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1),
            kSPNoError);
  EXPECT_EQ(basic->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2), kSPNoError);
  EXPECT_EQ(host.LeakReport(), "");
}

}  // namespace
}  // namespace sorvanel::host
