// The layer, colour settings, effect and utility suites: the button's alert
// with the working gamma, and an effect reference counted until disposed.

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace sorvanel::host {
namespace {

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

}  // namespace
}  // namespace sorvanel::host
