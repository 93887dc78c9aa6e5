// The parameter store and the panel protocol: what the host keeps of each
// declared parameter, the panel after set-up and after a change, and copies.

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace sorvanel::host {
namespace {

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

}  // namespace
}  // namespace sorvanel::host
