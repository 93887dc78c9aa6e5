// The frame's side of the protocol: smart pre-render's check-out of the input
// layer, clipped to the layer. Whole frames are tested in tests/smart_render.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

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

// Where the layer lies in the composition: the composition's rectangle in
// layer coordinates must fit 32 bits, or the frame is refused before the
// plug-in hears of it (computed in 32 bits it would wrap).
struct Placement {
  const char* name;
  A_long compWidth, compHeight, layerX, layerY;
  PF_RationalScale downsample;
  bool refused;
};

class PlacementTest : public HostTest, public ::testing::WithParamInterface<Placement> {};

TEST_P(PlacementTest, OnlyPlacementsThatFitThirtyTwoBitsReachThePlugin) {
  const Placement& c = GetParam();
  Host host(&fake::FakeEntryPoint, Quiet());
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  World input(8, 8, PF_PixelFormat_ARGB32);
  RenderRequest request;
  request.input = input.get();
  request.compWidth = c.compWidth;
  request.compHeight = c.compHeight;
  request.layerX = c.layerX;
  request.layerY = c.layerY;
  request.downsampleX = request.downsampleY = c.downsample;
  const int preRenders = host.Calls("checkout_layer");
  if (c.refused) {
    try {
      host.RenderFrame(request);
      ADD_FAILURE() << "rendered";
    } catch (const Error& e) {
      const std::string position = std::to_string(c.layerX) + "," + std::to_string(c.layerY);
      EXPECT_NE(std::string(e.what()).find("the layer at " + position), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("32-bit"), std::string::npos) << e.what();
    }
    EXPECT_EQ(host.Calls("checkout_layer"), preRenders);
  } else {
    const RenderResult result = host.RenderFrame(request);
    EXPECT_EQ(result.err, PF_Err_NONE);
    EXPECT_FALSE(result.output);  // the layer lies outside the composition
    EXPECT_EQ(host.Calls("checkout_layer"), preRenders + 1);
  }
  EXPECT_EQ(host.LeakReport(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTest,
    ::testing::Values(Placement{"LeftmostX", 10, 10, INT_MIN, 0, {1, 1}, true},
                      Placement{"LeftmostY", 10, 10, 0, INT_MIN, {1, 1}, true},
                      Placement{"WideCompFarLeft", 65535, 10, -2147483600, 0, {1, 1}, true},
                      Placement{"TallCompFarUp", 10, 65535, 0, -2147483600, {1, 1}, true},
                      Placement{"FarLeftAtHalfResolution", 65535, 10, INT_MIN, 0, {1, 2}, false},
                      Placement{"WideCompAtTheEdge", 65535, 10, INT_MIN + 65536, 0, {1, 1}, false},
                      Placement{"FarRight", 10, 10, INT_MAX, INT_MAX, {1, 1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A world the memory cannot hold is named, with its size, in one line.
TEST_F(HostTest, OutputThatCannotBeAllocatedIsNamedWithItsSize) {
  HostOptions options = Quiet();
  options.checkDriverLimits = false;  // the test effect draws nothing
  Host host(&fake::FakeEntryPoint, options);
  ASSERT_EQ(host.Start(), PF_Err_NONE);
  RenderRequest request;  // a layer without pixels, as large as the composition
  request.compWidth = INT_MAX;
  request.compHeight = 1;
  try {
    host.RenderFrame(request);
    ADD_FAILURE() << "rendered";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot allocate the 2147483647 x 1 8-bit output (8.0 GiB)");
  }
  EXPECT_EQ(host.LeakReport(), "");
}

}  // namespace
}  // namespace sorvanel::host
