// effect-host and the EGL devices, run as a program: the devices command, a
// device named by --gpu or SORVANEL_GPU (refused before anything is read when
// it is not listed), a device that cannot run the effect, and the renderer a
// render names; and the devices command in this process over made-up device
// lists, as a farm node's queue shows them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli.h"
#include "cli_test_support.h"
#include "devices.h"
#include "host.h"
#include "output_capture.h"
#include "win32_gl_testing.h"

namespace {

namespace sp = sorvanel_platform;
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

  // A run refused before anything is read prints nothing on standard
  // output, but for the summary a --json sequence ends in.
  static void ExpectOnlyTheSummary(const std::string& command, const Result& r) {
    if (command.find("--json") == std::string::npos) {
      EXPECT_EQ(r.out, "");
      return;
    }
    ASSERT_EQ(Lines(r.out), 1) << r.out;
    const json summary = json::parse(r.out);
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["stoppedBy"], "error");
    EXPECT_EQ(summary["exitCode"], r.code);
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
    EXPECT_EQ(d["runsEffect"], true) << d;
    EXPECT_TRUE(d["missing"].is_null()) << d;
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
    EXPECT_NE(line.find(d["renderer"].get<std::string>() + "  runs the effect (OpenGL " +
                        d["openGL"].get<std::string>() + ")"),
              std::string::npos)
        << line;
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
  const std::string quoted = "\"" + none + "\"";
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
      {"render -i missing.exr -o out.exr", "SORVANEL_GPU=" + none + " ", 1,
       "SORVANEL_GPU=" + quoted},
      {"render -i missing.exr -o out.exr", "SORVANEL_GPU=00" + none + " ", 1,
       "SORVANEL_GPU=\"00" + none + "\""},
      // The option wins over the variable, either way.
      {"render -i missing.exr -o out.exr --gpu " + none, "SORVANEL_GPU=0 ", 2, "--gpu " + none},
      {"render -i missing.exr -o out.####.exr --frames 1-3 --json --gpu " + none, "", 2,
       "--gpu " + none},
      {"about --gpu " + none, "", 2, "--gpu " + none},
      {"params", "SORVANEL_GPU=" + none + " ", 1, "SORVANEL_GPU=" + quoted},
      {"settings --gpu " + none, "", 2, "--gpu " + none},
      {"gamma-info", "SORVANEL_GPU=" + none + " ", 1, "SORVANEL_GPU=" + quoted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + c.command);
    const Result r = RunCommand(c.command, c.before);
    EXPECT_EQ(r.code, c.code);
    ExpectOnlyTheSummary(c.command, r);
    EXPECT_EQ(r.err.rfind("effect-host: " + c.named + " names no EGL device: " + howMany, 0), 0u)
        << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(Bytes("out.exr"), "kept");
    EXPECT_EQ(HiddenFiles(), std::vector<std::string>{});
  }

  // An empty variable is no name: the render goes on to the missing input.
  const Result empty = RunCommand("render -i missing.exr -o out.exr", "SORVANEL_GPU= ");
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("missing.exr"), std::string::npos) << empty.err;
}

