// effect-host render --frames run as a program: a sequence gives what single
// renders of its frames give, a failed frame stops the run or is listed at
// the end, finished frames are left alone, a signal leaves no temporary
// file, and progress shows only on a terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli.h"
#include "cli_test_support.h"
#include "demo_frame.h"
#include "image_io.h"
#include "sequence.h"

namespace {

using json = nlohmann::json;
using sorvanel::host::World;
using namespace cli_test;

std::string Numbered(const std::string& stem, int frame, const std::string& extension) {
  char name[64];
  std::snprintf(name, sizeof name, "%s.%04d.%s", stem.c_str(), frame, extension.c_str());
  return name;
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

class Sequence : public Render {
 protected:
  // Frames 1..count of in.####.exr, 64 x 36, each with its own light: a
  // frame rendered from the wrong input shows.
  void WriteInputs(int count) {
    for (int f = 1; f <= count; ++f) {
      World w = sorvanel::host::MakeDemoFrame(64, 36);
      for (A_long y = 10; y < 14; ++y)
        for (A_long x = 0; x < 3; ++x) w.At<PF_PixelFloat>(5 * f + x, y) = {1, 40, 30, 20};
      ASSERT_EQ(
          sorvanel::host::WriteImage(Path(Numbered("in", f, "exr")).string(), w.def()).reason(),
          "");
    }
  }

  // An 8-bit mask, opaque left of column `edge`, clear right of it.
  void WriteMask(const std::string& name, A_long edge) {
    World mask(64, 36, PF_PixelFormat_ARGB32);
    for (A_long y = 0; y < 36; ++y)
      for (A_long x = 0; x < 64; ++x) {
        const A_u_char v = x < edge ? 255 : 0;
        mask.At<PF_Pixel>(x, y) = {v, v, v, v};
      }
    ASSERT_EQ(sorvanel::host::WriteImage(Path(name).string(), mask.def()).reason(), "");
  }

  std::set<int> OutputsPresent(int count, const std::string& extension = "exr") const {
    std::set<int> present;
    for (int f = 1; f <= count; ++f)
      if (fs::is_regular_file(Path(Numbered("out", f, extension)))) present.insert(f);
    return present;
  }
};

TEST_F(Sequence, TenFramesEqualTenSingleRenders) {
  WriteInputs(10);
  // A mask sequence too: each frame takes its own.
  for (int f = 1; f <= 10; ++f) WriteMask(Numbered("mask", f, "png"), 6 * f);
  const std::string look = " --set Radius=12 --set 'Mask/Mode=2' ";
  const Result run =
      Run("-i in.####.exr -o out.####.exr --mask mask.%04d.png --frames 1-10 --json" + look);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 11u) << run.out;
  for (int f = 1; f <= 10; ++f) {
    SCOPED_TRACE(f);
    const json& line = lines[size_t(f - 1)];
    EXPECT_EQ(line["type"], "frame");
    EXPECT_EQ(line["frame"], f);  // reported in order
    EXPECT_EQ(line["status"], "rendered");
    EXPECT_EQ(line["input"], Numbered("in", f, "exr"));
    EXPECT_EQ(line["output"], Numbered("out", f, "exr"));
    EXPECT_EQ(line["width"], 64);

    // The same frame alone, at the frame's time.
    const std::string single = Numbered("single", f, "exr");
    const Result alone =
        Run("-i " + Numbered("in", f, "exr") + " -o " + single + " --mask " +
            Numbered("mask", f, "png") + " --time " + std::to_string(f / 24.0) + look);
    ASSERT_EQ(alone.code, 0) << alone.err;
    // The files' headers carry the time they were written, so their pixels
    // are compared: bit for bit.
    EXPECT_EQ(Pixels(Numbered("out", f, "exr")), Pixels(single));
    if (f > 1) {
      EXPECT_NE(Pixels(Numbered("out", f, "exr")), Pixels(Numbered("out", f - 1, "exr")));
    }
  }
  EXPECT_EQ(lines[10]["type"], "summary");
  EXPECT_EQ(lines[10]["rendered"], 10);
  EXPECT_EQ(lines[10]["failed"], json::array());
  EXPECT_EQ(lines[10]["exitCode"], 0);
  EXPECT_EQ(HiddenFiles(), std::vector<std::string>{});
}

TEST_F(Sequence, TheSummaryLineAndTheDemoFrame) {
  const Result r = Run("--width 64 --height 36 -o out.%04d.tif --frames 3,1,5-4");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress: standard error is not a terminal
  EXPECT_EQ(Lines(r.out), 1) << r.out;
  EXPECT_EQ(r.out.rfind("rendered 4 frames (3,1,5,4) to out.%04d.tif on ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(": 64 x 36, 32-bit float, "), std::string::npos) << r.out;
  EXPECT_EQ(OutputsPresent(5, "tif"), (std::set<int>{1, 3, 4, 5}));
}

// A frame that cannot be read or written stops the run there, as rendering
// the frames one by one would; --keep-going renders the rest and lists it.
TEST_F(Sequence, AFailedMiddleFrame) {
  const struct {
    const char* what;
    void (*breakFrame3)(const fs::path& dir);
    const char* message;
  } cases[] = {
      {"missing input", [](const fs::path& dir) { fs::remove(dir / "in.0003.exr"); },
       "frame 3: cannot read 'in.0003.exr': no such file"},
      {"corrupt input",
       [](const fs::path& dir) { WriteFile(dir / "in.0003.exr", "not an image at all"); },
       "frame 3: cannot read 'in.0003.exr': "},
      {"failed write", [](const fs::path& dir) { fs::create_directory(dir / "out.0003.exr"); },
       "frame 3: cannot write 'out.0003.exr': it is a folder"},
  };
  for (const auto& c : cases)
    for (const bool keepGoing : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (keepGoing ? " --keep-going" : ""));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      WriteInputs(5);
      c.breakFrame3(dir_);
      const Result r = Run("-i in.####.exr -o out.####.exr --frames 1-5" +
                           std::string(keepGoing ? " --keep-going" : ""));
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err.rfind("effect-host: " + std::string(c.message), 0), 0u) << r.err;
      EXPECT_EQ(HiddenFiles(), std::vector<std::string>{});
      if (keepGoing) {
        EXPECT_EQ(OutputsPresent(5), (std::set<int>{1, 2, 4, 5}));
        ASSERT_EQ(Lines(r.err), 2) << r.err;
        EXPECT_NE(r.err.find("\neffect-host: 1 of 5 frames failed: 3\n"), std::string::npos)
            << r.err;
      } else {
        EXPECT_EQ(OutputsPresent(5), (std::set<int>{1, 2}));
        EXPECT_EQ(Lines(r.err), 1) << r.err;
      }
      EXPECT_NE(r.out.find("1 failed: 3"), std::string::npos) << r.out;
    }
}

// A format's limits are asked of each size the inputs come in, once it is
// known from the frame's file and before that frame renders: a 16 x 16
// frame fails for JPEG 2000 (at least 32 pixels each way) with the check's
// line; the frames that fit are rendered around it.
TEST_F(Sequence, AFrameBeyondTheFormatsLimitsFailsBeforeItRenders) {
  WriteInputs(3);
  World tiny(16, 16, PF_PixelFormat_ARGB128);
  ASSERT_EQ(sorvanel::host::WriteImage(Path("in.0002.exr").string(), tiny.def()).reason(), "");
  const Result r = Run("-i in.####.exr -o out.####.jp2 --frames 1-3 --keep-going --json");
  EXPECT_EQ(r.code, 1);
  const std::vector<json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0]["status"], "rendered");
  EXPECT_EQ(lines[1]["status"], "failed");
  EXPECT_EQ(lines[1]["error"].get<std::string>().rfind(
                "cannot write 'out.0002.jp2': OpenImageIO cannot write a 16 x 16 image in this "
                "format (Number of resolutions is too high",
                0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2]["status"], "rendered");
  EXPECT_EQ(lines[3]["failed"], json::array({2}));
  EXPECT_EQ(OutputsPresent(3, "jp2"), (std::set<int>{1, 3}));
  EXPECT_EQ(HiddenFiles(), std::vector<std::string>{});
}

