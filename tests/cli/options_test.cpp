// The command line read without running anything: each number is taken up
// to its bound and refused one past it, with a line that says the bound, so
// no size, place or time the host cannot hold gets further; each mistake is
// refused for its own reason, with a hint where the user likely meant
// something else; help asked for after a command wins over the mistakes.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

namespace {

using sorvanel::cli::Options;
using sorvanel::cli::ParseCommandLine;

// A command line as a shell splits one without quotes.
std::vector<std::string> Args(const std::string& line) {
  std::vector<std::string> args;
  std::istringstream in(line);
  for (std::string arg; in >> arg;) args.push_back(arg);
  return args;
}

std::vector<std::string> Render(std::vector<std::string> args) {
  args.insert(args.begin(), {"render", "-o", "out.png"});
  return args;
}

TEST(NumberOptions, TakenUpToTheirBoundsAndRefusedBeyond) {
  const struct {
    std::vector<std::string> args;
    const char* refusal;  // a part of the line; null: accepted
  } cases[] = {
      {{"settings", "--width", "65535", "--height", "1"}, nullptr},
      {{"settings", "--width", "65536", "--height", "1"},
       "--width expects a whole number of pixels from 1 to 65535, got \"65536\""},
      {Render({"--width", "1", "--height", "65535"}), nullptr},
      {Render({"--width", "1", "--height", "65536"}), "--height expects a whole number"},
      {Render({"--width", "1", "--height", "-5"}), "--height expects a whole number"},
      {Render({"--width", "99999999999", "--height", "1"}), "--width expects a whole number"},
      {Render({"--comp", "65535x65535"}), nullptr},
      {Render({"--comp", "65536x10"}),
       "--comp expects WIDTHxHEIGHT in whole pixels, each from 1 to 65535, got \"65536x10\""},
      {Render({"--comp", "10x0"}), "--comp expects"},
      {Render({"--comp", "10x10", "--layer-at", "-65535,65535"}), nullptr},
      {Render({"--comp", "10x10", "--layer-at", "-65536,0"}),
       "--layer-at expects X,Y in whole pixels, each from -65535 to 65535, got \"-65536,0\""},
      {Render({"--comp", "10x10", "--layer-at", "-2147483648,0"}), "--layer-at expects"},
      {Render({"--comp", "65535x10", "--layer-at", "-2147483600,0"}), "--layer-at expects"},
      {Render({"--comp", "10x10", "--layer-at", "0,2147483648"}), "--layer-at expects"},
      {Render({"--time", "89478485"}), nullptr},
      {Render({"--time", "89478485.5"}),
       "--time 89478485.5 is beyond the host's time: at most 89478485 seconds at 24 frames per "
       "second"},
      {Render({"--time", "1e300"}), "--time 1e+300 is beyond the host's time"},
      {Render({"--fps", "30000/1001", "--time", "71582"}), nullptr},
      {Render({"--time", "71583", "--fps", "30000/1001"}),
       "at most 71582 seconds at 30000/1001 frames per second"},
  };
  const auto check = [](const std::vector<std::string>& args, const char* refusal) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const auto parsed = ParseCommandLine(args);
    if (!refusal) {
      EXPECT_TRUE(parsed.ok()) << parsed.reason();
      return;
    }
    ASSERT_FALSE(parsed.ok()) << "accepted";
    EXPECT_NE(parsed.reason().find(refusal), std::string::npos) << parsed.reason();
  };
  for (const auto& c : cases) check(c.args, c.refusal);
}

