// effect-host and the EGL devices, run as a program: the devices command, a
// device named by --gpu or SORVANEL_GPU (refused before anything is read when
// it is not listed), and the renderer a render names.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli_test_support.h"
#include "host.h"

namespace {

using json = nlohmann::json;
using namespace cli_test;

constexpr const char* kSmall = "--width 64 --height 48 ";

class Gpu : public Render {
 protected:
  // `devices --json`, with the shell's `before` (a variable) when given.
  json Devices(const std::string& options = "", const std::string& before = "") {
    const Result r = RunCommand("devices --json " + options, before);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? json::parse(r.out) : json::array();
  }

  static int Used(const json& devices) {
    int used = -1;
    for (const auto& d : devices)
      if (d["used"] == true) {
        EXPECT_EQ(used, -1) << "two devices marked";
        used = d["index"];
      }
    return used;
  }
};

TEST_F(Gpu, DevicesListsTheSoftwareDeviceAndMarksTheOneRendersUse) {
  const json devices = Devices();
  ASSERT_TRUE(devices.is_array());
  ASSERT_FALSE(devices.empty()) << "this EGL lists no devices";
  int firstSoftware = -1, firstHardware = -1;
  for (size_t k = 0; k < devices.size(); ++k) {
    const json& d = devices[k];
    EXPECT_EQ(d["index"], k);
    ASSERT_TRUE(d["type"] == "software" || d["type"] == "hardware") << d;
    EXPECT_TRUE(d["renderer"].is_string()) << d;
    int& first = d["type"] == "software" ? firstSoftware : firstHardware;
    if (first < 0) first = int(k);
  }
  // Mesa's renderer on the CPU is listed wherever Mesa is the EGL.
  ASSERT_GE(firstSoftware, 0);
  EXPECT_EQ(devices[firstSoftware]["renderer"].get<std::string>().rfind("llvmpipe", 0), 0u)
      << devices[firstSoftware];
  const int used = Used(devices);
  EXPECT_EQ(used, firstHardware >= 0 ? firstHardware : firstSoftware);
  EXPECT_EQ(devices[used]["why"],
            firstHardware >= 0 ? "the first hardware device" : "no hardware device is listed");

  // The text: one line per device, the used one marked with why.
  const Result text = RunCommand("devices");
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  std::istringstream lines(text.out);
  int k = 0;
  for (std::string line; std::getline(lines, line); ++k) {
    const json& d = devices[k];
    const std::string start =
        (k == used ? "* " : "  ") + std::to_string(k) + "  " + d["type"].get<std::string>() + "  ";
    EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    EXPECT_NE(line.find(d["renderer"].get<std::string>()), std::string::npos) << line;
    EXPECT_EQ(line.ends_with("  [used: " + d["why"].get<std::string>() + "]"), k == used) << line;
  }
  EXPECT_EQ(k, int(devices.size()));

  // The one named is marked, by either name.
  const std::string software = std::to_string(firstSoftware);
  const json named = Devices("--gpu " + software);
  EXPECT_EQ(Used(named), firstSoftware);
  EXPECT_EQ(named[firstSoftware]["why"], "named by --gpu");
  const json variable = Devices("", "SORVANEL_GPU=" + software + " ");
  EXPECT_EQ(Used(variable), firstSoftware);
  EXPECT_EQ(variable[firstSoftware]["why"], "named by SORVANEL_GPU");

  // A name with no device: the list all the same, none marked, then the line.
  const std::string none = std::to_string(std::max<size_t>(7, devices.size()));
  for (const auto& [options, before, code] :
       {std::tuple<std::string, std::string, int>{"--gpu " + none, "", 2},
        {"", "SORVANEL_GPU=" + none + " ", 1}}) {
    const Result r = RunCommand("devices " + options, before);
    EXPECT_EQ(r.code, code) << options << before;
    EXPECT_EQ(Lines(r.out), int(devices.size())) << r.out;
    EXPECT_EQ(r.out.find("* "), std::string::npos) << r.out;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(" names no EGL device: "), std::string::npos) << r.err;
  }
}

