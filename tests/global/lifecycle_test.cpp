// Global set-up and set-down: the effect's context, the host's context around
// them, failed start-ups, the order of release and the sequence data.

#include "global_test_support.h"

#include <glbinding/Meta.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace AESDK_OpenGL;
using global_test::Command;
namespace sp = sorvanel_platform;

namespace {

// Formats a handle's id the way the event log writes it after the call name.
std::string ContextId(HGLRC context) { return std::to_string(sp::HandleId(context)); }

// Events of the log that begin with `prefix`, in order.
std::vector<std::string> EventsStartingWith(const std::string& prefix) {
  std::vector<std::string> events;
  for (const std::string& event : sp::EventLog()) {
    // rfind with position 0 only matches at the start, so this keeps the events whose text begins
    // with `prefix`.
    if (event.rfind(prefix, 0) == 0) {
      events.push_back(event);
    }
  }
  return events;
}

class GlobalLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<gl_test::HostContext>();
    baseline = sp::GetLiveCounts();
    Command::disposed.clear();
  }
  // Each test ends with a global set-down after any armed failure is dropped. The host must be
  // current afterwards and the counts must be back at baseline, so every test also checks that
  // set-down releases whatever it left behind.
  void TearDown() override {
    sp::ClearFailures();
    global_test::Setdown();
    EXPECT_TRUE(host->IsCurrent());
    gl_test::ExpectSameCounts(baseline, sp::GetLiveCounts());
    host.reset();
  }
  std::unique_ptr<gl_test::HostContext> host;
  sp::LiveCounts baseline;
};

TEST_F(GlobalLifecycleTest, SetupStartsTheEffectsContextAndWritesItsReport) {
  Command command;
  std::string report;
  {
    gl_test::StreamCapture capture(std::cout);
    EXPECT_EQ(command.Setup(), PF_Err_NONE);
    report = capture.Text();
  }
  // These are compared against fixed values; the failed set-up test expects the same three.
  EXPECT_EQ(command.out_data.my_version, 0x000A0001u);
  EXPECT_EQ(command.out_data.out_flags, 0x06000000);
  EXPECT_EQ(command.out_data.out_flags2, 0x00001408);

  ASSERT_NE(commonData, nullptr);
  EXPECT_NE(commonData->renderContext, nullptr);
  EXPECT_EQ(commonData->windowClassName.rfind("Sorvanel", 0), 0u);
  EXPECT_TRUE(host->IsCurrent());

  // The report starts with a line break and the version label, and it ends with the revision line
  // followed by a blank line.
  EXPECT_EQ(report.rfind("\nOpenGL Version:  ", 0), 0u) << report;
  EXPECT_NE(report.find("\nOpenGL Vendor:   "), std::string::npos) << report;
  EXPECT_NE(report.find("\nOpenGL Renderer: "), std::string::npos) << report;
  EXPECT_NE(report.find("\nOpenGL Revision: " + std::to_string(glbinding::Meta::glRevision()) +
                        " (gl.xml)\n\n"),
            std::string::npos)
      << report;

  // The effect's context is a working one until set-down.
  EXPECT_TRUE(wglMakeCurrent(commonData->deviceContext, commonData->renderContext));
  host->MakeCurrent();

  const HGLRC context = commonData->renderContext;
  sp::ClearEventLog();
  EXPECT_EQ(command.Setdown(), PF_Err_NONE);
  EXPECT_EQ(commonData, nullptr);
  EXPECT_TRUE(host->IsCurrent());
  // Set-down deletes exactly one context, the effect's, and clears commonData.
  EXPECT_EQ(EventsStartingWith("wglDeleteContext"),
            std::vector<std::string>{"wglDeleteContext " + ContextId(context)});
  gl_test::ExpectSameCounts(baseline, sp::GetLiveCounts());
}

class FailedSetupTest : public GlobalLifecycleTest,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(FailedSetupTest, ReturnsOutOfMemoryWithTheFlagsSetAndGivesTheHostItsContextBack) {
  Command command;
  // Every output field is filled with all ones first, so the test can see that set-up writes them
  // even when start-up fails.
  command.out_data.my_version = 0xFFFFFFFF;
  command.out_data.out_flags = -1;
  command.out_data.out_flags2 = -1;
  sp::FailNextCall(GetParam());
  std::string written;
  {
    gl_test::StreamCapture capture(std::cout);
    // A start-up fault comes back from set-up as out of memory, with nothing written to std::cout.
    EXPECT_EQ(command.Setup(), PF_Err_OUT_OF_MEMORY);
    written = capture.Text();
  }
  EXPECT_EQ(written, "");
  EXPECT_EQ(command.out_data.my_version, 0x000A0001u);
  EXPECT_EQ(command.out_data.out_flags, 0x06000000);
  EXPECT_EQ(command.out_data.out_flags2, 0x00001408);
  EXPECT_TRUE(host->IsCurrent());
  // Kept as far as it got, released by the next set-down (TearDown checks).
  ASSERT_NE(commonData, nullptr);
  // commonData is kept even though its context was never created.
  EXPECT_EQ(commonData->renderContext, nullptr);
}

INSTANTIATE_TEST_SUITE_P(WindowPixelFormatOrContext, FailedSetupTest,
                         ::testing::Values("RegisterClassExA", "CreateWindowExA",
                                           "ChoosePixelFormat", "SetPixelFormat",
                                           "wglCreateContext", "wglMakeCurrent",
                                           "wglGetProcAddress"));