// The order of a frame's life, in the command's own code: frame n is written
// while frame n + 1 renders, so its report follows that render; a frame that
// has nothing to write (skipped, or failed before its render) is reported once
// the write before it is settled; a failure without --keep-going ends the run
// with the frame after it rendered but neither written nor reported.
TEST_F(Sequence, AFramesWriteOverlapsTheNextRenderAndReportsKeepTheListsOrder) {
  const struct {
    const char* what;
    void (*setUpFrame2)(const fs::path& dir);
    const char* option;
    int code;
    const char* events;  // r: rendered; then reported d: done, s: skipped, f: failed
  } cases[] = {
      {"all rendered", [](const fs::path&) {}, "", 0, "r1 r2 d1 r3 d2 r4 d3 d4"},
      {"skipped", [](const fs::path& dir) { WriteFile(dir / "out.0002.exr", "done"); },
       "--skip-existing", 0, "r1 d1 s2 r3 r4 d3 d4"},
      {"missing input", [](const fs::path& dir) { fs::remove(dir / "in.0002.exr"); },
       "--keep-going", 1, "r1 d1 f2 r3 r4 d3 d4"},
      {"missing input", [](const fs::path& dir) { fs::remove(dir / "in.0002.exr"); }, "", 1,
       "r1 d1 f2"},
      {"failed write", [](const fs::path& dir) { fs::create_directory(dir / "out.0002.exr"); },
       "--keep-going", 1, "r1 r2 d1 r3 f2 r4 d3 d4"},
      {"failed write", [](const fs::path& dir) { fs::create_directory(dir / "out.0002.exr"); }, "",
       1, "r1 r2 d1 r3 f2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.option);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteInputs(4);
    c.setUpFrame2(dir_);
    std::vector<std::string> args = {"render",
                                     "--plugin",
                                     SORVANEL_PLUGIN_PATH,
                                     "-i",
                                     Path("in.####.exr").string(),
                                     "-o",
                                     Path("out.####.exr").string(),
                                     "--frames",
                                     "1-4"};
    if (*c.option) args.push_back(c.option);
    const auto parsed = sorvanel::cli::ParseCommandLine(args);
    ASSERT_TRUE(parsed.ok()) << parsed.reason();
    std::string events;
    sorvanel::cli::RenderHooks hooks;
    hooks.afterRender = [&events](int frame) { events += " r" + std::to_string(frame); };
    hooks.frameDone = [&events](const sorvanel::cli::FrameReport& r) {
      static const char kStatus[] = {'d', 's', 'f'};
      events += std::string(" ") + kStatus[int(r.status)] + std::to_string(r.frame);
    };
    EXPECT_EQ(sorvanel::cli::RenderCommand(*parsed, hooks), c.code);
    EXPECT_EQ(events, std::string(" ") + c.events);
  }
}

// A re-queued chunk: frames already written are kept, their inputs not even read.
TEST_F(Sequence, SkipExistingLeavesFinishedFrames) {
  WriteInputs(5);
  fs::remove(Path("in.0002.exr"));
  WriteFile(Path("out.0002.exr"), "frame 2 from the first try");
  WriteFile(Path("out.0004.exr"), "frame 4 from the first try");
  const Result r = Run("-i in.####.exr -o out.####.exr --frames 1-5 --skip-existing --json");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Bytes("out.0002.exr"), "frame 2 from the first try");
  EXPECT_EQ(Bytes("out.0004.exr"), "frame 4 from the first try");
  const std::vector<json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  const char* const expected[] = {"rendered", "skipped", "rendered", "skipped", "rendered"};
  for (int f = 1; f <= 5; ++f) EXPECT_EQ(lines[size_t(f - 1)]["status"], expected[f - 1]) << f;
  EXPECT_EQ(OutputsPresent(5), (std::set<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(lines[5]["rendered"], 3);
  EXPECT_EQ(lines[5]["skipped"], 2);

  // Without the switch every frame is rendered again.
  const Result again = Run("-i in.####.exr -o out.####.exr --frames 1-5 --keep-going");
  EXPECT_EQ(again.code, 1);  // frame 2's input is gone
  EXPECT_EQ(Bytes("out.0002.exr"), "frame 2 from the first try");
  EXPECT_NE(Bytes("out.0004.exr"), "frame 4 from the first try");
}

// The plug-in is set up while the first frame is read, but what fails in
// that set-up counts only once the host is needed: the input's error comes
// first. A run whose frames are all finished still needs it, for its values.
TEST_F(Sequence, APluginThatCannotLoadFailsOnceTheHostIsNeeded) {
  WriteInputs(2);
  WriteFile(Path("out.0001.exr"), "frame 1 from the first try");
  WriteFile(Path("out.0002.exr"), "frame 2 from the first try");
  const struct {
    const char* args;
    int code;
    const char* error;  // the start of standard error
  } cases[] = {
      {"-i missing.exr -o single.exr", 1, "effect-host: cannot read 'missing.exr': no such file"},
      {"-i in.####.exr -o out.####.exr --frames 1-2 --skip-existing", 1,
       "effect-host: nothing-here.aex: cannot open the file"},
      {"-i in.####.exr -o new.####.exr --frames 1-2", 1,
       "effect-host: nothing-here.aex: cannot open the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Run(std::string(c.args) + " --plugin nothing-here.aex");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
  }
  EXPECT_EQ(Bytes("out.0001.exr"), "frame 1 from the first try");
}

// An error of the whole run, found when the first frame needs the host:
// the JSON lines still end in a summary, after the frames settled before it.
TEST_F(Sequence, AnErrorOfTheRunStillEndsTheJsonLinesWithASummary) {
  WriteInputs(3);
  WriteFile(Path("out.0001.exr"), "frame 1 from the first try");
  const struct {
    const char* args;
    int code;
    const char* error;
  } cases[] = {
      {"--set Nope=1", 2, "--set unknown parameter \"Nope\""},
      {"--plugin nothing-here.aex", 1, "nothing-here.aex: cannot open the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Run("-i in.####.exr -o out.####.exr --frames 1-3 --skip-existing --json " +
                         std::string(c.args));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err.rfind("effect-host: " + std::string(c.error), 0), 0u) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["status"], "skipped");
    EXPECT_EQ(lines[1]["type"], "summary");
    EXPECT_EQ(lines[1]["stoppedBy"], "error");
    EXPECT_EQ(lines[1]["exitCode"], c.code);
    EXPECT_EQ(lines[1]["notRendered"], 2);
    EXPECT_EQ(lines[1]["error"].get<std::string>().rfind(c.error, 0), 0u) << lines[1];
  }
}

// Whatever stage refuses the run before its frames (the command line, the
// device, the outputs, the driver's limits), the JSON lines are its summary,
// which names the error the one line on standard error gives.
TEST_F(Sequence, ARunRefusedBeforeItsFramesStillEndsInASummary) {
  const struct {
    const char* before;  // the environment
    const char* args;
    int code;
  } cases[] = {
      {"", "-o out.####.exr --frames 1-3 --width 64", 2},   // checked across options
      {"", "-o out.####.exr --frames 1-3x --width 64", 2},  // a list that does not parse
      {"", "-o out.####.exr --frames 1-3 --gpu 99", 2},
      {"SORVANEL_GPU=99 ", "-o out.####.exr --frames 1-3", 1},
      {"", "-o no-such-folder/out.####.exr --frames 1-3", 1},
      {"", "-o out.####.exr --frames 1-3 --width 65535 --height 65535", 1},  // the driver
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + c.args);
    const Result r = RunCommand("render --json " + std::string(c.args), c.before);
    EXPECT_EQ(r.code, c.code);
    ASSERT_EQ(Lines(r.err), 1) << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["type"], "summary");
    EXPECT_EQ(lines[0]["stoppedBy"], "error");
    EXPECT_EQ(lines[0]["exitCode"], c.code);
    EXPECT_EQ(lines[0]["rendered"], 0);
    const std::string error = lines[0]["error"];
    EXPECT_EQ(r.err.rfind("effect-host: " + error, 0), 0u) << r.err << lines[0];
    for (const std::string& name : Files()) EXPECT_NE(name.rfind("out.", 0), 0u) << name;
  }
}

