// effect-host run as a program: exit codes and one-line errors for bad
// command lines, the help against the command table, the output of each
// command against the test effect, and the real plug-in's parameter list,
// panel state, settings and alert.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "cli.h"
#include "effect_host_run.h"

namespace {

using json = nlohmann::json;
using namespace test_support;

// effect-host with the command line ARGS, in the test's folder.
class Cli : public EffectHostRun {
 protected:
  // Runs effect-host with ARGS through RunCommand and returns its exit code, standard output and
  // standard error.
  Result EffectHost(const std::string& args) { return RunCommand(args); }
};

// The --plugin option for the test effect, single-quoted for the shell and followed by a space so
// a command can be appended directly.
std::string Fake() { return std::string("--plugin '") + FAKE_EFFECT_PATH + "' "; }

// A bad command line through the program: exit code 2, nothing on standard
// output, and the one line, ending with the help that tells more (the
// command's when there is one). Each mistake's own line is checked in
// process, in tests/cli/options_test.cpp.
TEST_F(Cli, BadCommandLinesGetOneLineAndExitCode2) {
  // The list of commands that the "no command" and "unknown command" lines both include.
  const std::string commands = "commands: about, params, settings, gamma-info, render, devices";
  // Each case pairs a command line with the whole expected error line after the "effect-host: "
  // prefix. Lines about one command point to that command's help; the others point to the general
  // help.
  const struct {
    const char* args;
    std::string line;
  } cases[] = {
      {"", "no command given; " + commands + " (see effect-host --help)"},
      {"rendr -o out.png", "unknown command \"rendr\"; " + commands +
                               "; did you mean render? (see effect-host --help)"},
      {"params --bogus", "unknown option --bogus (see effect-host params --help)"},
      {"about -o out.png", "command about takes no option --output (see effect-host about --help)"},
      {"settings --width 10", "--width and --height go together (see effect-host settings --help)"},
      {"render -o out.png --depth 12",
       "--depth expects 8, 16 or 32, got \"12\" (see effect-host render --help)"},
      {"render -frames 1-3 -o 'out.####.png'",
       "-frames: long options take two dashes: --frames (see effect-host render --help)"},
      {"render plate.exr -o out.png",
       "unexpected argument \"plate.exr\"; an input file is given with -i (see effect-host render "
       "--help)"},
  };
  // Every case must exit with 2, write exactly the prefix, the line and a newline to standard
  // error, and write nothing to standard output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = EffectHost(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "effect-host: " + c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// What a user typed, or a file held, comes back in the error line with its
// control characters escaped (nothing reaches the terminal that could move
// the cursor or start a line) and its middle left out when long.
TEST_F(Cli, UserTextInMessagesIsEscapedAndShortened) {
  // A 100000-character value. The shortened form keeps the first and last 100 characters and
  // replaces the 99800 in between with a count, as the third case spells out.
  const std::string longValue(100000, '7');
  // Exit codes differ by case: the escaped --plugin path passes the command-line check and fails
  // only when the file is opened, so it exits 1; the rest are command-line errors and exit 2.
  const struct {
    std::string args;
    int code;
    std::string shown;  // a part of the line
  } cases[] = {
      {"render -o out.png --plugin 'a\x1b[31m\nb\xc2\x9b\xff\x7f'", 1,
       "a\\x1B[31m\\nb\\xC2\\x9B\\xFF\\x7F: cannot open the file"},
      {"'x\xe2\x82\xacy\a'", 2, "unknown command \"x\xe2\x82\xacy\\x07\""},
      {"settings --height 5 --width " + longValue, 2,
       "got \"" + std::string(100, '7') + "[99800 characters left out]" + std::string(100, '7') +
           "\""},
      {"render -o out.png --set 'Radius=\t" + longValue + "'", 2, "characters left out]"},
      {"render -o 'out\rx.png' --frames 1", 2, "-o out\\rx.png has no frame number field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 80));
    const Result r = EffectHost(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(Lines(r.err), 1) << r.err.substr(0, 400);
    // Staying under 2100 bytes even for the 100000-character inputs shows that the long values are
    // shortened in both the --width and the --set case.
    EXPECT_LT(r.err.size(), 2100u);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err.substr(0, 400);
    // Every byte except the final newline must be 0x20 or above and not 0x7F; bytes at 0x80 and
    // above are allowed. The loop stops at the first bad byte, so a failure reports once.
    for (size_t k = 0; k + 1 < r.err.size(); ++k) {
      const unsigned char byte = (unsigned char)r.err[k];
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "byte " << int(byte) << " at " << k;
      if (byte < 0x20 || byte == 0x7F) break;
    }
  }
}

TEST_F(Cli, HelpListsTheCommands) {
  const Result r = EffectHost("--help");
  EXPECT_EQ(r.code, 0);
  // Each command in the command table must appear on a help line indented by two spaces and
  // followed by a space, so a command added without help text fails here.
  for (const auto& command : sorvanel::cli::Commands())
    EXPECT_NE(r.out.find(std::string("\n  ") + command.name + " "), std::string::npos)
        << command.name;
  for (const char* option : {"--set NAME=VALUE", "--plugin PATH", "-o, --output FILE"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST_F(Cli, AMissingPluginIsNamed) {
  const Result r = EffectHost("about --plugin /nonexistent/Sorvanel.aex");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "effect-host: /nonexistent/Sorvanel.aex: cannot open the file\n");
}

TEST_F(Cli, AboutShowsThePropertyListAndTheAboutText) {
  // The JSON form gives the raw out-flag numbers, while the text form below names the flags.
  const Result r = EffectHost(Fake() + "about --json");
  ASSERT_EQ(r.code, 0) << r.err;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["name"], "Sorvanel");
  EXPECT_EQ(j["category"], "Kestrivo");
  EXPECT_EQ(j["matchName"], "KSVL");
  EXPECT_EQ(j["version"], "1.4.0 develop build 1");
  EXPECT_EQ(j["outFlags"], 0x06000000);
  EXPECT_EQ(j["outFlags2"], 0x00001408);
  EXPECT_EQ(j["aboutText"], "Fake effect\n");
  const Result text = EffectHost(Fake() + "about");
  EXPECT_NE(text.out.find("Match name:   KSVL"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("DEEP_COLOR_AWARE | SEND_UPDATE_PARAMS_UI"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Fake effect\n"), std::string::npos);
}

// Each --set is applied before the list is printed. "soft light" matches the choice "Soft Light",
// so Mode shows 3 against its default of 1.
TEST_F(Cli, ParamsAfterSetChanges) {
  const Result r = EffectHost(
      Fake() + "params --json --set Tint/Enable=on --set 'Tint/Mode=soft light' --set Auto=off");
  ASSERT_EQ(r.code, 0) << r.err;
  const json j = json::parse(r.out);
  // All 14 entries of the fake effect appear, group starts and ends included, so the entry at k is
  // the (k+1)-th parameter that ParamsSetup adds.
  ASSERT_EQ(j.size(), 14u);
  for (size_t k = 0; k < j.size(); ++k) EXPECT_EQ(j[k]["index"], k + 1);
  EXPECT_EQ(j[6]["name"], "Mode");
  EXPECT_EQ(j[6]["group"], json::array({"Tint"}));
  EXPECT_EQ(j[6]["value"], 3);
  EXPECT_EQ(j[6]["default"], 1);
  EXPECT_EQ(j[6]["choices"], json::array({"Multiply", "Overlay", "Soft Light"}));
  EXPECT_EQ(j[13]["hidden"], false);  // Angle, shown with Tint on
  EXPECT_EQ(j[12]["hidden"], true);   // the button, hidden with Auto off
  // Manual is enabled here because Auto is off; the fake effect's UpdateParamsUI disables it only
  // while Auto is on.
  EXPECT_EQ(j[11]["disabled"], false);
  EXPECT_EQ(j[0]["validMax"], 2000);
  EXPECT_EQ(j[1]["collapsed"], true);
  EXPECT_EQ(j[4]["collapsed"], false);

  // Without --set the defaults show: Mode at Multiply with its disk id 22, Angle hidden because
  // Tint's Enable is off, and Manual greyed out because Auto is on.
  const Result text = EffectHost(Fake() + "params");
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("id 22      Mode = Multiply  (popup, default Multiply, choices Multiply "
                          "| Overlay | Soft Light)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Angle = 0\xC2\xB0  (angle, default 0\xC2\xB0)  [hidden]"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("[greyed out]"), std::string::npos);
}

// Every refusal must exit with 2 on a single line. A range refusal quotes the valid maximum of
// 2000 rather than the slider maximum of 500.
TEST_F(Cli, RefusedSetsSayWhatIsAccepted) {
  const struct {
    const char* set;
    const char* message;
  } cases[] = {
      {"Mode=1", "ambiguous parameter \"Mode\"; say which: Mask/Mode (#3), Tint/Mode (#7)"},
      {"Radius=3000", "Radius: 3000 is out of range; accepted 0 to 2000"},
      {"Tint/Mode=Screen",
       "no choice \"Screen\"; accepted: Multiply (1), Overlay (2), Soft Light (3)"},
      {"Nothing=1", "unknown parameter \"Nothing\"; accepted: Radius, Mask/Mode"},
  };
  for (const auto& c : cases) {
    const Result r = EffectHost(Fake() + "params --set '" + c.set + "'");
    EXPECT_EQ(r.code, 2) << c.set;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// --working-gamma sets the gamma that the alert reports. The output is the alert text as shown:
// the script's escaped newline splits it into two lines, and the quotes are kept.
TEST_F(Cli, GammaInfoShowsTheAlert) {
  const Result r = EffectHost(Fake() + "gamma-info --working-gamma 1.0");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Scene Gamma: 1.000000\n\"quoted\"\n");
  // The fake effect hides the button while Auto is off, and gamma-info then refuses with exit code
  // 1.
  const Result hidden = EffectHost(Fake() + "gamma-info --set Auto=off");
  EXPECT_EQ(hidden.code, 1);
  EXPECT_EQ(hidden.err, "effect-host: the \"Gamma Info\" button is hidden in the panel now\n");
  // Without --working-gamma the alert reports 2.2, and --json gives each line of the alert as an
  // array entry.
  const Result j = EffectHost(Fake() + "gamma-info --json");
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(json::parse(j.out)["lines"], json::array({"Scene Gamma: 2.200000", "\"quoted\""}));
}

// The settings reader is the effect's own code, indexing the parameters as
// the effect declares them: another plug-in (the test effect, which even
// gives the same match name) is refused in one line instead of being read
// past its end. Rendering speaks only the host's protocol and takes it,
// leaving out of its summary the blur levels the other plug-in has not.
TEST_F(Cli, AnotherPluginsSettingsAreRefusedAndItsRenderIsKept) {
  for (const char* command : {"settings", "settings --json --width 64 --height 48"}) {
    const Result r = EffectHost(Fake() + command);
    EXPECT_EQ(r.code, 1) << command;
    // The 14 counted here include the fake effect's group start and end entries. The line names
    // both counts and the commands that still work, and standard output stays empty.
    EXPECT_EQ(r.err, std::string("effect-host: '") + FAKE_EFFECT_PATH +
                         "' is not the Sorvanel plug-in: it declares 14 parameters after the input "
                         "layer where Sorvanel declares 60 (this command reads Sorvanel's own "
                         "render settings; about, params and render work with any plug-in)\n")
        << command;
    EXPECT_EQ(r.out, "") << command;
  }

  const fs::path output = Path("fake.png");
  const Result text =
      EffectHost(Fake() + "render --width 16 --height 8 -o '" + output.string() + "'");
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // rfind at position 0 checks only that the output starts with this prefix; the rest of the line
  // is not compared.
  EXPECT_EQ(
      text.out.rfind(
          "rendered the demo frame to " + output.string() + ": 16 x 8, 32-bit float; read ", 0),
      0u)
      << text.out;
  EXPECT_TRUE(fs::remove(output));

  const Result j =
      EffectHost(Fake() + "render --json --width 16 --height 8 -o '" + output.string() + "'");
  ASSERT_EQ(j.code, 0) << j.err;
  const json frame = json::parse(j.out);
  EXPECT_EQ(frame["width"], 16);
  EXPECT_EQ(frame["height"], 8);
  // The fake effect has no blur levels, so the JSON summary leaves out the "levels" key
  // altogether.
  EXPECT_FALSE(frame.contains("levels"));
  EXPECT_TRUE(fs::remove(output));
}

// ---------------------------------------------------------------- the real plug-in

class SorvanelPlugin : public Cli {
 protected:
  // Skips the test when the built plug-in is not there, before the base set-up runs.
  void SetUp() override {
    if (!fs::exists(SORVANEL_PLUGIN_PATH)) GTEST_SKIP() << "no " << SORVANEL_PLUGIN_PATH;
    Cli::SetUp();
  }
};

TEST_F(SorvanelPlugin, ListsSixtyParametersWithTheirDiskIds) {
  const Result r = EffectHost("params --json");
  ASSERT_EQ(r.code, 0) << r.err;
  const json j = json::parse(r.out);
  // The expected disk id for each index in order. The ids do not follow the index, so each pair is
  // checked.
  const int kDiskIds[] = {1,  2,  3,  4,  5,  58, 56, 57, 59, 60, 6,  7,  8,  35, 11,
                          42, 43, 9,  45, 44, 51, 10, 52, 53, 54, 12, 13, 14, 15, 16,
                          36, 37, 38, 39, 41, 40, 46, 47, 48, 49, 17, 18, 19, 20, 50,
                          21, 30, 31, 32, 33, 34, 22, 23, 24, 25, 55, 26, 27, 28, 29};
  ASSERT_EQ(j.size(), 60u);
  for (size_t k = 0; k < 60; ++k) {
    EXPECT_EQ(j[k]["index"], k + 1);
    EXPECT_EQ(j[k]["diskId"], kDiskIds[k]) << "index " << k + 1;
  }
  // A nested group is given as the path from the outer group inward.
  EXPECT_EQ(j[7]["group"], json::array({"Input", "Mask"}));  // index 8, the mask Mode
  // The slider stops at 500 while typed values are accepted up to 2000, as in the "Radius=3000"
  // refusal above.
  EXPECT_EQ(j[0]["sliderMax"], 500);
  EXPECT_EQ(j[0]["validMax"], 2000);
}

TEST_F(SorvanelPlugin, PanelStateAfterSetUp) {
  const Result r = EffectHost("params --json");
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<int> hidden, disabled;
  for (const auto& p : json::parse(r.out)) {
    if (p["hidden"] == true) hidden.insert(p["index"].get<int>());
    if (p["disabled"] == true) disabled.insert(p["index"].get<int>());
  }
  // The indices that are hidden or greyed out right after set-up, with every parameter at its
  // default.
  EXPECT_EQ(hidden, (std::set<int>{14, 15, 24, 37, 46, 56, 57, 58, 59, 60}));
  EXPECT_EQ(disabled, (std::set<int>{18}));
}

TEST_F(SorvanelPlugin, SetsByGroupPath) {
  const Result r = EffectHost(
      "params --json --set 'Dither/Amount=20%' --set 'Chromatic Aberration/Enable=on' --set 'Auto "
      "Iterations=off' "
      "--set 'Enable Angle=on' --set 'Aspect Angle=90'");
  ASSERT_EQ(r.code, 0) << r.err;
  const json j = json::parse(r.out);
  // "Dither/Amount=20%" reads back as 20.0, and setting Enable Angle on makes Aspect Angle visible
  // with the value that was set.
  EXPECT_EQ(j[49]["value"], 20.0);
  EXPECT_EQ(j[26]["value"], true);
  EXPECT_EQ(j[45]["hidden"], false);  // Glow Iterations
  EXPECT_EQ(j[23]["hidden"], false);  // Aspect Angle
  EXPECT_EQ(j[23]["value"], 90.0);
  const Result bad = EffectHost("params --set Mode=2");
  EXPECT_EQ(bad.code, 2);
  // With the real plug-in, the ambiguous Mode lists both groups with their indices, 8 and 34.
  EXPECT_NE(bad.err.find("Mask/Mode (#8), Tint/Mode (#34)"), std::string::npos) << bad.err;
}

// Level k is the full frame times 0.9 to the power k, rounded down; for example, 1080 × 0.729 =
// 787.32 gives 787. Each radius is the previous one times 1.8 (7.8125 × 1.8 = 14.0625), and the
// steps are its whole part.
TEST_F(SorvanelPlugin, SettingsOfTheWorkedExample) {
  const Result r = EffectHost("settings --json --width 1920 --height 1080");
  ASSERT_EQ(r.code, 0) << r.err;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["levelCount"], 6);
  EXPECT_NEAR(j["downsample"].get<double>(), 0.9, 1e-12);
  EXPECT_EQ(j["radius"], 7.8125);
  const struct {
    int width, height, steps;
    double radius;
  } levels[] = {{1920, 1080, 7, 7.8125},  {1728, 972, 14, 14.0625}, {1555, 874, 25, 25.3125},
                {1399, 787, 45, 45.5625}, {1259, 708, 82, 82.0125}, {1133, 637, 147, 147.6225}};
  ASSERT_EQ(j["levels"].size(), 6u);
  for (size_t k = 0; k < 6; ++k) {
    const json& l = j["levels"][k];
    EXPECT_EQ(l["width"], levels[k].width) << k;
    EXPECT_EQ(l["height"], levels[k].height) << k;
    EXPECT_EQ(l["stepsW"], levels[k].steps) << k;
    EXPECT_EQ(l["stepsH"], levels[k].steps) << k;
    EXPECT_NEAR(l["radius"].get<double>(), levels[k].radius, 1e-9) << k;
  }
}

// The plug-in's diagnostics (the OpenGL version lines of its set-up) reach
// standard error only when asked for; the command's own output is the same
// either way.
TEST_F(SorvanelPlugin, DiagnosticsOnlyWithDebugOutput) {
  for (const std::string command : {"about", "about --json", "params", "settings", "gamma-info"}) {
    const Result quiet = EffectHost(command);
    ASSERT_EQ(quiet.code, 0) << command << ": " << quiet.err;
    EXPECT_EQ(quiet.err, "") << command;
    const Result loud = EffectHost(command + " --debug-output");
    ASSERT_EQ(loud.code, 0) << command << ": " << loud.err;
    EXPECT_NE(loud.err.find("OpenGL Version:"), std::string::npos) << command << ": " << loud.err;
    // Standard output must be identical with and without --debug-output, so diagnostics go only to
    // standard error.
    EXPECT_EQ(loud.out, quiet.out) << command;
  }
}

TEST_F(SorvanelPlugin, GammaInfoFollowsTheWorkingGamma) {
  const Result applied = EffectHost("gamma-info");
  ASSERT_EQ(applied.code, 0) << applied.err;
  // The default working gamma of 2.2 leads to "will be applied", and 1 leads to "won't be
  // applied".
  EXPECT_EQ(applied.out, "Scene Gamma: 2.200000\nGamma correction will be applied\n");
  const Result linear = EffectHost("gamma-info --working-gamma 1");
  ASSERT_EQ(linear.code, 0) << linear.err;
  EXPECT_EQ(linear.out, "Scene Gamma: 1.000000\nGamma correction won't be applied\n");
}

}  // namespace
