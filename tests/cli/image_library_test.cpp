// The image libraries inside a run, through the command's own code in this
// process: what a writer throws fails that frame alone, and while a file is
// read (the libraries' console quiet) the plug-in's diagnostic lines still
// reach standard error.

#include <gtest/gtest.h>
#include <unistd.h>
#include <win32_gl.h>

#include <filesystem>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "cli.h"
#include "image_io.h"
#include "image_io_testing.h"
#include "sequence.h"
#include "output_capture.h"
#include "support.h"
#include "test_folder.h"

namespace {

namespace fs = std::filesystem;
namespace host = sorvanel::host;
using sorvanel::cli::FrameReport;
using test_support::StderrCapture;

class ImageLibrary : public test_support::TestFolder {
 protected:
  void TearDown() override {
    host::SetImageBandHookForTesting({});
    TestFolder::TearDown();
  }
};

// Under a queue's address-space limit the TIFF writer throws std::bad_alloc.
TEST_F(ImageLibrary, AFramesWriterThatThrowsFailsThatFrameAlone) {
  if (!fs::exists(SORVANEL_PLUGIN_PATH)) GTEST_SKIP() << "no " << SORVANEL_PLUGIN_PATH;
  const std::string pattern = Path("out.####.tif"), third = Path("out.0003.tif");
  auto parsed = sorvanel::cli::ParseCommandLine({"render", "--plugin", SORVANEL_PLUGIN_PATH,
                                                 "--width", "64", "--height", "36", "-o", pattern,
                                                 "--frames", "1-5", "--keep-going"});
  ASSERT_TRUE(parsed.ok()) << parsed.reason();
  host::SetImageBandHookForTesting([third](const std::string& path) {
    if (path == third) throw std::bad_alloc();
  });
  std::vector<FrameReport> reports;
  sorvanel::cli::RenderHooks hooks;
  hooks.frameDone = [&reports](const FrameReport& r) { reports.push_back(r); };
  StderrCapture err;
  const int code = sorvanel::cli::RenderCommand(*parsed, hooks);
  const std::string printed = err.Text();

  EXPECT_EQ(code, 1);
  ASSERT_EQ(reports.size(), 5u);
  for (const FrameReport& r : reports) {
    SCOPED_TRACE(r.frame);
    const bool failed = r.frame == 3;
    EXPECT_EQ(r.status, failed ? FrameReport::Status::kFailed : FrameReport::Status::kRendered);
    EXPECT_EQ(r.error, failed ? "cannot write '" + third + "': out of memory" : "");
    EXPECT_EQ(fs::is_regular_file(r.output), !failed);
  }
  EXPECT_EQ(printed, "effect-host: frame 3: cannot write '" + third +
                         "': out of memory\neffect-host: 1 of 5 frames failed: 3\n");
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// The plug-in sends its lines through the debugger channel from its own
// thread; here one is sent from inside a read, where libpng's console is
// quiet.
TEST_F(ImageLibrary, DiagnosticsSentDuringAReadAreShown) {
  const std::string path = Path("in.png");
  ASSERT_EQ(host::WriteImage(path, host::World(16, 8, PF_PixelFormat_ARGB32).def()).reason(), "");
  host::SetImageBandHookForTesting(
      [](const std::string&) { OutputDebugStringA("context report: sent during a read\n"); });
  std::string printed;
  {
    StderrCapture err;
    {
      sorvanel::cli::PluginDiagnostics diagnostics(true);
      OutputDebugStringA("before the read\n");
      host::World world;
      EXPECT_EQ(host::ReadImage(path, 0, &world).reason(), "");
      OutputDebugStringA("after the read\n");
    }
    printed = err.Text();
  }
  EXPECT_EQ(printed, "before the read\ncontext report: sent during a read\nafter the read\n");
}

}  // namespace