// A re-run of a finished chunk renders nothing, yet a bad value, project or
// plug-in on its command line is refused with the line and exit code a
// render gives, without reading an input: theirs are gone here.
TEST_F(Sequence, EveryFrameSkippedStillChecksTheCommandsValues) {
  WriteInputs(3);
  for (int f = 1; f <= 3; ++f) WriteFile(Path(Numbered("out", f, "exr")), "from the first try");
  WriteFile(Path("corrupt.json"), "{\"matchName\": \"KSVL\", \"values\": [1, 2");
  ASSERT_EQ(Run("--set Radius=12 --save-project good.json").code, 0);
  const struct {
    const char* args;
    int code;
  } cases[] = {
      {"--set Nope=1", 2},
      {"--set Radius=99999", 2},
      {"--project missing.json", 1},
      {"--project corrupt.json", 1},
      {"--project good.json --set Radius=-1", 2},
      {"--plugin nothing-here.aex", 1},
      {"--project good.json --set Radius=40", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result rendering =
        Run("-i in.####.exr -o new.####.exr --frames 1-3 " + std::string(c.args));
    EXPECT_EQ(rendering.code, c.code) << rendering.err;
    const std::string skip = "-i gone.####.exr -o out.####.exr --frames 1-3 --skip-existing ";
    const Result skipped = Run(skip + c.args);
    EXPECT_EQ(skipped.code, c.code);
    EXPECT_EQ(skipped.err, rendering.err);
    EXPECT_EQ(Lines(skipped.err), c.code ? 1 : 0) << skipped.err;
    // The error line ends the run in place of the summary line.
    EXPECT_EQ(skipped.out.find("3 skipped") != std::string::npos, c.code == 0) << skipped.out;

    const Result asJson = Run(skip + c.args + " --json");
    EXPECT_EQ(asJson.code, c.code);
    const std::vector<json> lines = JsonLines(asJson.out);
    ASSERT_EQ(lines.size(), 4u) << asJson.out;
    EXPECT_EQ(lines[2]["status"], "skipped");
    EXPECT_EQ(lines[3]["type"], "summary");
    EXPECT_EQ(lines[3]["exitCode"], c.code);
    EXPECT_EQ(lines[3]["stoppedBy"], c.code ? json("error") : json());
    if (c.code) {
      EXPECT_EQ("effect-host: " + lines[3]["error"].get<std::string>() + "\n", rendering.err);
    }
  }
  for (int f = 1; f <= 3; ++f) EXPECT_EQ(Bytes(Numbered("out", f, "exr")), "from the first try");

  // A run that goes through its list with every frame failed checks them too.
  const Result failed =
      Run("-i gone.####.exr -o fresh.####.exr --frames 1-2 --keep-going --set Nope=1");
  EXPECT_EQ(failed.code, 2);
  EXPECT_NE(failed.err.find("\neffect-host: --set unknown parameter \"Nope\""), std::string::npos)
      << failed.err;
}

// SIGINT, SIGTERM and SIGHUP while a frame is being written: that write completes
// (its temporary file renamed into place), the frame being rendered is
// dropped, and the exit code says which signal it was.
TEST_F(Sequence, ASignalMidRunLeavesNoTemporaryFile) {
  const struct {
    int signal;
    int code;
    const char* name;
  } signals[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}, {SIGHUP, 129, "SIGHUP"}};
  for (const auto& s : signals)
    for (const bool sequence : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + (sequence ? " in a sequence" : " in a single frame"));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      // Big enough for the write (a 16-bit PNG) to take a while on this renderer.
      std::vector<std::string> args = {"--width", "640", "--height", "360"};
      if (sequence) args.insert(args.end(), {"-o", "out.####.png", "--frames", "1-8"});
      else args.insert(args.end(), {"-o", "out.0001.png"});
      const Started run = Start(args);
      bool signalled = false;
      for (int status = 0; ::waitpid(run.pid, &status, WNOHANG) == 0;) {
        if (!WritesInProgress().empty()) {
          ::kill(run.pid, s.signal);
          signalled = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      ASSERT_TRUE(signalled) << "the run ended before a write was seen";
      const Result r = Wait(run);
      EXPECT_EQ(r.code, s.code) << r.err;
      EXPECT_EQ(HiddenFiles(), std::vector<std::string>{});
      EXPECT_NE(r.err.find(std::string("effect-host: stopped by ") + s.name), std::string::npos)
          << r.err;
      // What is there is whole, and a run of frames from the first.
      const std::set<int> present = OutputsPresent(8, "png");
      ASSERT_FALSE(present.empty());
      EXPECT_EQ(*present.rbegin(), int(present.size()));
      if (sequence) {
        EXPECT_LT(present.size(), 8u);
      }
      for (int f : present) {
        sorvanel::host::ImageFileInfo info;
        const World w = Read(Numbered("out", f, "png"), &info);
        EXPECT_EQ(w.width(), 640) << f;
      }
    }
}

// A second Ctrl-C does not wait for the write in progress: the run ends at
// once, its temporary file gone, the frames renamed into place before it whole.
// Whether `pid` has taken `signal` sent to it (no longer pending), within 10 s.
bool SignalTaken(pid_t pid, int signal) {
  const unsigned long long bit = 1ull << (signal - 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    unsigned long long pending = 0;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:"))
        pending |= std::stoull(line.substr(7), nullptr, 16);
    if (!(pending & bit)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

TEST_F(Sequence, ASecondSignalStopsAtOnce) {
  // A 1080p 16-bit PNG takes a while to encode.
  const Started run =
      Start({"--width", "1920", "--height", "1080", "-o", "out.####.png", "--frames", "1-4"});
  bool signalled = false;
  for (int status = 0; ::waitpid(run.pid, &status, WNOHANG) == 0;) {
    if (!WritesInProgress().empty()) {
      ::kill(run.pid, SIGINT);
      // Two signals of one kind still pending arrive as one: on a busy machine
      // the child may not run for a while, so wait until it has taken the first.
      ASSERT_TRUE(SignalTaken(run.pid, SIGINT));
      ::kill(run.pid, SIGINT);
      signalled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_TRUE(signalled) << "the run ended before a write was seen";
  const Result r = Wait(run);
  EXPECT_EQ(r.code, 130);
  EXPECT_NE(r.err.find("effect-host: stopped at once by a second signal"), std::string::npos)
      << r.err;
  EXPECT_EQ(HiddenFiles(), std::vector<std::string>{});
  const std::set<int> present = OutputsPresent(4, "png");
  EXPECT_EQ(present.empty() ? 0 : *present.rbegin(), int(present.size()));
  for (int f : present) {
    sorvanel::host::ImageFileInfo info;
    EXPECT_EQ(Read(Numbered("out", f, "png"), &info).width(), 1920) << f;
  }
}

// Signals that come once the summary is out (the process still takes tens of
// milliseconds to end): the exit code is the one the summary gives, and no
// line claims a frame was dropped. With and without a signal during the run.
TEST_F(Sequence, ASignalAfterTheSummaryKeepsItsExitCode) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (const int during : {SIGHUP, 0}) {
    SCOPED_TRACE(during ? "SIGHUP during the run" : "no signal during the run");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const Started run = Start(
        {"--width", "320", "--height", "180", "-o", "out.####.png", "--frames", "1-6", "--json"});
    bool sentDuring = false, sentAfter = false;
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      const std::string out = ReadFile(run.out);
      if (during && !sentDuring && out.find("\"type\":\"frame\"") != std::string::npos) {
        ::kill(run.pid, during);
        sentDuring = true;
      }
      if (!sentAfter && out.find("\"type\":\"summary\"") != std::string::npos &&
          out.back() == '\n') {
        ::kill(run.pid, SIGINT);
        ::kill(run.pid, SIGTERM);
        sentAfter = true;
      }
      ended = ::waitpid(run.pid, &status, WNOHANG) == run.pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ended) {
      ::kill(run.pid, SIGKILL);
      ::waitpid(run.pid, &status, 0);
      FAIL() << "the run did not end in time";
    }
    const Result r = Finished(status, run.out, run.err);
    ASSERT_TRUE(sentAfter) << r.out << r.err;
    EXPECT_EQ(sentDuring, during != 0);
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "summary");
    EXPECT_EQ(lines.back()["exitCode"], during ? 129 : 0) << r.out;
    EXPECT_EQ(r.code, lines.back()["exitCode"]) << r.err;
    EXPECT_EQ(r.err.find("stopped at once"), std::string::npos) << r.err;
    EXPECT_EQ(HiddenFiles(), std::vector<std::string>{});
  }
}

// Progress is for a person at a terminal: a line rewritten per frame there,
// nothing on standard error otherwise.
TEST_F(Sequence, ProgressOnlyOnATerminal) {
  WriteInputs(3);
  const Result plain = Run("-i in.####.exr -o out.####.exr --frames 1-3");
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const Started run =
      StartCommand({"render", "-i", "in.####.exr", "-o", "out.####.exr", "--frames", "1-3"},
                   RLIM_INFINITY, slave);
  ::close(slave);
  std::string terminal;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
    terminal.append(buffer, size_t(n));
  ::close(master);
  const Result r = Wait(run);
  ASSERT_NE(r.code, -1) << terminal;
  EXPECT_EQ(r.code, 0) << terminal;
  EXPECT_NE(terminal.find("frame 3 (3 of 3), "), std::string::npos) << terminal;
  EXPECT_NE(terminal.find(" ms per frame"), std::string::npos) << terminal;
  EXPECT_EQ(Lines(r.out), 1);  // the summary stays on standard output
}

TEST_F(Sequence, BadPatternsAndListsAreRefusedWithOneLine) {
  const struct {
    const char* args;
    const char* message;  // what follows "effect-host: "
  } cases[] = {
      {"-o out.#.exr --frames 1-3", "-o out.#.exr: a lone # is four digits to oiiotool"},
      {"-o out.#@@.exr --frames 1-3", "-o out.#@@.exr: the frame field #@@ mixes # and @"},
      {"-o out.%4d.exr --frames 1-3", "-o out.%4d.exr: %4d pads with spaces: write %04d"},
      {"-o out.####.%04d.exr --frames 1-3", "-o out.####.%04d.exr: has more than one frame"},
      {"-o out.exr --frames 1-3", "-o out.exr has no frame number field"},
      {"-i in.#.exr -o out.####.exr --frames 1-3", "-i in.#.exr: a lone #"},
      {"-o out.####.exr --mask m.%3d.png --frames 1-3", "--mask m.%3d.png: %3d pads with spaces"},
      {"-o out.####.exr --frames 1-3,2", "--frames: frame 2 is listed twice"},
      {"-o out.####.exr --frames 1-5x0", "--frames: \"1-5x0\": the step must be 1 or more"},
      {"-o out.####.exr --frames 1..5", "--frames: \"1..5\" is not a frame, A-B"},
      {"-o out.####.exr --frames 1,,3", "--frames: \"1,,3\" has an empty item"},
      {"-o out.####.exr --frames 1-2y1", "--frames: \"1-2y1\" gives no frames"},
      {"-o out.####.exr --frames 0-1000000", "--frames: more than 1000000 frames"},
      {"-o out.####.exr --frames 99999999999", "--frames: \"99999999999\" is not a frame"},
      {"-o out.####.exr --frames 1 --fps 0", "--fps expects frames per second"},
      {"-o out.####.exr --frames 1 --fps 24/0", "--fps expects frames per second"},
      {"-o out.####.exr --frames 2000000000 --fps 30000/1001", "frame 2000000000 at 30000/1001"},
      {"-o out.####.exr --frames 1-3 --time 2", "--time sets one frame's time"},
      {"--save-project p.json --frames 1-3", "--frames needs -o with a frame number field"},
      {"-o out.exr --keep-going", "--keep-going goes with --frames"},
      {"-o out.exr --skip-existing", "--skip-existing goes with --frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("effect-host: " + std::string(c.message), 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nothing was written for any of them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

// Without --frames a name is the file's own: #, @ and % are plain characters.
TEST_F(Sequence, WithoutFramesNamesAreLiteral) {
  const Result r = Run("--width 64 --height 36 -o 'logo@2x #1 100%.png'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(Path("logo@2x #1 100%.png")));
  const Result back = Run("-i 'logo@2x #1 100%.png' -o 'out #.png'");
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_TRUE(fs::is_regular_file(Path("out #.png")));
}

// The plug-in reports its render context through the debugger channel as
// frame 1 starts, within 0.1 s, while frame 2, a 4K 16-bit TIFF, is being
// read (about a second here); the report made at set-up goes through its
// standard output. Both show, line by line.
TEST_F(Sequence, DebugOutputKeepsEveryLineWhileTheNextFrameIsRead) {
  // Gradients with a grain that deflate does not take away.
  World frame(3840, 2160, PF_PixelFormat_ARGB64);
  for (A_long y = 0; y < 2160; ++y)
    for (A_long x = 0; x < 3840; ++x) {
      const auto grain = A_u_short((unsigned(x) * 2654435761u ^ unsigned(y) * 40503u) >> 22);
      frame.At<PF_Pixel16>(x, y) = {32768, A_u_short((x * 8) ^ grain), A_u_short((y * 15) ^ grain),
                                    A_u_short((x + y) * 4)};
    }
  ASSERT_EQ(sorvanel::host::WriteImage(Path("in.0001.tif").string(), frame.def()).reason(), "");
  fs::copy_file(Path("in.0001.tif"), Path("in.0002.tif"));

  const Result r =
      Run("-i in.####.tif -o out.####.tif --frames 1-2 --downsample 1/8 --debug-output");
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* line :
       {"OpenGL Version:  ", "OpenGL Vendor:   ", "OpenGL Renderer: ", "OpenGL Revision: "}) {
    size_t count = 0;
    for (size_t at = r.err.find(line); at != std::string::npos; at = r.err.find(line, at + 1))
      ++count;
    EXPECT_EQ(count, 2u) << line << "in:\n" << r.err;
  }
}

// Each frame of a sequence is given its own time, frame / fps: the test effect
// tells what its smart pre-render and render were given.
TEST_F(Sequence, EachFrameIsGivenItsTimeAtTheFrameRate) {
  const struct {
    const char* fps;  // the option, empty for the default
    long long n, d;   // frames per second: n / d
  } cases[] = {{"", 24, 1}, {"--fps 30000/1001", 30000, 1001}, {"--fps 25", 25, 1}};
  const std::vector<long long> frames = {3, 1, 7};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    const Result r =
        Run(std::string("--plugin '") + TIME_PROBE_PATH +
            "' --width 16 --height 8 -o out.####.tif --frames 3,1,7 --debug-output " + c.fps);
    ASSERT_EQ(r.code, 0) << r.err;
    struct Told {
      std::string command;
      long long time = 0, step = 0, scale = 0;
    };
    std::vector<Told> told;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      Told t;
      std::string time, step, scale;
      if (words >> t.command >> time >> t.time >> step >> t.step >> scale >> t.scale &&
          time == "time" && step == "step" && scale == "scale")
        told.push_back(t);
    }
    ASSERT_EQ(told.size(), 2 * frames.size()) << r.err;
    for (size_t k = 0; k < told.size(); ++k) {
      const long long frame = frames[k / 2];
      const Told& t = told[k];
      SCOPED_TRACE("frame " + std::to_string(frame) + ", " + t.command);
      EXPECT_EQ(t.command, k % 2 ? "render" : "pre-render");
      ASSERT_GT(t.scale, 0);
      // time / scale seconds is frame * d / n; a frame lasts d / n seconds.
      EXPECT_EQ(t.time * c.n, frame * c.d * t.scale);
      EXPECT_EQ(t.step * c.n, c.d * t.scale);
    }
  }
}

// A name without a frame field is a still: every frame takes that one file
// and renders as the file does alone.
TEST_F(Sequence, AStillInputOrMaskServesEveryFrame) {
  WriteInputs(3);
  fs::copy_file(Path("in.0002.exr"), Path("still.exr"));
  for (int f = 1; f <= 3; ++f) WriteMask(Numbered("mask", f, "png"), 10 * f);
  WriteMask("still-mask.png", 25);
  const std::string look = " --set Radius=12 --set 'Mask/Mode=2' ";
  const struct {
    const char* files;  // the sequence's -i and --mask
    std::string (*single)(int frame);
  } cases[] = {
      {"-i still.exr --mask still-mask.png",
       [](int) { return std::string("-i still.exr --mask still-mask.png"); }},
      {"-i in.####.exr --mask still-mask.png",
       [](int f) { return "-i " + Numbered("in", f, "exr") + " --mask still-mask.png"; }},
      {"-i still.exr --mask mask.####.png",
       [](int f) { return "-i still.exr --mask " + Numbered("mask", f, "png"); }},
  };
  std::map<std::string, std::string> singles;  // the pixels of a render alone, by its files
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    for (int f = 1; f <= 3; ++f) fs::remove(Path(Numbered("out", f, "exr")));
    const Result run = Run(std::string(c.files) + " -o out.####.exr --frames 1-3" + look);
    ASSERT_EQ(run.code, 0) << run.err;
    for (int f = 1; f <= 3; ++f) {
      SCOPED_TRACE(f);
      const std::string files = c.single(f);
      if (!singles.count(files)) {
        const Result alone = Run(files + " -o single.exr" + look);
        ASSERT_EQ(alone.code, 0) << alone.err;
        singles[files] = Pixels("single.exr");
      }
      EXPECT_TRUE(Pixels(Numbered("out", f, "exr")) == singles[files]);
    }
  }
  // The frames' own files make different pictures, so a frame given the wrong one shows.
  EXPECT_TRUE(singles["-i still.exr --mask mask.0001.png"] !=
              singles["-i still.exr --mask mask.0003.png"]);
  EXPECT_TRUE(singles["-i in.0001.exr --mask still-mask.png"] !=
              singles["-i in.0003.exr --mask still-mask.png"]);
}

// A still input or mask is read once for the run: replaced on disk once the
// first frame is rendered, it changes no later frame.
TEST_F(Sequence, AStillIsReadOnce) {
  WriteInputs(2);
  WriteMask("mask.0001.png", 20);
  WriteMask("mask.0002.png", 40);
  const struct {
    const char* still;
    const char* later;  // what replaces it after the first frame
  } cases[] = {{"still.exr", "in.0002.exr"}, {"still-mask.png", "mask.0002.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.still);
    // Both stills start as the first frame's files.
    fs::copy_file(Path("in.0001.exr"), Path("still.exr"), fs::copy_options::overwrite_existing);
    fs::copy_file(Path("mask.0001.png"), Path("still-mask.png"),
                  fs::copy_options::overwrite_existing);
    const auto parsed = sorvanel::cli::ParseCommandLine(
        {"render", "--plugin", SORVANEL_PLUGIN_PATH, "-i", Path("still.exr").string(), "--mask",
         Path("still-mask.png").string(), "-o", Path("out.####.exr").string(), "--frames", "1-4",
         "--set", "Radius=12", "--set", "Mask/Mode=2"});
    ASSERT_TRUE(parsed.ok()) << parsed.reason();
    sorvanel::cli::RenderHooks hooks;
    hooks.afterRender = [&](int frame) {
      if (frame != 1) return;
      // Whole or not at all: a read in progress sees the old file or the new.
      fs::copy_file(Path(c.later), Path("replacing"), fs::copy_options::overwrite_existing);
      fs::rename(Path("replacing"), Path(c.still));
    };
    ASSERT_EQ(sorvanel::cli::RenderCommand(*parsed, hooks), 0);
    const std::string first = Pixels("out.0001.exr");
    for (int f = 2; f <= 4; ++f) EXPECT_TRUE(Pixels(Numbered("out", f, "exr")) == first) << f;

    // Read again, the replacement would have shown.
    const Result again =
        Run("-i still.exr --mask still-mask.png -o again.exr --set Radius=12 --set 'Mask/Mode=2'");
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(Pixels("again.exr") != first);
  }
}

}  // namespace
