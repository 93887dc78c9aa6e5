// effect-host render --frames through the command's own code, against the
// raw sampling floor of the same frame measured in the same run, and the
// program's start and a one-frame render as fresh processes.
//
// BM_Sequence: N 1920 x 1080 float OpenEXR frames (the demo frame, written
// once beforehand; N = SORVANEL_BENCH_FRAMES, default 10) rendered by
// RenderCommand in this process, as `effect-host render -i in.####.exr -o
// out.####.exr --frames 1-N` runs them: the real plug-in loaded from its
// file, one host, reads and writes on their worker threads. A frame is done
// when its write has settled, which the loop does right after the next
// frame's render; the interval between two frames being done so holds one
// render, one read and one write. Each iteration runs the sequence twice.
//   frame_ms        first run: the steady state, the median of those
//                   intervals from the third frame to the last but one (the
//                   last holds its write alone).
//   first_frame_ms  first run of the first iteration: from the command's
//                   start to the first frame done (plug-in load and set-up,
//                   EGL and the render context, targets and programs, the
//                   first read, render and write; not the process's own start
//                   and loading, see BM_ProcessStart).
//   render_ms, read_ms, write_ms  first run, medians of the same frames;
//                   the read and the write overlap the next and previous render.
//   raw_sampling_ms second run: RawSampling (raw_sampling.h) right after each
//                   frame's render, on the same thread, in the render context
//                   of the effect linked into this program; the median.
//   frame_vs_raw    second run, per interval: (interval - the raw run inside
//                   it) / that raw run; the median. Load from other processes
//                   moves both together, so the ratio is taken frame by frame.
//   render_vs_raw   the same for Host::RenderFrame alone (upload, passes,
//                   read-back, composite).
//   faults_per_frame first run: minor page faults of the process from one
//                   frame's render to the next, the median over the same
//                   frames (fresh memory first touched; 0 when it is reused).
//   rss_MiB, rss_growth_MiB  first run: resident memory right after the last
//                   frame's render, and its change since the middle frame's
//                   (the pipeline is full from the fourth frame on).
// BM_BigThenSmall: a 3840 x 2160 float frame, then 1920 x 1080 frames, through
// RenderCommand: rss_big_MiB is resident memory right after the large frame's
// render, rss_small_MiB after the last small frame's (what the process keeps
// for frames of the small size once it has given the large ones' back).
// BM_LargeThenSmall: 320 x 180 float frames with one large frame second
// (SORVANEL_BENCH_LARGE pixels square, default 4096), through RenderCommand
// with effect-host's heap policy. The heap grows to the large frame's room and
// is given back before the fourth frame renders; what is timed is the render
// thread's part of each frame, from one frame's render done to the next's
// (the heap's work before a render, waiting for the read, the render):
//   first_small_ms  the third frame's render, the first after the large one
//                   (the effect drops the large targets in it).
//   give_back_ms    the fourth frame's interval, in which the memory is given
//                   back, from when the large frame's write has settled.
//   small_ms        the median interval of the six frames after it (the
//                   memory is given back while they render).
//   rss_large_MiB, rss_small_MiB  resident memory after the large frame's
//                   render and after the last frame's.
// BM_FirstWrite: FrameHeap::Prepare for a 1920 x 1080 frame (prepare_ms),
// then the first write over the targets' 246 MiB cut from it (first_write_ms,
// what llvmpipe's zero-fill of new targets meets) and a second
// (second_write_ms). Meaningful only as the first benchmark of a fresh
// process (--benchmark_filter=FirstWrite): the heap must be new.
// BM_ProcessStart: `effect-host --help` (the program and its libraries
// loaded) and `effect-host about` (also the plug-in, EGL and the host's
// context, ABOUT and GLOBAL_SETUP), fresh processes, medians of 5.
// BM_SingleFrameRun: `effect-host render -o demo.exr` of the 1920 x 1080 demo
// frame as a fresh process, median of 3, each run followed by a raw sampling
// run here; run_vs_raw is the median of the per-run ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "cli.h"
#include "demo_frame.h"
#include "image_io.h"
#include "memory.h"
#include "raw_sampling.h"
#include "sequence.h"

extern char** environ;

namespace bench = sorvanel::bench;
namespace fs = std::filesystem;
using sorvanel::host::World;

namespace {

constexpr A_long kWidth = 1920;
constexpr A_long kHeight = 1080;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) { return bench::Seconds(Clock::now() - start) * 1e3; }

double RssMiB() { return bench::StatusBytes("VmRSS") / double(1 << 20); }

double MinorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_minflt);
}

int Frames() {
  if (const char* text = std::getenv("SORVANEL_BENCH_FRAMES")) {
    const int n = std::atoi(text);
    if (n >= 3) return n;
  }
  return 10;
}

