// The frame's side of the protocol: smart pre-render's check-out of the input
// layer, clipped to the layer. Whole frames are tested in tests/smart_render.

#include <gtest/gtest.h>

#include <cstring>

#include "host_fixture.h"

namespace sorvanel::host {
namespace {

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
