// A sequence through the command's own code, in this process with the real
// plug-in: after the first frame, frames of the same size make no window or
// context and build no program or target; each frame's OpenGL objects are
// only the upload's, deleted within the frame. A render makes no context of
// the host's.

#include <glbinding/AbstractFunction.h>
#include <glbinding/Binding.h>
#include <glbinding/FunctionCall.h>
#include <glbinding/callbacks.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "cli.h"
#include "sequence.h"
#include "test_folder.h"
#include "win32_gl_testing.h"

namespace {

namespace fs = std::filesystem;
namespace sp = sorvanel_platform;

bool CreatesOrDeletes(const std::string& name) {
  return name.rfind("glGen", 0) == 0 || name.rfind("glCreate", 0) == 0 ||
         name.rfind("glDelete", 0) == 0 || name == "glCompileShader" || name == "glLinkProgram" ||
         name == "glFenceSync";
}

// The object calls made in every context, between two frames' ends.
std::map<std::string, int>* recording = nullptr;

void RecordEveryContext() {
  static bool added = false;
  if (added) return;
  added = true;
  // glbinding keeps its callback mask per context: set it for each context
  // as it becomes current, the plug-in's render context included.
  glbinding::Binding::addContextSwitchCallback(
      [](glbinding::ContextHandle) { glbinding::setCallbackMask(glbinding::CallbackMask::After); });
  glbinding::setAfterCallback([](const glbinding::FunctionCall& call) {
    const std::string name = call.function->name();
    if (recording && CreatesOrDeletes(name)) ++(*recording)[name];
  });
}

class SequenceGpu : public test_support::TestFolder {
 protected:
  void SetUp() override {
    if (!fs::exists(SORVANEL_PLUGIN_PATH)) GTEST_SKIP() << "no " << SORVANEL_PLUGIN_PATH;
    TestFolder::SetUp();
  }
};

bool SameCounts(const sp::LiveCounts& a, const sp::LiveCounts& b) {
  return a.classes == b.classes && a.windows == b.windows && a.deviceContexts == b.deviceContexts &&
         a.contexts == b.contexts;
}

TEST_F(SequenceGpu, FramesAfterTheFirstMakeNoNewObjects) {
  auto parsed = sorvanel::cli::ParseCommandLine(
      {"render", "--plugin", SORVANEL_PLUGIN_PATH, "--width", "64", "--height", "36", "-o",
       (dir_ / "out.####.exr").string(), "--frames", "1-5"});
  ASSERT_TRUE(parsed.ok()) << parsed.reason();
  const auto& options = *parsed;

  RecordEveryContext();
  std::map<std::string, int> calls;
  std::vector<std::map<std::string, int>> perFrame;
  std::vector<sp::LiveCounts> live;
  std::vector<std::vector<std::string>> events;  // the platform's, during each frame
  sp::ClearEventLog();
  sorvanel::cli::RenderHooks hooks;
  hooks.afterRender = [&](int) {
    perFrame.push_back(calls);
    calls.clear();
    live.push_back(sp::GetLiveCounts());
    events.push_back(sp::EventLog());
    sp::ClearEventLog();
  };
  recording = &calls;
  const int code = sorvanel::cli::RenderCommand(options, hooks);
  recording = nullptr;
  ASSERT_EQ(code, 0);
  ASSERT_EQ(perFrame.size(), 5u);

  // The first frame started the render context and built everything.
  EXPECT_FALSE(events[0].empty());
  EXPECT_GT(perFrame[0]["glCreateProgram"], 0);
  EXPECT_GT(perFrame[0]["glGenFramebuffers"], 0);
  for (size_t k = 1; k < perFrame.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k + 1));
    std::map<std::string, int>& f = perFrame[k];
    EXPECT_TRUE(SameCounts(live[k], live[0]));
    EXPECT_EQ(events[k], std::vector<std::string>{});  // no context made, shared or deleted
    for (const char* none :
         {"glCreateProgram", "glCreateShader", "glCompileShader", "glLinkProgram",
          "glGenFramebuffers", "glGenVertexArrays", "glGenRenderbuffers", "glDeleteProgram",
          "glDeleteFramebuffers", "glDeleteVertexArrays"})
      EXPECT_EQ(f[none], 0) << none;
    // The upload's texture and staging buffer live for one frame.
    EXPECT_EQ(f["glGenTextures"], f["glDeleteTextures"]);
    EXPECT_EQ(f["glGenBuffers"], f["glDeleteBuffers"]);
    EXPECT_EQ(f, perFrame[1]);
  }
}

// A render needs no OpenGL context of the host's: the only window classes the
// run registers and drops are the effect's and the driver-limit query's.
TEST_F(SequenceGpu, ARenderMakesNoContextOfTheHosts) {
  auto parsed =
      sorvanel::cli::ParseCommandLine({"render", "--plugin", SORVANEL_PLUGIN_PATH, "--width", "64",
                                       "--height", "36", "-o", (dir_ / "out.exr").string()});
  ASSERT_TRUE(parsed.ok()) << parsed.reason();
  sp::ClearEventLog();
  ASSERT_EQ(sorvanel::cli::RenderCommand(*parsed), 0);
  const std::vector<std::string> events = sp::EventLog();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
    return e.rfind("UnregisterClassA ", 0) == 0;
  }));
  for (const std::string& e : events) EXPECT_EQ(e.find("SorvanelHost"), std::string::npos) << e;
}

}  // namespace