// Each mistake gets its own line: a line refused for another reason than the
// one it has is a fault here. The hints name what the user likely meant.
TEST(CommandLine, MistakesAreRefusedWithTheirOwnLine) {
  const std::string commands = "commands: about, params, settings, gamma-info, render, devices";
  const std::string pixels = "a whole number of pixels from 1 to 65535";
  const struct {
    const char* args;
    std::string line;
  } cases[] = {
      {"", "no command given; " + commands},
      {"frobnicate", "unknown command \"frobnicate\"; " + commands},
      {"params --bogus", "unknown option --bogus"},
      {"about --set Radius=1", "command about takes no option --set"},
      {"about -o out.png", "command about takes no option --output"},
      {"params --set NoEquals", "--set expects NAME=VALUE, got \"NoEquals\""},
      {"params --set =1", "--set expects NAME=VALUE, got \"=1\""},
      {"params --plugin", "--plugin needs a value PATH"},
      {"params --json --json", "--json given twice"},
      {"params --json=yes", "--json takes no value"},
      {"settings --width 0 --height 5", "--width expects " + pixels + ", got \"0\""},
      {"settings --width ten --height 10", "--width expects " + pixels + ", got \"ten\""},
      {"settings --width 65536 --height 5", "--width expects " + pixels + ", got \"65536\""},
      {"settings --width 10", "--width and --height go together"},
      {"params --working-gamma -1", "--working-gamma expects a positive number, got \"-1\""},
      {"params extra", "unexpected argument \"extra\""},
      {"render", "render needs -o OUT (or --save-project FILE alone)"},
      {"render -i in.png", "render needs -o OUT (or --save-project FILE alone)"},
      {"render -o out.png --depth 12", "--depth expects 8, 16 or 32, got \"12\""},
      {"render -o out.png --downsample 3/2",
       "--downsample expects N/D with 0 < N <= D (1/2 renders at half size), got \"3/2\""},
      {"render -o out.png --downsample half",
       "--downsample expects N/D with 0 < N <= D (1/2 renders at half size), got \"half\""},
      {"render -o out.png --comp 10x",
       "--comp expects WIDTHxHEIGHT in whole pixels, each from 1 to 65535, got \"10x\""},
      {"render -o out.png --layer-at 1,2", "--layer-at needs --comp WIDTHxHEIGHT"},
      {"render -o out.png --time -1", "--time expects seconds, 0 or more, got \"-1\""},
      {"render -i in.png -o out.png --width 5 --height 5",
       "--width and --height size the demo frame; the input file has its own size"},
      {"render -o out.png -z", "unknown option -z"},
      // A slip of a name gets the name; a word far from every name gets none.
      {"rendr", "unknown command \"rendr\"; " + commands + "; did you mean render?"},
      {"gamma", "unknown command \"gamma\"; " + commands + "; did you mean gamma-info?"},
      {"parms --json", "unknown command \"parms\"; " + commands + "; did you mean params?"},
      {"render -o out.png --frame 1", "unknown option --frame; did you mean --frames?"},
      {"render -o out.png --widht 5", "unknown option --widht; did you mean --width?"},
      {"render -o out.png --layer 1,2", "unknown option --layer; did you mean --layer-at?"},
      {"params --jsn", "unknown option --jsn; did you mean --json?"},
      {"params --verison", "unknown option --verison; did you mean --version?"},
      {"params --fpu 1", "unknown option --fpu; did you mean --fps or --gpu?"},
      {"params --xyz", "unknown option --xyz"},
      {"params --co", "unknown option --co"},
      // oiiotool's and ffmpeg's single dash.
      {"render -frames 1-3 -o out.####.png", "-frames: long options take two dashes: --frames"},
      {"params -json", "-json: long options take two dashes: --json"},
      {"-version", "-version: long options take two dashes: --version"},
      {"render -o out.png -time=1", "-time: long options take two dashes: --time"},
      {"render -o out.png -frame 1", "unknown option -frame; did you mean --frames?"},
      {"render -o out.png -zz", "unknown option -zz"},
      // oiiotool's bare input.
      {"render plate.exr -o x.exr",
       "unexpected argument \"plate.exr\"; an input file is given with -i"},
      {"render -o x.exr plate.exr",
       "unexpected argument \"plate.exr\"; an input file is given with -i"},
      {"render -i a.exr b.exr -o x.exr", "unexpected argument \"b.exr\""},
      // An option without its value is named as it was written.
      {"render -o out.png -i", "-i needs a value FILE"},
      {"render -o out.png --input", "--input needs a value FILE"},
      {"render -i in.png -d", "-d needs a value TYPE"},
      // The first mistake of several is the one told.
      {"render --bogus --depth 12", "unknown option --bogus"},
      {"--version -z", "unknown option -z"},
      {"frobnicate --help", "unknown command \"frobnicate\"; " + commands},
      {"rendr --help", "unknown command \"rendr\"; " + commands + "; did you mean render?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto parsed = ParseCommandLine(Args(c.args));
    ASSERT_FALSE(parsed.ok()) << "accepted";
    EXPECT_EQ(parsed.reason(), c.line);
  }
}

// Help asked for anywhere after a known command (or with none) is that
// help, whatever else the line gets wrong; a line that is right with it is
// help too, and the version alone is asked for as before.
TEST(CommandLine, HelpWinsOverTheLinesOtherMistakes) {
  const struct {
    const char* args;
    const char* command;  // whose help; null: the global one
  } cases[] = {
      {"render --help --bogus", "render"},
      {"render --help --depth 12", "render"},
      {"render -frames 1-3 -h", "render"},
      {"render plate.exr -o x.exr --help", "render"},
      {"--bogus render help", "render"},
      {"about --set Radius=1 -h", "about"},
      {"settings --width 10 --help", "settings"},
      {"params extra more --help", "params"},
      {"--hlep --help", nullptr},
      {"-h -json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto parsed = ParseCommandLine(Args(c.args));
    ASSERT_TRUE(parsed.ok()) << parsed.reason();
    EXPECT_TRUE(parsed->help);
    if (!c.command) {
      EXPECT_EQ(parsed->command, nullptr);
    } else {
      ASSERT_NE(parsed->command, nullptr);
      EXPECT_STREQ(parsed->command->name, c.command);
    }
  }
  // A value that reads "--help" is a value: -o names a file.
  const auto output = ParseCommandLine(Args("render -o --help"));
  ASSERT_TRUE(output.ok()) << output.reason();
  EXPECT_FALSE(output->help);
  EXPECT_EQ(output->output, "--help");
}

}  // namespace
