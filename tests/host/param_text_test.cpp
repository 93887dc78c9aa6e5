// Names and values typed on the command line: which parameter a name means,
// which values a control accepts, and the one-line errors for the rest.

#include <gtest/gtest.h>

#include "fake_effect.h"
#include "host.h"
#include "param_text.h"

namespace sorvanel::host {
namespace {

class ParamText : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::control = fake::Control{};
    HostOptions options;
    options.warningsToStderr = false;
    host_ = std::make_unique<Host>(&fake::FakeEntryPoint, options);
    ASSERT_EQ(host_->Start(), PF_Err_NONE);
  }
  const std::vector<HostParam>& Params() { return host_->Params(); }
  std::unique_ptr<Host> host_;
};

// Names match without regard to case, a slash may have spaces around it, and a bare name is enough
// when only one parameter carries it (Radius, Enable, Amount). #N selects by 1-based index and
// id:N by disk id, so #7 and id:22 both reach the Tint Mode.
TEST_F(ParamText, ResolvesNames) {
  const struct {
    const char* name;
    PF_ParamIndex index;
  } cases[] = {
      {"Radius", fake::kRadius},        {"radius", fake::kRadius},
      {"Tint/Mode", fake::kTintMode},   {"Mask/Mode", fake::kMaskMode},
      {"mask / mode", fake::kMaskMode}, {"Enable", fake::kTintEnable},
      {"#7", fake::kTintMode},          {"id:22", fake::kTintMode},
      {"Amount", fake::kAmount},
  };
  for (const auto& c : cases) {
    auto resolved = ResolveParam(Params(), c.name);
    // ASSERT ends the test at the first name that fails to resolve and prints its reason, so a
    // failed lookup is never dereferenced by the EXPECT after it.
    ASSERT_TRUE(resolved.ok()) << c.name << ": " << resolved.reason();
    EXPECT_EQ(*resolved, c.index) << c.name;
  }
}

// Each refusal must contain every listed part. An ambiguous name lists each group-qualified
// candidate with its index, and an unknown name lists names that would work plus the #INDEX form.
// Tint/Radius is unknown because Radius is not in the Tint group. An index or disk id that points
// at a button or a group end is refused, and the message names that kind of control.
TEST_F(ParamText, RefusesNamesWithWhatWouldBeAccepted) {
  const struct {
    const char* name;
    std::vector<const char*> parts;
  } cases[] = {
      {"Mode", {"ambiguous", "Mask/Mode (#3)", "Tint/Mode (#7)"}},
      {"Colour",
       {"unknown parameter \"Colour\"", "Radius", "Mask/Mode", "Tint/Mode", "Angle", "#INDEX"}},
      {"Tint/Radius", {"unknown parameter"}},
      {"Mask", {"unknown parameter"}},  // a group takes no value
      {"#0", {"indices run from 1 to 14"}},
      {"#15", {"indices run from 1 to 14"}},
      {"#x", {"indices run from 1 to 14"}},
      {"#13", {"button, which takes no value"}},
      {"id:12", {"group end, which takes no value"}},
      {"id:99", {"no parameter with disk id 99"}},
  };
  for (const auto& c : cases) {
    auto resolved = ResolveParam(Params(), c.name);
    ASSERT_FALSE(resolved.ok()) << c.name;
    const std::string& message = resolved.reason();
    // A refusal must stay on one line, so that a command-line error prints as a single line.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    for (const char* part : c.parts)
      EXPECT_NE(message.find(part), std::string::npos) << c.name << ": " << message;
  }
}

// The group path is added only where a bare name is shared. Radius is unique and stands alone,
// while the two Mode parameters need their groups to be told apart.
TEST_F(ParamText, UniqueNamesUseGroupsOnlyWhereNamesRepeat) {
  EXPECT_EQ(UniqueName(Params(), fake::kRadius), "Radius");
  EXPECT_EQ(UniqueName(Params(), fake::kMaskMode), "Mask/Mode");
  EXPECT_EQ(UniqueName(Params(), fake::kTintMode), "Tint/Mode");
}

