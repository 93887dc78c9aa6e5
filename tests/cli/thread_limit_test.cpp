// effect-host under a queue's limits on threads and address space, and with
// a standard output that goes away: every run ends, by itself and soon, with
// an exit code of its own and a line per failure, never by a signal, and
// leaves no temporary file. Threads are refused by a preloaded shim
// (thread_limit_shim.c), as the system refuses them: root, who runs the
// tests in CI, is not held to ulimit -u.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "worlds.h"

namespace {

using namespace cli_test;

class Limits : public Render {
 protected:
  void SetUp() override {
    Render::SetUp();
    if (IsSkipped()) return;
    // Three small plates, 8-bit: the render converts them on the host's pool.
    for (int frame = 1; frame <= 3; ++frame)
      ASSERT_EQ(
          Run("--width 96 --height 64 --depth 8 -o in.000" + std::to_string(frame) + ".png").code,
          0);
  }

  // `render ARGS` with the shim preloaded and `env` set, killed when it has
  // not ended after two minutes (a hang; timeout's own code, 137, fails it).
  Result RunShimmed(const std::string& env, const std::string& args) {
    return RunCommand("render " + args, std::string("timeout -s KILL 120 env LD_PRELOAD='") +
                                            THREAD_LIMIT_SHIM_PATH +
                                            "' ASAN_OPTIONS=verify_asan_link_order=0 " + env + " ");
  }

  // The checks every limited run passes: its own exit code, a reason in
  // every line, the frames it reports as rendered on disk, nothing left.
  void ExpectEndedWell(const Result& r, const std::string& reason) {
    ASSERT_TRUE(r.code == 0 || r.code == 1) << "exit " << r.code << "\n" << r.err;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.rfind("effect-host: ", 0), 0u) << r.err;
      if (line.find("frame") != std::string::npos && line.find(" failed:") == std::string::npos) {
        EXPECT_NE(line.find(reason), std::string::npos) << r.err;
      }
    }
    if (r.code == 0) {
      for (const char* name : {"o.0001.exr", "o.0002.exr", "o.0003.exr"})
        EXPECT_TRUE(fs::exists(Path(name))) << name << "\n" << r.err;
    } else {
      EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    }
    EXPECT_EQ(HiddenFiles(), std::vector<std::string>()) << r.err;
  }

  static constexpr const char* kFrames = "-i in.####.png -o o.####.exr --frames 1-3 --keep-going";
};

// ulimit -u for a user with no other process: from none to more than a
// render starts. Below what it needs the run is refused in a line, or its
// threads are fitted to what there is (llvmpipe would wait forever for a
// rasterizer thread it was refused).
TEST_F(Limits, AThreadLimitEndsTheRunOrFitsIt) {
  for (int limit : {0, 4, 5, 6, 8, 12, 16, 24, 32, 48, 64, 100000}) {
    SCOPED_TRACE("THREAD_LIMIT=" + std::to_string(limit));
    for (const char* name : {"o.0001.exr", "o.0002.exr", "o.0003.exr"}) fs::remove(Path(name));
    const Result r = RunShimmed("THREAD_LIMIT=" + std::to_string(limit), kFrames);
    ExpectEndedWell(r, "cannot start a thread: Resource temporarily unavailable");
    if (limit >= 100000) {
      EXPECT_EQ(r.code, 0) << r.err;
    }
  }
}

// A limit reached while the run goes on (another task of the user starts):
// from each place where the host starts a thread of its own, every later
// start is refused. The work a thread would have done runs on the thread
// that asked for it.
TEST_F(Limits, ARefusalAtAnyOfTheHostsThreadStartsIsSurvived) {
  const std::string log = Path("starts.txt").string();
  ASSERT_EQ(RunShimmed("THREAD_LOG='" + log + "'", kFrames).code, 0);
  std::vector<std::string> sites;
  std::ifstream in(log);
  for (std::string site; std::getline(in, site);) sites.push_back(site);
  ASSERT_FALSE(sites.empty());
  // The first start of each run of starts from one place, and the end.
  std::vector<size_t> from = {sites.size()};
  for (size_t k = 0; k < sites.size(); ++k)
    if (k == 0 || sites[k] != sites[k - 1]) from.push_back(k);
  for (size_t n : from) {
    SCOPED_TRACE("THREAD_REFUSE_FROM=" + std::to_string(n) + " of " + std::to_string(sites.size()));
    for (const char* name : {"o.0001.exr", "o.0002.exr", "o.0003.exr"}) fs::remove(Path(name));
    const Result r = RunShimmed("THREAD_REFUSE_FROM=" + std::to_string(n), kFrames);
    ExpectEndedWell(r, "cannot start a thread: Resource temporarily unavailable");
  }
}

// ulimit -v as a queue sets it: a frame too large for it fails in a line,
// the small frames after it render. Thread stacks must not have taken
// their room.
TEST_F(Limits, AnAddressSpaceLimitFailsOnlyTheFrameThatDoesNotFit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limits leave";
#endif
  {
    const sorvanel::host::World plate(4096, 4096, PF_PixelFormat_ARGB64);
    ASSERT_TRUE(sorvanel::host::WriteImage(Path("in.0001.png").string(), plate.def()));
  }
  for (int limitMb : {1000, 1500, 2000}) {
    SCOPED_TRACE("ulimit -v " + std::to_string(limitMb) + " MB");
    for (const char* name : {"o.0001.exr", "o.0002.exr", "o.0003.exr"}) fs::remove(Path(name));
    const Result r =
        RunCommand(std::string("render ") + kFrames,
                   "ulimit -v " + std::to_string(limitMb * 1000) + " && timeout -s KILL 120 ");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(Lines(r.err), 2) << r.err;  // the frame, and the list of failed frames
    EXPECT_EQ(r.err.rfind("effect-host: frame 1: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("o.0001.exr")));
    EXPECT_TRUE(fs::exists(Path("o.0002.exr"))) << r.err;
    EXPECT_TRUE(fs::exists(Path("o.0003.exr"))) << r.err;
    EXPECT_EQ(HiddenFiles(), std::vector<std::string>()) << r.err;
  }
}

// A reader of standard output that has gone (`--json | head -1`): every
// frame is rendered and written, and the run ends with exit 1 and a line.
TEST_F(Limits, AClosedStandardOutputStopsNoFrame) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);  // no reader, from the first line on
  const std::string dir = Path("").string(), err = Path("stderr.txt").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // as a shell leaves it
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errFd < 0 || ::dup2(ends[1], 1) < 0 || ::dup2(errFd, 2) < 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(127);
    ::execl(EFFECT_HOST_PATH, EFFECT_HOST_PATH, "render", "-i", "in.####.png", "-o", "p.####.png",
            "--frames", "1-3", "--json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ends[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string errText = ReadFile(err);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << errText;
  EXPECT_EQ(WEXITSTATUS(status), 1) << errText;
  EXPECT_EQ(errText, "effect-host: cannot write standard output: Broken pipe\n");
  for (const char* name : {"p.0001.png", "p.0002.png", "p.0003.png"})
    EXPECT_TRUE(fs::exists(Path(name))) << name;
}

}  // namespace
