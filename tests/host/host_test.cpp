// The host's lifecycle and commands, driven against a small test effect linked
// into the test: the set-up sequence, set-down when the host ends, and the
// check of global set-up against the property list.

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "pipl_bytes.h"

namespace sorvanel::host {
namespace {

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

}  // namespace
}  // namespace sorvanel::host