// A folder of its own, removed at the end.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("sequence-bench-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }

  // in.0001.exr to in.NNNN.exr, frame f made by make(f).
  void WriteInputs(int frames, const std::function<World(int)>& make) const {
    for (int f = 1; f <= frames; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "in.%04d.exr", f);
      const std::string error =
          sorvanel::host::WriteImage((path / name).string(), make(f).def()).reason();
      if (!error.empty()) throw std::runtime_error(error);
    }
  }

  // `effect-host render` of those frames to out.####.exr.
  sorvanel::cli::Options RenderOptions(int frames) const {
    return RenderOptions({"--frames", "1-" + std::to_string(frames)});
  }
  sorvanel::cli::Options RenderOptions(std::vector<std::string> more) const {
    std::vector<std::string> args{"render",
                                  "--plugin",
                                  SORVANEL_PLUGIN_PATH,
                                  "-i",
                                  (path / "in.####.exr").string(),
                                  "-o",
                                  (path / "out.####.exr").string()};
    args.insert(args.end(), more.begin(), more.end());
    auto parsed = sorvanel::cli::ParseCommandLine(args);
    return std::move(parsed).valueOrThrow();
  }
};

// The effect linked into this program and the plug-in loaded from its file
// are two copies of the same code, each naming its hidden windows' classes
// "Sorvanel0", "Sorvanel1", ... from 0 (the plug-in again at each load), and
// the platform layer keeps one table of classes for the process. The linked
// copy's numbers are moved out of the plug-in's way before it makes any.
bool MoveLinkedClassNamesAside() {
  for (int k = 0; k < 100; ++k) {
    std::string name;
    HWND window = AESDK_OpenGL::CreateHiddenWindow(name);
    DestroyWindow(window);
    UnregisterClassA(name.c_str(), nullptr);
  }
  return true;
}

// The raw sampling floor of the default 1080p frame, in the linked effect's
// render context on this thread.
class Floor {
 public:
  Floor()
      : aside_(MovedAside()),
        settings_(bench::DefaultSettings(*bench::TheRig().host, kWidth, kHeight)),
        source_(sorvanel::host::MakeDemoFrame(kWidth, kHeight)),
        output_(kWidth, kHeight, bench::kFloat) {
    {
      bench::QuietCout quiet;
      bench::TheRig().Render(settings_, source_, output_);  // starts the render context
    }
    AESDK_OpenGL::HostContextGuard guard;
    data_ = GetRenderDataForThisThread();
    AESDK_OpenGL::MakeRenderContextCurrent(*data_);
    raw_ = std::make_unique<bench::RawSampling>(settings_, source_.def(), kWidth, kHeight);
    raw_->Run(data_->quadVertexArray);  // its shader variants
  }
  ~Floor() {
    AESDK_OpenGL::HostContextGuard guard;
    AESDK_OpenGL::MakeRenderContextCurrent(*data_);
    raw_.reset();
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  double Ms() {
    AESDK_OpenGL::HostContextGuard guard;
    AESDK_OpenGL::MakeRenderContextCurrent(*data_);
    const auto start = Clock::now();
    raw_->Run(data_->quadVertexArray);
    return MsSince(start);
  }

 private:
  static bool MovedAside() {
    static const bool moved = MoveLinkedClassNamesAside();
    return moved;
  }

  bool aside_;
  RenderSettings settings_;
  World source_, output_;
  std::shared_ptr<AESDK_OpenGL::AESDK_OpenGL_EffectRenderData> data_;
  std::unique_ptr<bench::RawSampling> raw_;
};

// Standard error to /dev/null while it lives (progress lines on a terminal).
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// RenderCommand with nothing printed; its exit code.
int RenderQuietly(const sorvanel::cli::Options& options, const sorvanel::cli::RenderHooks& hooks) {
  bench::QuietCout quietOut;
  QuietStderr quietErr;
  return sorvanel::cli::RenderCommand(options, hooks);
}

// Runs a program to its end with no output; its wall time in ms.
double RunProcess(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = MsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " " + args[1] + " failed");
  return ms;
}

void BM_ProcessStart(benchmark::State& state) {
  std::vector<double> help, about;
  for (auto _ : state) {
    help.push_back(RunProcess({EFFECT_HOST_PATH, "--help"}));
    about.push_back(RunProcess({EFFECT_HOST_PATH, "about", "--plugin", SORVANEL_PLUGIN_PATH}));
    state.SetIterationTime(about.back() / 1e3);
  }
  state.counters["help_ms"] = bench::Median(help);
  state.counters["about_ms"] = bench::Median(about);
}