TEST_F(GlobalLifecycleTest, SetupAfterAFailedOneStartsAgain) {
  // The failure is armed for one call only, so the second set-up is expected to start normally.
  sp::FailNextCall("CreateWindowExA");
  EXPECT_EQ(global_test::SetupQuietly(), PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(global_test::SetupQuietly(), PF_Err_NONE);
  ASSERT_NE(commonData, nullptr);
  EXPECT_NE(commonData->renderContext, nullptr);
  EXPECT_TRUE(host->IsCurrent());
}

// Every render thread's context goes before the one it shares objects with,
// and set-down runs on a thread that is none of theirs.
TEST_F(GlobalLifecycleTest, SetdownReleasesEveryThreadsContextBeforeTheCommonOne) {
  ASSERT_EQ(global_test::SetupQuietly(), PF_Err_NONE);
  const HGLRC common = commonData->renderContext;
  std::vector<HGLRC> renderContexts;
  for (int thread = 0; thread < 2; ++thread) {
    // Each thread is joined before the next one starts, so the push_back into renderContexts never
    // runs on two threads at once.
    std::thread([&] {
      const auto data = global_test::StartRenderData();
      EXPECT_TRUE(sp::ContextsShareObjects(common, data->renderContext));
      renderContexts.push_back(data->renderContext);
    }).join();
  }
  ASSERT_EQ(renderContexts.size(), 2u);
  ASSERT_NE(renderContexts[0], renderContexts[1]);

  sp::ClearEventLog();
  EXPECT_EQ(global_test::Setdown(), PF_Err_NONE);
  EXPECT_TRUE(host->IsCurrent());
  EXPECT_TRUE(renderDataByThread.empty());
  EXPECT_EQ(commonData, nullptr);

  // Three deletions in total, with the effect's context last. The two render contexts may go in
  // either order, so both lists are sorted before comparing.
  std::vector<std::string> deletions = EventsStartingWith("wglDeleteContext");
  ASSERT_EQ(deletions.size(), 3u);
  EXPECT_EQ(deletions.back(), "wglDeleteContext " + ContextId(common));
  deletions.pop_back();
  std::sort(deletions.begin(), deletions.end());
  std::vector<std::string> expected = {"wglDeleteContext " + ContextId(renderContexts[0]),
                                       "wglDeleteContext " + ContextId(renderContexts[1])};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deletions, expected);
}

TEST_F(GlobalLifecycleTest, SetdownFreesSequenceDataThroughTheHost) {
  ASSERT_EQ(global_test::SetupQuietly(), PF_Err_NONE);
  void* storage = nullptr;
  // The address of a local pointer serves as the handle. Set-down must pass it to
  // host_dispose_handle exactly once and must null the out_data field.
  const PF_Handle handle = &storage;
  Command command;
  command.in_data.sequence_data = handle;
  command.out_data.sequence_data = handle;
  EXPECT_EQ(command.Setdown(), PF_Err_NONE);
  EXPECT_EQ(Command::disposed, std::vector<PF_Handle>{handle});
  EXPECT_EQ(command.out_data.sequence_data, nullptr);

  // Without sequence data nothing is freed.
  ASSERT_EQ(global_test::SetupQuietly(), PF_Err_NONE);
  Command plain;
  EXPECT_EQ(plain.Setdown(), PF_Err_NONE);
  EXPECT_EQ(Command::disposed.size(), 1u);
}

TEST_F(GlobalLifecycleTest, SetdownWithoutSetupReleasesNothing) {
  ASSERT_EQ(commonData, nullptr);
  sp::ClearEventLog();
  // Two set-downs in a row, with no set-up, must call no logged platform function.
  EXPECT_EQ(global_test::Setdown(), PF_Err_NONE);
  EXPECT_EQ(global_test::Setdown(), PF_Err_NONE);
  EXPECT_TRUE(sp::EventLog().empty());
  EXPECT_TRUE(host->IsCurrent());
}

// The old common data goes as the new one is stored, before it is started.
TEST_F(GlobalLifecycleTest, SecondSetupReleasesTheFirstCommonDataBeforeStarting) {
  ASSERT_EQ(global_test::SetupQuietly(), PF_Err_NONE);
  const HGLRC first = commonData->renderContext;
  const std::string firstClass = commonData->windowClassName;
  sp::ClearEventLog();
  ASSERT_EQ(global_test::SetupQuietly(), PF_Err_NONE);
  EXPECT_TRUE(host->IsCurrent());
  const HGLRC second = commonData->renderContext;
  EXPECT_NE(second, first);

  const std::vector<std::string> log = sp::EventLog();
  const auto deleted = std::find(log.begin(), log.end(), "wglDeleteContext " + ContextId(first));
  const auto unregistered = std::find(log.begin(), log.end(), "UnregisterClassA " + firstClass);
  const auto created = std::find(log.begin(), log.end(), "wglCreateContext " + ContextId(second));
  ASSERT_NE(deleted, log.end());
  ASSERT_NE(unregistered, log.end());
  ASSERT_NE(created, log.end());
  // Both the old context's deletion and the old class's unregistration must be logged before the
  // new context is created.
  EXPECT_LT(deleted, created);
  EXPECT_LT(unregistered, created);
}

}  // namespace