// --gpu and SORVANEL_GPU take an index in one grammar, digits only: what is
// not one is refused by both as not an index, its value quoted and a long
// one cut; leading zeros are taken by both.
TEST_F(Gpu, OptionAndVariableTakeTheSameIndexes) {
  const std::string longValue(5000, '9');
  for (const std::string value :
       {"1e3", "0x0", "-0", "+0", "0 ", " 0", "first", longValue.c_str()}) {
    const std::string shown = value.size() > 20 ? value.substr(0, 20) + "..." : value;
    SCOPED_TRACE(shown);
    const Result option = RunCommand("render -i missing.exr -o out.exr --gpu '" + value + "'");
    EXPECT_EQ(option.code, 2);
    EXPECT_EQ(option.err.rfind("effect-host: --gpu expects a device index (0, 1, ...: effect-host "
                               "devices lists them), got \"",
                               0),
              0u)
        << option.err;
    const Result variable =
        RunCommand("render -i missing.exr -o out.exr", "SORVANEL_GPU='" + value + "' ");
    EXPECT_EQ(variable.code, 1);
    EXPECT_EQ(variable.err.rfind("effect-host: SORVANEL_GPU=\"", 0), 0u) << variable.err;
    EXPECT_NE(variable.err.find("\" is not a device index (0, 1, ...: effect-host devices lists "
                                "them)\n"),
              std::string::npos)
        << variable.err;
    for (const Result* r : {&option, &variable}) {
      EXPECT_EQ(Lines(r->err), 1) << r->err;
      if (value.size() < 20) {
        EXPECT_NE(r->err.find("\"" + value + "\""), std::string::npos) << r->err;
      } else {
        EXPECT_LT(r->err.size(), 400u);
        EXPECT_NE(r->err.find(" characters left out]"), std::string::npos) << r->err;
      }
    }
  }
  // Leading zeros name device 0 either way: the render goes on to the missing input.
  for (const auto& [option, before] :
       {std::pair<std::string, std::string>{" --gpu 000", ""}, {"", "SORVANEL_GPU=000 "}}) {
    const Result r = RunCommand("render -i missing.exr -o out.exr" + option, before);
    EXPECT_EQ(r.code, 1) << option << before;
    EXPECT_NE(r.err.find("missing.exr"), std::string::npos) << r.err;
  }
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
  // The option is named as the option, even where the variable is set too.
  const Result named = RunCommand("about --debug-output --gpu 0", "SORVANEL_GPU=0 ");
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_NE(named.err.find(opened(0, "named by --gpu")), std::string::npos) << named.err;
  const Result variable = RunCommand("about --debug-output", "SORVANEL_GPU=0 ");
  ASSERT_EQ(variable.code, 0) << variable.err;
  EXPECT_NE(variable.err.find(opened(0, "named by SORVANEL_GPU")), std::string::npos)
      << variable.err;
  // A queue's variable that does not apply here is said, by both.
  bool numbered = false;
  for (const auto& d : devices) numbered = numbered || !d["cudaDevice"].is_null();
  if (!numbered) {
    const std::string why = devices[used]["why"].get<std::string>() +
                            " (CUDA_VISIBLE_DEVICES is set, but no EGL device has a CUDA number)";
    const json queued = Devices("", "CUDA_VISIBLE_DEVICES=0 ");
    EXPECT_EQ(Used(queued), used);
    EXPECT_EQ(queued[used]["why"], why);
    const Result render = RunCommand("about --debug-output", "CUDA_VISIBLE_DEVICES=0 ");
    ASSERT_EQ(render.code, 0) << render.err;
    EXPECT_NE(render.err.find(opened(used, why)), std::string::npos) << render.err;
  }
  // Without --debug-output the line is not shown.
  const Result quiet = RunCommand("about --gpu 0");
  EXPECT_EQ(quiet.err.find("Sorvanel platform"), std::string::npos) << quiet.err;
}

// A device that cannot run the effect (an OpenGL below 3.3, no usable
// driver) is refused before anything is read, with one line saying what it
// gives or that nothing opened, the variable that made it so and where to
// look further; `devices` says so of each device and exits 1.
TEST_F(Gpu, ADeviceThatCannotRunTheEffectIsRefusedWithWhatItLacks) {
  const json devices = Devices();
  ASSERT_FALSE(devices.empty());
  const int used = Used(devices);
  ASSERT_GE(used, 0);
  if (devices[used]["type"] != "software")
    GTEST_SKIP() << "renders use a GPU here: the variables below are Mesa's";
  const std::string device = "EGL device " + std::to_string(used) + " of " +
                             std::to_string(devices.size()) + " (software)";
  const std::string lookFurther = "; effect-host devices shows what each device gives\n";
  // Mesa unloads the driver it could not start: what it allocated there is
  // reported as leaked from an unknown module, out of reach of tests/lsan.supp.
  const std::string unloadedDriver = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 ";
  const struct {
    std::string variable, value;
    std::string line;         // the render's, after "effect-host: "
    std::string devicesLine;  // devices', likewise
    std::string before;
  } cases[] = {
      {"MESA_GL_VERSION_OVERRIDE", "2.1",
       device + ", " + devices[used]["renderer"].get<std::string>() +
           ", cannot run the effect: it gives OpenGL 2.1 ",
       "no EGL device can run the effect: " + device +
           ", the one renders use: it gives OpenGL 2.1 ",
       ""},
      {"GALLIUM_DRIVER", "bogus", "no EGL device or display could be opened: ",
       "no EGL device can run the effect: " + device +
           ", the one renders use: no OpenGL context could be made on it",
       unloadedDriver},
      {"__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent",
       "no EGL device or display could be opened: the EGL lists no devices, and neither the "
       "surfaceless platform nor the default display opened",
       "no EGL device or display could be opened: the EGL lists no devices", ""},
  };
  WriteFile(Path("out.exr"), "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const std::string before = c.before + c.variable + "=" + c.value + " ";
    const std::string named = "(the environment sets " + c.variable + "=\"" + c.value + "\")";
    for (const std::string options :
         {"-o out.exr", "-o out.exr --debug-output", "-o seq.####.exr --frames 1-2 --json"}) {
      SCOPED_TRACE(options);
      const Result r = RunCommand(std::string("render ") + kSmall + options, before);
      EXPECT_EQ(r.code, 1);
      ExpectOnlyTheSummary(options, r);
      // With --debug-output the platform's line comes first.
      const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      EXPECT_EQ(last.rfind("effect-host: " + c.line, 0), 0u) << r.err;
      EXPECT_NE(last.find(named), std::string::npos) << last;
      EXPECT_TRUE(last.ends_with(lookFurther)) << last;
      if (c.variable == "MESA_GL_VERSION_OVERRIDE") {
        EXPECT_NE(last.find(" where the effect needs a 3.3 core context " + named),
                  std::string::npos)
            << last;
      }
      if (options.find("--debug-output") == std::string::npos) {
        EXPECT_EQ(Lines(r.err), 1) << r.err;
      }
    }
    EXPECT_EQ(Bytes("out.exr"), "kept");
    EXPECT_EQ(Files(), (std::vector<std::string>{"out.exr"}));

    const Result listed = RunCommand("devices", before);
    EXPECT_EQ(listed.code, 1);
    EXPECT_EQ(listed.err.rfind("effect-host: " + c.devicesLine, 0), 0u) << listed.err;
    EXPECT_NE(listed.err.find(named), std::string::npos) << listed.err;
    EXPECT_EQ(Lines(listed.err), 1) << listed.err;
    const Result listedJson = RunCommand("devices --json", before);
    EXPECT_EQ(listedJson.code, 1);
    for (const auto& d : json::parse(listedJson.out)) {
      EXPECT_EQ(d["runsEffect"], false) << d;
      EXPECT_TRUE(d["missing"].is_string()) << d;
    }
  }
  const Result old = RunCommand("devices", "MESA_GL_VERSION_OVERRIDE=2.1 ");
  EXPECT_NE(old.out.find("cannot run the effect: it gives OpenGL 2.1 "), std::string::npos)
      << old.out;
}