TEST_F(ParamText, ParsesValuesOfEachType) {
  // On failure the helper returns a zeroed union, so the EXPECT_EQ that follows still runs and
  // reports a mismatch instead of reading a value that was never parsed.
  auto parse = [&](PF_ParamIndex index, const char* text) {
    auto v = ParseValue(host_->Param(index), text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.reason();
    return v.ok() ? *v : PF_ParamDefUnion{};
  };
  EXPECT_EQ(parse(fake::kRadius, "2000").fs_d.value, 2000.0);  // valid range, past the slider's
  EXPECT_EQ(parse(fake::kRadius, "0").fs_d.value, 0.0);
  // Amount accepts a trailing percent sign, which Radius refuses (see the cases below), and it
  // accepts plain decimals such as 12.5.
  EXPECT_EQ(parse(fake::kAmount, "-100%").fs_d.value, -100.0);
  EXPECT_EQ(parse(fake::kAmount, "12.5").fs_d.value, 12.5);
  EXPECT_EQ(parse(fake::kTintEnable, "on").bd.value, 1);
  EXPECT_EQ(parse(fake::kTintEnable, "OFF").bd.value, 0);
  // A popup takes a choice name in any case or a 1-based choice number. Soft light is the third
  // choice, so it gives 3.
  EXPECT_EQ(parse(fake::kTintMode, "soft light").pd.value, 3);
  EXPECT_EQ(parse(fake::kTintMode, "2").pd.value, 2);
  // Hex digits may be in either case, and alpha is set to 255. For example, #10a0Ff splits into
  // red 0x10, green 0xA0 and blue 0xFF.
  const PF_Pixel c = parse(fake::kTintColor, "#10a0Ff").cd.value;
  EXPECT_EQ(c.alpha, 255);
  EXPECT_EQ(c.red, 0x10);
  EXPECT_EQ(c.green, 0xA0);
  EXPECT_EQ(c.blue, 0xFF);
  // Angles are stored as 16.16 fixed point, so 90 becomes 90 << 16. -45.5 becomes -(455 << 16) /
  // 10, which is -29818880 / 10 = -2981888.
  EXPECT_EQ(parse(fake::kAngle, "90").ad.value, 90 << 16);
  EXPECT_EQ(parse(fake::kAngle, "-45.5").ad.value, -(455 << 16) / 10);
}

// Each refusal says what would have been accepted. Numbers give their range, with % for Amount,
// and the 2000 upper bound of Radius is inclusive, so 2000.5 fails. nan and 1e999 get the plain
// "expected a number" message. Popups list each choice with its number.
TEST_F(ParamText, RefusesValuesWithWhatWouldBeAccepted) {
  const struct {
    PF_ParamIndex index;
    const char* text;
    const char* message;
  } cases[] = {
      {fake::kRadius, "2000.5", "out of range; accepted 0 to 2000"},
      {fake::kRadius, "-1", "out of range; accepted 0 to 2000"},
      {fake::kRadius, "12%", "plain number"},
      {fake::kRadius, "big", "expected a number from 0 to 2000"},
      {fake::kRadius, "nan", "expected a number"},
      {fake::kRadius, "1e999", "expected a number"},
      {fake::kAmount, "101%", "accepted -100% to 100%"},
      {fake::kTintEnable, "maybe", "expected on or off"},
      {fake::kTintMode, "Screen",
       "no choice \"Screen\"; accepted: Multiply (1), Overlay (2), Soft Light (3)"},
      {fake::kTintMode, "0", "accepted: Multiply (1)"},
      {fake::kTintMode, "4", "accepted: Multiply (1)"},
      {fake::kTintColor, "red", "expected a colour #RRGGBB"},
      {fake::kTintColor, "#12345", "expected a colour #RRGGBB"},
      {fake::kTintColor, "#12345G", "expected a colour #RRGGBB"},
      {fake::kAngle, "40000", "out of range"},
      {fake::kInfo, "on", "takes no value"},
  };
  for (const auto& c : cases) {
    auto v = ParseValue(host_->Param(c.index), c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    const std::string& message = v.reason();
    EXPECT_NE(message.find(c.message), std::string::npos) << c.text << ": " << message;
  }
}

// Numbers as a project stores them: checked against the control without
// being written out and read back; the refusal shows the number as stored.
TEST_F(ParamText, ChecksStoredNumbers) {
  // Stored numbers meet the same ranges as typed ones, so 0.1 passes Radius while -0.5 fails. A
  // popup needs a whole choice number from 1 to 3, so 1.5 is refused and shown as 1.5. A checkbox
  // refuses 2.
  const struct {
    PF_ParamIndex index;
    double value;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {fake::kRadius, 2000, ""},
      {fake::kRadius, 5000, "Radius: 5000 is out of range; accepted 0 to 2000"},
      {fake::kRadius, 0.1, ""},
      {fake::kRadius, -0.5, "Radius: -0.5 is out of range"},
      {fake::kAmount, 100.5, "is out of range; accepted -100% to 100%"},
      {fake::kTintEnable, 1, ""},
      {fake::kTintEnable, 2, "expected on or off, got \"2\""},
      {fake::kTintMode, 3, ""},
      {fake::kTintMode, 0, "no choice \"0\"; accepted: Multiply (1)"},
      {fake::kTintMode, 4, "no choice \"4\""},
      {fake::kTintMode, 1.5, "no choice \"1.5\""},
      {fake::kAngle, -45.5, ""},
      {fake::kAngle, 40000, "40000 is out of range"},
      {fake::kInfo, 1, "takes no value"},
  };
  for (const auto& c : cases) {
    // Without the third argument the refusal shows the number as stored. The call after the loop
    // passes the typed text 5e3 and sees it echoed instead.
    const Result<> checked = CheckNumber(host_->Param(c.index), c.value);
    if (*c.refusal == 0) {
      EXPECT_TRUE(checked.ok()) << c.value << ": " << checked.reason();
      continue;
    }
    ASSERT_FALSE(checked.ok()) << c.value;
    EXPECT_NE(checked.reason().find(c.refusal), std::string::npos)
        << c.value << ": " << checked.reason();
  }
  // A value typed on the command line is shown as typed.
  EXPECT_NE(CheckNumber(host_->Param(fake::kRadius), 5000, "5e3").reason().find("5e3 is out"),
            std::string::npos);
}

// Defaults are shown the way the panel shows them: sliders with two decimals, Amount with a %
// sign, a popup by choice name, a checkbox as on or off, a colour as uppercase #RRGGBB and an
// angle followed by a degree sign in UTF-8.
TEST_F(ParamText, FormatsValuesAsTheyAreShown) {
  EXPECT_EQ(FormatDefault(host_->Param(fake::kRadius)), "500.00");
  EXPECT_EQ(FormatDefault(host_->Param(fake::kAmount)), "0.25%");
  EXPECT_EQ(FormatDefault(host_->Param(fake::kTintMode)), "Multiply");
  EXPECT_EQ(FormatDefault(host_->Param(fake::kAuto)), "on");
  EXPECT_EQ(FormatDefault(host_->Param(fake::kTintColor)), "#FF0000");
  EXPECT_EQ(FormatDefault(host_->Param(fake::kAngle)), "0\xC2\xB0");
}

}  // namespace
}  // namespace sorvanel::host
