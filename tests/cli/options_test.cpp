// The numbers of the command line, read without running anything: each is
// taken up to its bound and refused one past it, with a line that says the
// bound, so no size, place or time the host cannot hold gets further.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"

namespace {

using sorvanel::cli::Options;
using sorvanel::cli::ParseCommandLine;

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

}  // namespace