// The effect-starting commands refuse a device that is not listed before
// they read anything (the missing input is not what is reported, the output
// is left alone), with one line saying how many there are: exit code 2 for
// --gpu, a mistake on the command line, 1 for the variable.
TEST_F(Gpu, AnUnlistedDeviceIsRefusedBeforeAnythingIsRead) {
  const size_t count = Devices().size();
  const std::string none = std::to_string(std::max<size_t>(7, count));
  const std::string howMany =
      count == 1 ? "there is 1, index 0"
                 : "there are " + std::to_string(count) + ", 0 to " + std::to_string(count - 1);
  WriteFile(Path("out.exr"), "kept");
  const struct {
    std::string command, before;
    int code;
    std::string named;
  } cases[] = {
      {"render -i missing.exr -o out.exr --gpu " + none, "", 2, "--gpu " + none},
      {"render -i missing.exr -o out.exr", "SORVANEL_GPU=" + none + " ", 1, "SORVANEL_GPU=" + none},
      {"render -i missing.exr -o out.exr", "SORVANEL_GPU=first ", 1, "SORVANEL_GPU=first"},
      // The option wins over the variable, either way.
      {"render -i missing.exr -o out.exr --gpu " + none, "SORVANEL_GPU=0 ", 2, "--gpu " + none},
      {"render -i missing.exr -o out.####.exr --frames 1-3 --json --gpu " + none, "", 2,
       "--gpu " + none},
      {"about --gpu " + none, "", 2, "--gpu " + none},
      {"params", "SORVANEL_GPU=" + none + " ", 1, "SORVANEL_GPU=" + none},
      {"settings --gpu " + none, "", 2, "--gpu " + none},
      {"gamma-info", "SORVANEL_GPU=" + none + " ", 1, "SORVANEL_GPU=" + none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + c.command);
    const Result r = RunCommand(c.command, c.before);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("effect-host: " + c.named + " names no EGL device: " + howMany, 0), 0u)
        << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(Bytes("out.exr"), "kept");
    EXPECT_EQ(HiddenFiles(), std::vector<std::string>{});
  }

  const Result word = RunCommand("render -i missing.exr -o out.exr --gpu first");
  EXPECT_EQ(word.code, 2);
  EXPECT_EQ(word.err.rfind("effect-host: --gpu expects a device index", 0), 0u) << word.err;
  // An empty variable is no name: the render goes on to the missing input.
  const Result empty = RunCommand("render -i missing.exr -o out.exr", "SORVANEL_GPU= ");
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("missing.exr"), std::string::npos) << empty.err;
}

// The device a render names is the one it renders on: device 0 named either
// way gives the pixels of a render that names none where that is device 0
// too, and every summary names the renderer the plug-in's context reported.
TEST_F(Gpu, NamedDeviceRendersAndTheSummaryNamesTheRenderer) {
  const json devices = Devices();
  ASSERT_FALSE(devices.empty());
  const int used = Used(devices);
  ASSERT_GE(used, 0);
  const std::string renderer = devices[used]["renderer"];
  const std::string first = devices[0]["renderer"];

  const json plain = RunJson(std::string(kSmall) + "-o plain.exr");
  EXPECT_EQ(plain["renderer"], renderer);
  const json option = RunJson(std::string(kSmall) + "-o option.exr --gpu 0");
  EXPECT_EQ(option["renderer"], first);
  const Result variable =
      RunCommand(std::string("render ") + kSmall + "-o variable.exr --json", "SORVANEL_GPU=0 ");
  ASSERT_EQ(variable.code, 0) << variable.err;
  EXPECT_EQ(json::parse(variable.out)["renderer"], first);
  EXPECT_EQ(Pixels("option.exr"), Pixels("variable.exr"));
  if (used == 0) {
    EXPECT_EQ(Pixels("plain.exr"), Pixels("option.exr"));
  }

  const Result line = Run(std::string(kSmall) + "-o line.png --gpu 0");
  ASSERT_EQ(line.code, 0) << line.err;
  EXPECT_EQ(line.out.rfind("rendered the demo frame to line.png on " + first + ": 64 x 48, ", 0),
            0u)
      << line.out;

  const Result sequence = Run(std::string(kSmall) + "-o seq.####.exr --frames 1-2");
  ASSERT_EQ(sequence.code, 0) << sequence.err;
  EXPECT_EQ(sequence.out.rfind("rendered 2 frames (1-2) to seq.####.exr on " + renderer + ": ", 0),
            0u)
      << sequence.out;
  const Result lines = Run(std::string(kSmall) + "-o js.####.exr --frames 1-2 --json");
  ASSERT_EQ(lines.code, 0) << lines.err;
  const std::string last = lines.out.substr(lines.out.rfind('\n', lines.out.size() - 2) + 1);
  const json summary = json::parse(last);
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["renderer"], renderer);
}

// --debug-output says which device was opened, through which platform and why.
TEST_F(Gpu, DebugOutputNamesTheDeviceOpenedAndWhy) {
  const json devices = Devices();
  ASSERT_FALSE(devices.empty());
  const int used = Used(devices);
  ASSERT_GE(used, 0);
  const auto opened = [&](int index, const std::string& why) {
    const json& d = devices[index];
    return "Sorvanel platform: opened EGL device " + std::to_string(index) + " of " +
           std::to_string(devices.size()) + " (" + d["type"].get<std::string>() +
           (d["renderNode"].is_string() ? ", " + d["renderNode"].get<std::string>() : "") +
           ") through EGL_EXT_platform_device: " + why + "\n";
  };
  const Result plain = Run(std::string(kSmall) + "-o plain.exr --debug-output");
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_NE(plain.err.find(opened(used, devices[used]["why"])), std::string::npos) << plain.err;
  const Result named = RunCommand("about --debug-output --gpu 0");
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_NE(named.err.find(opened(0, "named by SORVANEL_GPU")), std::string::npos) << named.err;
  // Without --debug-output the line is not shown.
  const Result quiet = RunCommand("about --gpu 0");
  EXPECT_EQ(quiet.err.find("Sorvanel platform"), std::string::npos) << quiet.err;
}

}  // namespace