void BM_SingleFrameRun(benchmark::State& state) {
  Folder folder;
  Floor floor;
  const std::string out = (folder.path / "demo.exr").string();
  std::vector<double> runs, raws, ratios;
  for (auto _ : state) {
    runs.push_back(
        RunProcess({EFFECT_HOST_PATH, "render", "--plugin", SORVANEL_PLUGIN_PATH, "-o", out}));
    raws.push_back(floor.Ms());
    ratios.push_back(runs.back() / raws.back());
    state.SetIterationTime(runs.back() / 1e3);
  }
  state.counters["run_ms"] = bench::Median(runs);
  state.counters["raw_sampling_ms"] = bench::Median(raws);
  state.counters["run_vs_raw"] = bench::Median(ratios);
}

void BM_Sequence(benchmark::State& state) {
  const int frames = Frames();
  Folder folder;
  folder.WriteInputs(frames, [](int) { return sorvanel::host::MakeDemoFrame(kWidth, kHeight); });
  const sorvanel::cli::Options options = folder.RenderOptions(frames);

  // One run of the command; `afterRender` runs right after each frame's render.
  std::vector<sorvanel::cli::FrameReport> reports;
  const auto run = [&](std::function<void(int)> afterRender) {
    reports.clear();
    sorvanel::cli::RenderHooks hooks;
    hooks.frameDone = [&reports](const sorvanel::cli::FrameReport& r) { reports.push_back(r); };
    hooks.afterRender = std::move(afterRender);
    const int code = RenderQuietly(options, hooks);
    for (const auto& r : reports)
      if (r.status != sorvanel::cli::FrameReport::Status::kRendered)
        throw std::runtime_error("frame " + std::to_string(r.frame) + ": " + r.error);
    if (code != 0 || int(reports.size()) != frames)
      throw std::runtime_error("the sequence failed with exit code " + std::to_string(code));
  };

  std::unique_ptr<Floor> floor;
  std::vector<double> intervals, renders, reads, writes, raws, frameRatios, renderRatios, faults;
  double firstFrame = -1, rss = 0, rssGrowth = 0;
  for (auto _ : state) {
    // The sequence as it runs.
    std::vector<double> rssAt, faultsAt;
    const auto start = Clock::now();
    run([&](int) {
      rssAt.push_back(RssMiB());
      faultsAt.push_back(MinorFaults());
    });
    state.SetIterationTime(MsSince(start) / 1e3);
    if (firstFrame < 0) {
      firstFrame = reports[0].doneMs;
      rss = rssAt.back();
      rssGrowth = rssAt.back() - rssAt[rssAt.size() / 2];
    }
    for (size_t k = 2; k + 1 < faultsAt.size(); ++k)
      faults.push_back(faultsAt[k] - faultsAt[k - 1]);
    for (size_t k = 2; k + 1 < reports.size(); ++k) {
      intervals.push_back(reports[k].doneMs - reports[k - 1].doneMs);
      renders.push_back(reports[k].renderMs);
      reads.push_back(reports[k].readMs);
      writes.push_back(reports[k].writeMs);
    }
    // Again with the floor measured right after each render: load from other
    // processes moves both together, so the ratios are taken frame by frame.
    // A frame's steady cost is its interval less the raw run inside it.
    if (!floor) floor = std::make_unique<Floor>();
    std::vector<double> raw;
    run([&](int) { raw.push_back(floor->Ms()); });
    for (size_t k = 2; k + 1 < reports.size(); ++k) {
      const double interval = reports[k].doneMs - reports[k - 1].doneMs;
      raws.push_back(raw[k]);
      frameRatios.push_back((interval - raw[k + 1]) / raw[k + 1]);
      renderRatios.push_back(reports[k].renderMs / raw[k]);
    }
  }
  state.counters["frames"] = frames;
  state.counters["frame_ms"] = bench::Median(intervals);
  state.counters["first_frame_ms"] = firstFrame;
  state.counters["render_ms"] = bench::Median(renders);
  state.counters["read_ms"] = bench::Median(reads);
  state.counters["write_ms"] = bench::Median(writes);
  state.counters["raw_sampling_ms"] = bench::Median(raws);
  state.counters["frame_vs_raw"] = bench::Median(frameRatios);
  state.counters["render_vs_raw"] = bench::Median(renderRatios);
  state.counters["faults_per_frame"] = bench::Median(faults);
  state.counters["rss_MiB"] = rss;
  state.counters["rss_growth_MiB"] = rssGrowth;
}