// ---------------------------------------------------------------- made-up devices

// `devices` in this process over device lists made up through the platform's
// hook, as a farm node shows them to a task: the render nodes a queue's
// device cgroup closes, NVIDIA's CUDA numbers and CUDA_VISIBLE_DEVICES.
class MadeUpDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* visible = std::getenv(sp::kCudaVisibleVariable)) savedVisible_ = visible;
    ::unsetenv(sp::kCudaVisibleVariable);
    ::unsetenv(sp::kGpuVariable);
  }
  void TearDown() override {
    sp::FakeEglDevices(std::nullopt);
    if (savedVisible_) ::setenv(sp::kCudaVisibleVariable, savedVisible_->c_str(), 1);
    else ::unsetenv(sp::kCudaVisibleVariable);
  }

  // `devices ARGS` over `list`, with CUDA_VISIBLE_DEVICES set to `visible`.
  Result Devices(const std::vector<sp::EglDevice>& list, const std::optional<std::string>& visible,
                 const std::vector<std::string>& args = {}) {
    sp::FakeEglDevices(list);
    sp::NameEglDevice(-1, "");  // a --gpu of the last run
    if (visible) ::setenv(sp::kCudaVisibleVariable, visible->c_str(), 1);
    else ::unsetenv(sp::kCudaVisibleVariable);
    std::vector<std::string> command = {"devices"};
    command.insert(command.end(), args.begin(), args.end());
    auto options = sorvanel::cli::ParseCommandLine(command);
    EXPECT_TRUE(options) << options.reason();
    Result r;
    StreamCapture out(std::cout), err(std::cerr);
    r.code = sorvanel::cli::Devices(*options);
    r.out = out.Text();
    r.err = err.Text();
    return r;
  }

  static sp::EglDevice Device(bool software, const std::string& node, int cuda,
                              const std::string& renderer, const std::string& version) {
    sp::EglDevice d;
    d.software = software;
    d.renderNode = node;
    d.cudaDevice = cuda;
    d.support.renderer = renderer;
    d.support.version = version;
    d.support.core = d.support.floatTargets = version.rfind("4.6", 0) == 0;
    return d;
  }

  std::optional<std::string> savedVisible_;
};