void BM_BigThenSmall(benchmark::State& state) {
  constexpr int kFrames = 6;
  Folder folder;
  // The first frame is four times the others.
  folder.WriteInputs(kFrames, [](int f) {
    return f == 1 ? sorvanel::host::MakeDemoFrame(2 * kWidth, 2 * kHeight)
                  : sorvanel::host::MakeDemoFrame(kWidth, kHeight);
  });
  const sorvanel::cli::Options options = folder.RenderOptions(kFrames);
  std::vector<double> rss;
  for (auto _ : state) {
    rss.clear();
    sorvanel::cli::RenderHooks hooks;
    hooks.afterRender = [&rss](int) { rss.push_back(RssMiB()); };
    const auto start = Clock::now();
    const int code = RenderQuietly(options, hooks);
    state.SetIterationTime(MsSince(start) / 1e3);
    if (code != 0 || int(rss.size()) != kFrames)
      throw std::runtime_error("the sequence failed with exit code " + std::to_string(code));
  }
  state.counters["rss_big_MiB"] = rss.front();
  state.counters["rss_small_MiB"] = rss.back();
}

void BM_FirstWrite(benchmark::State& state) {
  constexpr size_t kTargets = size_t(246) << 20;
  std::vector<double> prepare, first, second;
  for (auto _ : state) {
    sorvanel::cli::FrameHeap heap;
    auto start = Clock::now();
    heap.Prepare(kWidth, kHeight);
    prepare.push_back(MsSince(start));
    std::unique_ptr<char[]> targets(new char[kTargets]);
    start = Clock::now();
    std::memset(targets.get(), 0, kTargets);
    first.push_back(MsSince(start));
    start = Clock::now();
    std::memset(targets.get(), 1, kTargets);
    second.push_back(MsSince(start));
    benchmark::DoNotOptimize(targets[kTargets - 1]);
    state.SetIterationTime((prepare.back() + first.back()) / 1e3);
  }
  state.counters["prepare_ms"] = bench::Median(prepare);
  state.counters["first_write_ms"] = bench::Median(first);
  state.counters["second_write_ms"] = bench::Median(second);
}

int LargeSide() {
  if (const char* text = std::getenv("SORVANEL_BENCH_LARGE")) {
    const int n = std::atoi(text);
    if (n >= 1024) return n;
  }
  return 4096;
}

void BM_LargeThenSmall(benchmark::State& state) {
  constexpr int kFrames = 10;
  const int large = LargeSide();
  Folder folder;
  folder.WriteInputs(kFrames, [large](int f) {
    return f == 2 ? sorvanel::host::MakeDemoFrame(large, large)
                  : sorvanel::host::MakeDemoFrame(320, 180);
  });
  const sorvanel::cli::Options options =
      folder.RenderOptions({"--frames", "1-" + std::to_string(kFrames)});
  std::vector<double> firstSmall, giveBack, small, rssLarge, rssSmall;
  for (auto _ : state) {
    std::vector<double> renders, rss;
    std::vector<Clock::time_point> done, written;
    sorvanel::cli::RenderHooks hooks;
    hooks.frameDone = [&](const sorvanel::cli::FrameReport& r) {
      renders.push_back(r.renderMs);
      written.push_back(Clock::now());
    };
    hooks.afterRender = [&](int) {
      done.push_back(Clock::now());
      rss.push_back(RssMiB());
    };
    const auto start = Clock::now();
    const int code = RenderQuietly(options, hooks);
    state.SetIterationTime(MsSince(start) / 1e3);
    if (code != 0 || int(done.size()) != kFrames || int(renders.size()) != kFrames)
      throw std::runtime_error("the sequence failed with exit code " + std::to_string(code));
    const auto ms = [&done](int k) { return bench::Seconds(done[k] - done[k - 1]) * 1e3; };
    firstSmall.push_back(renders[2]);
    // The large frame's write settles after the third frame's render: the
    // fourth frame's part starts once it has.
    giveBack.push_back(bench::Seconds(done[3] - std::max(done[2], written[1])) * 1e3);
    for (int k = 4; k < kFrames; ++k) small.push_back(ms(k));
    rssLarge.push_back(rss[1]);
    rssSmall.push_back(rss.back());
  }
  state.counters["large_side"] = large;
  state.counters["first_small_ms"] = bench::Median(firstSmall);
  state.counters["give_back_ms"] = bench::Median(giveBack);
  state.counters["small_ms"] = bench::Median(small);
  state.counters["rss_large_MiB"] = bench::Median(rssLarge);
  state.counters["rss_small_MiB"] = bench::Median(rssSmall);
}

}  // namespace

// The fresh processes first, before this one has rendered anything.
BENCHMARK(BM_ProcessStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));
BENCHMARK(BM_Sequence)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(1));
BENCHMARK(BM_SingleFrameRun)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));
BENCHMARK(BM_BigThenSmall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FirstWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LargeThenSmall)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(1));

int main(int argc, char** argv) {
  // The heap policy effect-host sets first thing (memory.h): the sequences
  // here run the command's code in this process.
  sorvanel::cli::KeepLargeBlocksOnTheHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