TEST_F(MadeUpDevices, DevicesSaysWhichRuleChoseTheDevice) {
  const std::string core = "4.6.0 NVIDIA 535.104.05";
  const std::vector<sp::EglDevice> node = {
      Device(false, "/nonexistent/renderD128", -1, "AMD Radeon Pro W6800", core),
      Device(false, "/dev/null", -1, "AMD Radeon Pro W6800", core),
      Device(false, "", 0, "NVIDIA RTX A5000/PCIe/SSE2", core),
      Device(true, "", -1, "llvmpipe (LLVM 15.0.6, 256 bits)", core),
  };
  const struct {
    std::optional<std::string> visible;
    int used;
    std::string why;
  } cases[] = {
      {std::nullopt, 1,
       "the first hardware device (the render node of device 0 cannot be opened by this process)"},
      {"0", 2, "CUDA device 0, the first GPU CUDA_VISIBLE_DEVICES shows"},
      {"GPU-8e4f0c5a-3b0d-4a39-9e8a-2f9c5e1d7b60", 2,
       "CUDA device 0, the first GPU CUDA_VISIBLE_DEVICES shows"},
      {"", 1,
       "the first hardware device (CUDA_VISIBLE_DEVICES shows no GPU: the devices with a CUDA "
       "number are left out; the render node of device 0 cannot be opened by this process)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.visible.value_or("unset"));
    const Result text = Devices(node, c.visible);
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.err, "");
    ASSERT_EQ(Lines(text.out), 4) << text.out;
    std::istringstream lines(text.out);
    std::vector<std::string> line(4);
    for (auto& l : line) std::getline(lines, l);
    EXPECT_EQ(line[0],
              "  0  hardware  /nonexistent/renderD128 (cannot be opened: No such file or "
              "directory)  AMD Radeon Pro W6800  runs the effect (OpenGL " +
                  core + ")");
    EXPECT_EQ(line[2].substr(2, 38), "2  hardware  CUDA device 0  NVIDIA RTX") << line[2];
    EXPECT_EQ(line[c.used], "* " + line[c.used].substr(2, line[c.used].find("  [used") - 2) +
                                "  [used: " + c.why + "]");

    const Result j = Devices(node, c.visible, {"--json"});
    EXPECT_EQ(j.code, 0) << j.err;
    const json listed = json::parse(j.out);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[c.used]["used"], true);
    EXPECT_EQ(listed[c.used]["why"], c.why);
    EXPECT_EQ(listed[0]["renderNodeRefused"], "No such file or directory");
    EXPECT_TRUE(listed[1]["renderNodeRefused"].is_null());
    EXPECT_EQ(listed[2]["cudaDevice"], 0);
    EXPECT_TRUE(listed[3]["cudaDevice"].is_null());
  }

  // A CUDA number the EGL does not have: none is chosen, and the list shows
  // the user which to name.
  const Result none = Devices({node[0], node[1], Device(false, "", 1, "NVIDIA", core),
                               Device(false, "", 2, "NVIDIA", core)},
                              "0");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(Lines(none.out), 4);
  EXPECT_EQ(none.out.find("* "), std::string::npos) << none.out;
  EXPECT_EQ(none.err,
            "effect-host: no EGL device to render on: CUDA_VISIBLE_DEVICES gives CUDA device 0, "
            "and no EGL device has that number; name one with --gpu: there are 4, 0 to 3 "
            "(effect-host devices lists them)\n");
}

// `devices` exits 1 when the device renders would use cannot run the effect,
// naming the ones that can.
TEST_F(MadeUpDevices, DevicesExitsOneWhenTheDeviceUsedCannotRunTheEffect) {
  const std::string old = "3.1 Mesa 22.3.6";
  const sp::EglDevice oldGpu =
      Device(false, "/dev/null", -1, "Mesa Intel(R) HD Graphics 4000", old);
  const sp::EglDevice cpu =
      Device(true, "", -1, "llvmpipe (LLVM 15.0.6, 256 bits)", "4.6 (Core Profile) Mesa 23.1");
  sp::EglDevice noFloat = cpu;
  noFloat.support.floatTargets = false;
  const sp::EglDevice nothing = Device(false, "/dev/null", -1, "", "");
  const std::string needs = "it gives OpenGL " + old + " where the effect needs a 3.3 core context";
  const struct {
    std::vector<sp::EglDevice> list;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{oldGpu, cpu},
       {},
       1,
       "EGL device 0 of 2 (hardware), the one renders use, cannot run the effect: " + needs +
           "; device 1 can (--gpu names one)"},
      {{oldGpu, cpu}, {"--gpu", "1"}, 0, ""},
      {{oldGpu},
       {},
       1,
       "no EGL device can run the effect: EGL device 0 of 1 (hardware), the one renders use: " +
           needs},
      {{nothing, noFloat},
       {"--gpu", "1"},
       1,
       "no EGL device can run the effect: EGL device 1 of 2 (software), the one renders use: it "
       "renders to no 32-bit float target (GL_RGBA32F), which the effect draws into"},
      {{nothing, cpu, cpu},
       {},
       1,
       "EGL device 0 of 3 (hardware), the one renders use, cannot run the effect: no OpenGL "
       "context could be made on it; devices 1, 2 can (--gpu names one)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Result r = Devices(c.list, std::nullopt, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err.empty() ? "" : "effect-host: " + c.err + "\n");
    EXPECT_EQ(Lines(r.out), int(c.list.size())) << r.out;
  }
  const Result line = Devices({oldGpu, cpu}, std::nullopt);
  EXPECT_NE(line.out.find("* 0  hardware  /dev/null  Mesa Intel(R) HD Graphics 4000  cannot run "
                          "the effect: " +
                          needs + "  [used: the first hardware device]\n"),
            std::string::npos)
      << line.out;
}

}  // namespace
