// The signal watch, and the frames of effect-host render (SequenceRun): one
// host for the whole run, frames rendered in order on this thread while a
// worker reads the next frame's files and another writes the last frame's
// output, so that the render of frame n, the read of n + 1 and the write of
// n - 1 overlap and at most three frames are in memory.

#include "sequence.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <OpenImageIO/strutil.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "atomic_file.h"
#include "demo_frame.h"
#include "devices.h"
#include "frame_list.h"
#include "image_io.h"
#include "memory.h"
#include "plate.h"
#include "support.h"
#include "text.h"
#include "threads.h"

namespace sorvanel::cli {

namespace fs = std::filesystem;
namespace Strutil = OIIO::Strutil;
using host::World;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- signals

namespace {

std::atomic<int> receivedSignal{0};
// Set once the run's work is done: nothing is left that stopping would
// abandon, and the report is being made or has been made.
std::atomic<bool> workDone{false};
std::atomic<bool> ignoreAfterwards{false};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads it");

// Only the flags: anything more is not safe in a handler.
// A second signal while the first is honoured (a long render is finished
// before the run stops) means now: the writes in progress are dropped, their
// temporary files removed, and the files already renamed into place stay.
// Once the work is done there is nothing to drop, and the exit code the run
// reports (from the first signal) must stay the process's.
void OnSignal(int signal) {
  int none = 0;
  if (receivedSignal.compare_exchange_strong(none, signal, std::memory_order_relaxed)) return;
  if (workDone.load(std::memory_order_relaxed)) return;
  host::RemovePendingTempFiles();
  static const char kLine[] =
      "effect-host: stopped at once by a second signal; the frame in progress is not written\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  ::_exit(128 + signal);
}

// SIGHUP too: a closed terminal or a dropped remote session would otherwise
// end the process in the middle of a write and leave its temporary file.
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kWatchedCount = int(std::size(kWatched));
struct sigaction savedActions[kWatchedCount];
bool installed[kWatchedCount] = {};

}  // namespace

InterruptWatch::InterruptWatch() {
  receivedSignal.store(0);
  workDone.store(false);
  for (int k = 0; k < kWatchedCount; ++k) {
    struct sigaction current {};
    sigaction(kWatched[k], nullptr, &current);
    installed[k] = (current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_IGN;
    if (!installed[k]) continue;
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    // Reads and writes in progress carry on rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(kWatched[k], &action, &savedActions[k]);
  }
}

InterruptWatch::~InterruptWatch() {
  workDone.store(true);
  const bool ignore = ignoreAfterwards.load();
  for (int k = 0; k < kWatchedCount; ++k) {
    if (!installed[k]) continue;
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    sigaction(kWatched[k], ignore ? &ignored : &savedActions[k], nullptr);
  }
}

void InterruptWatch::WorkDone() { workDone.store(true); }

void InterruptWatch::IgnoreAfterwards() { ignoreAfterwards.store(true); }

int InterruptWatch::Signal() { return receivedSignal.load(std::memory_order_relaxed); }

const char* InterruptWatch::Name(int signal) {
  return signal == SIGINT    ? "SIGINT"
         : signal == SIGTERM ? "SIGTERM"
         : signal == SIGHUP  ? "SIGHUP"
                             : "a signal";
}

// ---------------------------------------------------------------- frames

namespace {

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The float demo frame at 8 or 16 bits, clamped and rounded as files are read.
World ConvertFloatWorld(const World& src, int depth) {
  World out(src.width(), src.height(), host::FormatForDepth(depth));
  const double full = depth == 8 ? 255.0 : 32768.0;
  auto chan = [full](float v) { return std::lround(std::clamp(double(v), 0.0, 1.0) * full); };
  for (A_long y = 0; y < src.height(); ++y)
    for (A_long x = 0; x < src.width(); ++x) {
      const PF_PixelFloat& p = src.At<PF_PixelFloat>(x, y);
      if (depth == 8)
        out.At<PF_Pixel>(x, y) = {A_u_char(chan(p.alpha)), A_u_char(chan(p.red)),
                                  A_u_char(chan(p.green)), A_u_char(chan(p.blue))};
      else
        out.At<PF_Pixel16>(x, y) = {A_u_short(chan(p.alpha)), A_u_short(chan(p.red)),
                                    A_u_short(chan(p.green)), A_u_short(chan(p.blue))};
    }
  return out;
}

std::string LevelsText(int levels) {
  return levels >= 0 ? ", " + std::to_string(levels) + " levels" : std::string();
}

std::string Duration(double ms) {
  const long long s = std::llround(ms / 1000);
  if (s >= 3600) return Strutil::fmt::format("{} h {} min", s / 3600, s / 60 % 60);
  if (s >= 60) return Strutil::fmt::format("{} min {} s", s / 60, s % 60);
  return Strutil::fmt::format("{:.1f} s", ms / 1000);
}

// What a frame's read gives its render.
struct FrameFiles {
  FrameReport::Status status = FrameReport::Status::kRendered;
  std::string error;
  std::shared_ptr<const World> input, mask;
  std::shared_ptr<const host::Plate> plate;      // null for the demo frame
  std::pair<long long, long long> maskAt{0, 0};  // the mask's top-left in the layer, by windows
  int depth = 32;
  float workingGamma = 2.2f;  // 8- and 16-bit files and the demo frame; 1.0 for float files
  double readMs = 0;
};

// Reads one frame's files at a time (the loop waits for one read before it
// starts the next, so its caches need no lock). A file that every frame
// names (no frame field, the demo frame) is read once. Once a file gives the
// frame's size, the output's format is asked whether it takes it.
class FrameReader {
 public:
  FrameReader(const Options& options, FramePattern input, FramePattern mask, FramePattern output,
              InputLimits inputLimits)
      : options_(options),
        input_(std::move(input)),
        mask_(std::move(mask)),
        output_(std::move(output)),
        inputLimits_(std::move(inputLimits)) {}

  FrameFiles Read(int frame) {
    const auto start = Clock::now();
    FrameFiles files;
    if (options_.skipExisting) {
      const std::string out = output_.Path(frame);
      std::error_code ec;
      if (fs::exists(out, ec) && !fs::is_directory(out, ec)) {
        files.status = FrameReport::Status::kSkipped;
        return files;
      }
    }
    if (options_.input.empty()) {
      files.depth = options_.depth.value_or(32);
      if (!demo_) {
        World frameWorld = host::MakeDemoFrame(options_.width.value_or(host::kDemoWidth),
                                               options_.height.value_or(host::kDemoHeight));
        if (files.depth != 32) frameWorld = ConvertFloatWorld(frameWorld, files.depth);
        demo_ = std::make_shared<const World>(std::move(frameWorld));
      }
      files.input = demo_;
    } else {
      const std::string path = input_.Path(frame);
      if (!input_.hasField && inputCache_.world) {
        files.input = inputCache_.world;
      } else {
        World world;
        host::ImageFileInfo info;
        host::Plate plate;
        if (const host::Result<> read = host::ReadImage(path, options_.depth.value_or(0), &world,
                                                        &info, inputLimits_.read, &plate);
            !read)
          return Failed(inputLimits_.Explain(read.reason(), info));
        inputCache_ = {path, 0, std::make_shared<const World>(std::move(world)), info,
                       std::make_shared<const host::Plate>(std::move(plate))};
        files.input = inputCache_.world;
      }
      files.plate = inputCache_.plate;
      files.depth = host::DepthOfFormat(files.input->format());
      if (inputCache_.info.file_depth == 32) files.workingGamma = 1.0f;  // linear light
    }
    if (!options_.mask.empty()) {
      const std::string path = mask_.Path(frame);
      if (maskCache_.world && maskCache_.path == path && maskCache_.depth == files.depth) {
        files.mask = maskCache_.world;
      } else {
        World world;
        host::ImageFileInfo info;
        if (const host::Result<> read = host::ReadImage(path, files.depth, &world, &info); !read)
          return Failed("--mask: " + read.reason());
        maskCache_ = {path, files.depth, std::make_shared<const World>(std::move(world)), info, {}};
        files.mask = maskCache_.world;
      }
      const long long plateX = files.plate ? files.plate->spec.x : 0;
      const long long plateY = files.plate ? files.plate->spec.y : 0;
      files.maskAt = {maskCache_.info.x - plateX, maskCache_.info.y - plateY};
    }
    files.readMs = MsSince(start);
    // The demo frame's size was known, and checked, before anything was read.
    if (!options_.input.empty())
      if (const host::Result<> format = OutputFormatTakes(frame, *files.input, files.depth);
          !format)
        return Failed(format.reason());
    return files;
  }

 private:
  struct Cached {
    std::string path;
    int depth = 0;
    std::shared_ptr<const World> world;
    host::ImageFileInfo info;
    std::shared_ptr<const host::Plate> plate;
  };

  // The output format's limits, asked before the frame renders: once for
  // each size and depth that passes (a refusal names the frame's own file).
  host::Result<> OutputFormatTakes(int frame, const World& input, int depth) {
    const std::array<int, 3> key{input.width(), input.height(), depth};
    if (formatTakes_.count(key)) return {};
    host::Result<> takes =
        CheckOutputFormat(options_, output_.Path(frame), input.width(), input.height(), depth);
    if (takes) formatTakes_.insert(key);
    return takes;
  }

  static FrameFiles Failed(std::string error) {
    FrameFiles files;
    files.status = FrameReport::Status::kFailed;
    files.error = std::move(error);
    return files;
  }

  const Options& options_;
  const FramePattern input_, mask_, output_;
  const InputLimits inputLimits_;
  std::shared_ptr<const World> demo_;
  Cached inputCache_, maskCache_;
  std::set<std::array<int, 3>> formatTakes_;  // width, height, depth
};

// A frame of a sequence, one of `frames`, as its --json line.
nlohmann::ordered_json FrameJson(const FrameReport& r, size_t frames) {
  static const char* const kStatus[] = {"rendered", "skipped", "failed"};
  nlohmann::ordered_json j = {{"type", "frame"},
                              {"frame", r.frame},
                              {"index", r.index},
                              {"frames", frames},
                              {"status", kStatus[int(r.status)]},
                              {"input", r.input.empty() ? nlohmann::ordered_json(nullptr)
                                                        : nlohmann::ordered_json(r.input)},
                              {"output", r.output}};
  if (r.status == FrameReport::Status::kFailed) j["error"] = r.error;
  if (r.status == FrameReport::Status::kRendered) {
    j["width"] = r.width;
    j["height"] = r.height;
    j["originX"] = r.originX;
    j["originY"] = r.originY;
    j["depth"] = r.depth;
    if (r.levels >= 0) j["levels"] = r.levels;
    j["readMs"] = r.readMs;
    j["renderMs"] = r.renderMs;
    j["writeMs"] = r.writeMs;
  }
  return j;
}

std::string OnRenderer(const FrameReport& r) {
  return r.renderer.empty() ? "" : " on " + ForDisplay(r.renderer);
}
nlohmann::ordered_json RendererJson(const FrameReport& r) {
  return r.renderer.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.renderer);
}

// The one frame of a render without --frames: a line, or with --json an
// indented object.
void PrintSingle(std::ostream& out, const FrameReport& r, bool json) {
  if (json) {
    nlohmann::ordered_json j = {{"input", r.input.empty() ? nlohmann::ordered_json(nullptr)
                                                          : nlohmann::ordered_json(r.input)},
                                {"output", r.output},
                                {"width", r.width},
                                {"height", r.height},
                                {"originX", r.originX},
                                {"originY", r.originY},
                                {"depth", r.depth}};
    if (r.levels >= 0) j["levels"] = r.levels;
    j["renderer"] = RendererJson(r);
    j["readMs"] = r.readMs;
    j["renderMs"] = r.renderMs;
    j["writeMs"] = r.writeMs;
    out << JsonText(j, 2) << "\n";
  } else {
    const std::string times = Strutil::fmt::format(
        "read {:.0f} ms, render {:.0f} ms, write {:.0f} ms", r.readMs, r.renderMs, r.writeMs);
    out << "rendered " << (r.input.empty() ? "the demo frame" : ForDisplay(r.input, kDisplayedLine))
        << " to " << ForDisplay(r.output, kDisplayedLine) << OnRenderer(r) << ": " << r.width
        << " x " << r.height
        << (r.originX || r.originY
                ? " at " + std::to_string(r.originX) + "," + std::to_string(r.originY)
                : std::string())
        << ", " << host::DepthText(r.depth) << LevelsText(r.levels) << "; " << times << "\n";
  }
}

// The report stage: what the command prints, in the list's order. For one
// frame a line (or a JSON object); for a sequence a JSON line per frame with
// --json, progress on a terminal, and a summary at the end.
class Reporter {
 public:
  Reporter(const Options& options, std::ostream& out, const std::vector<int>& frames,
           const RenderHooks& hooks)
      : options_(options),
        out_(out),
        frames_(frames),
        hooks_(hooks),
        sequence_(options.frames.has_value()),
        progress_(sequence_ && ::isatty(STDERR_FILENO)),
        start_(Clock::now()) {}

  void Done(FrameReport report) {
    report.doneMs = MsSince(start_);
    ++settled_;
    switch (report.status) {
      case FrameReport::Status::kRendered:
        if (rendered_++ == 0) firstMs_ = report.doneMs;
        lastMs_ = report.doneMs;
        last_ = report;
        break;
      case FrameReport::Status::kSkipped: ++skipped_; break;
      case FrameReport::Status::kFailed:
        failed_.push_back(report.frame);
        Error("frame " + std::to_string(report.frame) + ": " + report.error);
        break;
    }
    if (hooks_.frameDone) hooks_.frameDone(report);
    if (!sequence_) {
      PrintSingle(out_, report, options_.json);
    } else {
      if (options_.json) out_ << JsonText(FrameJson(report, frames_.size())) << std::endl;
      NoteOutputFailure(out_);
      if (progress_) ShowProgress(report);
    }
  }

  // A line on standard error, clear of the progress line.
  void Error(const std::string& message) {
    if (progress_) std::cerr << "\r\033[K";
    PrintError(message);
  }

  bool AnyFailed() const { return !failed_.empty(); }

  // The summary; returns the exit code.
  int Finish(int signal, bool stoppedAtFailure) {
    const int code = signal ? 128 + signal : failed_.empty() ? kExitOk : kExitFailure;
    if (progress_) std::cerr << "\r\033[K" << std::flush;
    if (!sequence_) {
      if (signal)
        Error(std::string("stopped by ") + InterruptWatch::Name(signal) +
              (rendered_ ? " once the frame was written" : "; nothing written"));
      return code;
    }
    if (options_.json) {
      out_ << JsonText(SummaryJson(signal ? nlohmann::ordered_json(InterruptWatch::Name(signal))
                                   : stoppedAtFailure ? nlohmann::ordered_json("failure")
                                                      : nlohmann::ordered_json(nullptr),
                                   code))
           << std::endl;
    } else {
      PrintSummary(signal, stoppedAtFailure);
    }
    NoteOutputFailure(out_);
    if (signal)
      Error(std::string("stopped by ") + InterruptWatch::Name(signal) + " with " +
            std::to_string(NotRendered()) + " of " + std::to_string(frames_.size()) +
            " frames not rendered");
    else if (!failed_.empty() && options_.keepGoing)
      Error(std::to_string(failed_.size()) + " of " + std::to_string(frames_.size()) +
            " frames failed: " + FrameListText(failed_));
    return code;
  }

  // The run ends on an error of its own (the plug-in would not start, a
  // --set it refused): with --json the lines still end in a summary, which
  // names the error; the error line itself is the caller's.
  void Abandon(const std::string& error, int code) {
    if (progress_) std::cerr << "\r\033[K" << std::flush;
    if (!sequence_ || !options_.json) return;
    nlohmann::ordered_json j = SummaryJson("error", code);
    j["error"] = error;
    out_ << JsonText(j) << std::endl;
    NoteOutputFailure(out_);
  }

 private:
  size_t NotRendered() const { return frames_.size() - settled_; }

  // The sequence's summary as a line of text.
  void PrintSummary(int signal, bool stoppedAtFailure) {
    const double totalMs = MsSince(start_);
    std::string list = FrameListText(frames_);
    if (list.size() > 40) list = list.substr(0, 37) + "...";
    out_ << "rendered " << rendered_;
    if (rendered_ != frames_.size()) out_ << " of " << frames_.size();
    out_ << (frames_.size() == 1 ? " frame" : " frames") << " (" << list << ") to "
         << ForDisplay(options_.output, kDisplayedLine) << (rendered_ ? OnRenderer(last_) : "");
    if (rendered_) {
      const std::string times =
          Strutil::fmt::format("{:.0f} ms per frame, {} in all", MsPerFrame(), Duration(totalMs));
      out_ << ": " << last_.width << " x " << last_.height << ", " << host::DepthText(last_.depth)
           << LevelsText(last_.levels) << "; " << times;
    }
    if (skipped_) out_ << "; " << skipped_ << " skipped (their output exists)";
    if (!failed_.empty()) out_ << "; " << failed_.size() << " failed: " << FrameListText(failed_);
    if (signal) out_ << "; stopped by " << InterruptWatch::Name(signal);
    if (stoppedAtFailure) out_ << "; stopped at the failed frame";
    if ((signal || stoppedAtFailure) && NotRendered())
      out_ << ", " << NotRendered() << " not rendered";
    out_ << std::endl;
    NoteOutputFailure(out_);
  }

  nlohmann::ordered_json SummaryJson(nlohmann::ordered_json stoppedBy, int code) const {
    return {{"type", "summary"},
            {"frames", frames_.size()},
            {"rendered", rendered_},
            {"skipped", skipped_},
            {"failed", failed_},
            {"notRendered", NotRendered()},
            {"stoppedBy", std::move(stoppedBy)},
            {"renderer", rendered_ ? RendererJson(last_) : nlohmann::ordered_json(nullptr)},
            {"firstFrameMs", rendered_ ? firstMs_ : 0.0},
            {"msPerFrame", MsPerFrame()},
            {"totalMs", MsSince(start_)},
            {"exitCode", code}};
  }

  // The steady rate: the first frame also pays the start-up.
  double MsPerFrame() const {
    if (rendered_ == 0) return 0;
    if (rendered_ == 1) return firstMs_;
    return (lastMs_ - firstMs_) / double(rendered_ - 1);
  }

  void ShowProgress(const FrameReport& report) {
    std::string line = "frame " + std::to_string(report.frame) + " (" +
                       std::to_string(report.index) + " of " + std::to_string(frames_.size()) + ")";
    if (rendered_) {
      line += Strutil::fmt::format(", {:.0f} ms per frame", MsPerFrame());
      if (rendered_ > 1 || settled_ == frames_.size())
        line += ", " + Duration(MsPerFrame() * double(frames_.size() - settled_)) + " left";
    }
    std::cerr << "\r\033[K" << line << std::flush;
  }

  const Options& options_;
  std::ostream& out_;
  const std::vector<int>& frames_;
  const RenderHooks& hooks_;
  const bool sequence_, progress_;
  const Clock::time_point start_;
  size_t settled_ = 0, rendered_ = 0, skipped_ = 0;
  std::vector<int> failed_;
  double firstMs_ = 0, lastMs_ = 0;
  FrameReport last_;
};

// One run of effect-host render through one host: the frames of the list, or
// the one frame without --frames. The frames go through the stages in the
// list's order, three at a time: while frame n renders here, frame n + 1 is
// read ahead on one worker and frame n - 1 written behind on another.
class SequenceRun {
 public:
  SequenceRun(const Options& options, std::ostream& out, const RenderHooks& hooks);
  SequenceRun(const SequenceRun&) = delete;  // the workers hold `this`
  SequenceRun& operator=(const SequenceRun&) = delete;

  // Returns the exit code; throws an Error for what ends the whole run.
  int Run();

 private:
  // A frame on its way through the stages. It stays kRendered until a stage
  // skips it or fails it; either takes it straight to its report.
  struct Frame {
    FrameReport report;
    FrameFiles files;
    World output;
    host::OutputSettings write;  // what the output keeps of its plate
    bool goesOn() const { return report.status == FrameReport::Status::kRendered; }
  };
  struct WriteResult {
    std::string error;
    double ms = 0;
  };
  struct PendingWrite {
    std::future<WriteResult> done;
    FrameReport report;
  };

  void StartFirstRead();
  void SetUpHost();
  void StartHost(float workingGamma);
  Frame ReadAhead(size_t index);
  void CheckMemory(Frame& frame) const;
  void Render(Frame& frame);
  void WriteBehind(Frame frame);
  void SettleWrite();
  void Report(FrameReport report);
  void FinishWork();
  void Abandon(const std::string& error, int code);

  const Options& options_;
  const RenderHooks& hooks_;
  const bool sequence_;
  const std::vector<int> frames_;
  const FramePattern inputPattern_, outputPattern_;
  FrameReader reader_;
  Reporter reporter_;
  host::RenderRequest request_;
  std::unique_ptr<host::Host> host_;
  FrameHeap heap_;
  std::string leaks_;  // the last warning of objects the plug-in left open
  bool stop_ = false;  // a frame failed without --keep-going
  // At most one write in flight; it is settled before anything later is reported.
  std::optional<PendingWrite> pendingWrite_;
  std::future<FrameFiles> nextRead_;
  // The host loaded and set up while the first frame was read, or what failed in that.
  std::unique_ptr<host::Host> setUp_;
  std::exception_ptr setUpFailure_;
  // Started with the run, before the frames' memory, and kept for every
  // frame; without them (the system refused) reads and writes run here.
  // Last, so that they stop before what their work refers to goes.
  host::Worker readWorker_, writeWorker_;
};

// Without --frames a name is the file's own, whatever characters it holds.
FramePattern PatternOf(const std::string& name, bool sequence) {
  if (!sequence) return FramePattern{name, "", 0, false};
  return ParseFramePattern(name).valueOrThrow();
}

// What every frame's render shares; the frame's own fields are set per frame.
host::RenderRequest RequestOf(const Options& options) {
  host::RenderRequest request;
  if (options.comp) {
    request.compWidth = options.comp->first;
    request.compHeight = options.comp->second;
  }
  if (options.layerAt) {
    request.layerX = options.layerAt->first;
    request.layerY = options.layerAt->second;
  }
  request.adjustmentLayer = options.adjustmentLayer;
  request.downsampleX =
      request.downsampleY = {A_long(options.downsample.first), A_u_long(options.downsample.second)};
  request.timeScale = options.fps.first;
  request.timeStep = options.fps.second;
  return request;
}

// Where a frame's layer sits, in its plate's display space: the composition
// is --comp where given, else the plate's display window widened to take in
// its data window (overscan is rendered, not cut), else the layer's own
// size; the layer sits at --layer-at where given, else where the plate's
// data window is.
struct Placement {
  host::Window display;            // the output's display window
  long long compX = 0, compY = 0;  // the composition's top-left in display space
};

host::Result<Placement> PlaceLayer(const Options& options, const FrameFiles& files,
                                   host::RenderRequest& request) {
  const host::Plate* plate = files.plate.get();
  const host::Window data =
      plate ? plate->DataWindow() : host::Window{0, 0, files.input->width(), files.input->height()};
  const host::Window display = plate ? plate->DisplayWindow() : data;
  host::Window comp = display;
  if (options.comp) {
    comp.width = options.comp->first;
    comp.height = options.comp->second;
  } else {
    comp.x = std::min(display.x, data.x);
    comp.y = std::min(display.y, data.y);
    comp.width = std::max(display.x + display.width, data.x + data.width) - comp.x;
    comp.height = std::max(display.y + display.height, data.y + data.height) - comp.y;
  }
  const long long x = options.layerAt ? options.layerAt->first : data.x - comp.x;
  const long long y = options.layerAt ? options.layerAt->second : data.y - comp.y;
  const long long most = host::kMaxImageSide;
  if (comp.width > most || comp.height > most || std::llabs(x) > most || std::llabs(y) > most)
    return host::Refusal{Strutil::fmt::format(
        "its display window ({} x {} at {},{}) and data window ({} x {} at {},{}) put the layer "
        "beyond the {} pixels each way a composition has",
        display.width, display.height, display.x, display.y, data.width, data.height, data.x,
        data.y, most)};
  request.compWidth = A_long(comp.width);
  request.compHeight = A_long(comp.height);
  request.layerX = A_long(x);
  request.layerY = A_long(y);
  // A mask further off than the composition reaches covers nothing of it either way.
  const auto off = [most](long long v) { return A_long(std::clamp(v, -4 * most, 4 * most)); };
  request.maskX = off(files.maskAt.first);
  request.maskY = off(files.maskAt.second);
  return Placement{options.comp ? comp : display, comp.x, comp.y};
}

// What the output of a frame rendered at `placed` keeps of its plate, and
// the command's own choices.
host::OutputSettings OutputOf(const Options& options, const std::string& path,
                              std::shared_ptr<const host::Plate> plate, const Placement& placed,
                              const host::RenderResult& result) {
  const auto [num, den] = options.downsample;
  host::OutputSettings settings;
  const host::Window comp = host::AtResolution({placed.compX, placed.compY, 0, 0}, num, den);
  const PF_LRect& layer = result.layerRect;
  settings.display = host::AtResolution(placed.display, num, den);
  settings.layer = {comp.x + layer.left, comp.y + layer.top, (long long)layer.right - layer.left,
                    (long long)layer.bottom - layer.top};
  settings.x = settings.layer.x + result.output.def().origin_x;
  settings.y = settings.layer.y + result.output.def().origin_y;
  settings.plate = std::move(plate);
  settings.dataFormat = options.dataFormat;
  settings.compression = options.compression;
  settings.software = "effect-host " EFFECT_HOST_VERSION;
  if (options.debugOutput)
    settings.note = [line = "effect-host: " + ForDisplay(path) + ": "](const std::string& text) {
      std::cerr << line + text + "\n" << std::flush;
    };
  return settings;
}

void MarkFailed(FrameReport& report, std::string error) {
  report.status = FrameReport::Status::kFailed;
  report.error = std::move(error);
}

SequenceRun::SequenceRun(const Options& options, std::ostream& out, const RenderHooks& hooks)
    : options_(options),
      hooks_(hooks),
      sequence_(options.frames.has_value()),
      frames_(sequence_ ? *options.frames : std::vector<int>{0}),
      inputPattern_(PatternOf(options.input, sequence_)),
      outputPattern_(PatternOf(options.output, sequence_)),
      reader_(options, inputPattern_, PatternOf(options.mask, sequence_), outputPattern_,
              InputReadLimits(options, host::GetDriverLimits())),
      reporter_(options, out, frames_, hooks),
      request_(RequestOf(options)) {}

// A frame's life: read -> render -> write -> report. A frame skipped or
// failed on the way goes to its report after the write before it; a failure
// stops the run unless --keep-going; a signal stops it between frames.
int SequenceRun::Run() {
  StartFirstRead();
  SetUpHost();
  try {
    for (size_t k = 0; k < frames_.size() && !stop_ && !InterruptWatch::Signal(); ++k) {
      Frame frame = ReadAhead(k);
      if (frame.goesOn()) CheckMemory(frame);
      if (frame.goesOn()) {
        StartHost(frame.files.workingGamma);
        if (InterruptWatch::Signal()) break;  // one came during the read or the start-up
        Render(frame);
      }
      WriteBehind(std::move(frame));
    }
    FinishWork();
  } catch (const host::Error& e) {
    Abandon(e.what(), e.exitCode());
    throw;
  } catch (const std::exception& e) {
    Abandon(e.what(), kExitFailure);
    throw;
  }
  const int signal = InterruptWatch::Signal();
  if (host_) ReportAlerts(*host_);
  return reporter_.Finish(signal, stop_ && reporter_.AnyFailed());
}

// The first frame's memory is faulted in while the plug-in is set up.
void SequenceRun::StartFirstRead() {
  nextRead_ = readWorker_.Submit([this] {
    FrameFiles files = reader_.Read(frames_[0]);
    if (files.input) heap_.Prepare(files.input->width(), files.input->height());
    return files;
  });
}

// The plug-in is loaded and set up (GLOBAL_SETUP loads the OpenGL driver)
// while the first frame is read. What fails in it is reported when a frame
// first needs the host, as if it were started then.
void SequenceRun::SetUpHost() {
  try {
    setUp_ = SetUpRenderHost(options_);
  } catch (...) {
    setUpFailure_ = std::current_exception();
  }
}

// The host starts once, with the first frame's working gamma as a single
// render of that frame would have it.
void SequenceRun::StartHost(float workingGamma) {
  if (host_) return;
  if (setUpFailure_) std::rethrow_exception(std::exchange(setUpFailure_, nullptr));
  host_ = StartRenderHost(options_, workingGamma, std::move(setUp_));
}

// This frame's files, read while the frame before rendered; the next frame's
// read starts at once. The loop waits for one read before it starts the
// next, so the reader works on one frame at a time.
SequenceRun::Frame SequenceRun::ReadAhead(size_t index) {
  Frame frame;
  frame.files = nextRead_.get();
  if (index + 1 < frames_.size())
    nextRead_ =
        readWorker_.Submit([this, next = frames_[index + 1]] { return reader_.Read(next); });
  FrameReport& report = frame.report;
  report.frame = frames_[index];
  report.index = int(index) + 1;
  report.input = options_.input.empty() ? "" : inputPattern_.Path(report.frame);
  report.output = outputPattern_.Path(report.frame);
  report.readMs = frame.files.readMs;
  report.status = frame.files.status;
  report.error = frame.files.error;
  return frame;
}

// Before the host allocates the frame's worlds.
void SequenceRun::CheckMemory(Frame& frame) const {
  const World& input = *frame.files.input;
  if (const host::Result<> memory =
          CheckRenderMemory(options_, input.width(), input.height(), frame.files.depth);
      !memory)
    MarkFailed(frame.report, memory.reason());
}

// The frame's render, on this thread; its files are let go once it is done:
// the output is all the frame still needs.
void SequenceRun::Render(Frame& frame) {
  FrameReport& report = frame.report;
  host_->SetWorkingGamma(options_.workingGamma.value_or(frame.files.workingGamma));
  request_.input = frame.files.input->get();
  request_.mask = frame.files.mask ? frame.files.mask->get() : nullptr;
  request_.currentTime = sequence_ ? A_long(report.frame) * request_.timeStep
                                   : A_long(std::llround(options_.time * request_.timeScale));
  const host::Result<Placement> placed = PlaceLayer(options_, frame.files, request_);
  if (!placed) {
    frame.files = {};
    request_.input = request_.mask = nullptr;
    return MarkFailed(report, "cannot place '" + report.input + "': " + placed.reason());
  }
  heap_.FitToFrame(request_.input->width, request_.input->height);
  std::shared_ptr<const host::Plate> plate = frame.files.plate;
  const auto start = Clock::now();
  host::RenderResult result;
  std::string error;
  try {
    result = host_->RenderFrame(request_);
  } catch (const std::exception& e) {
    if (!sequence_) throw;
    error = e.what();
  }
  report.renderMs = MsSince(start);
  if (hooks_.afterRender) hooks_.afterRender(report.frame);
  frame.files = {};
  request_.input = request_.mask = nullptr;
  if (error.empty() && result.err) {
    error = "the render failed with " + PluginErrorText(result.err);
    if (host_->OutData().return_msg[0]) error += ": " + std::string(host_->OutData().return_msg);
  } else if (error.empty() && !result.output) {
    error = "the render gave no output";
  }
  WarnOfLeaks(*host_, &leaks_);
  if (!error.empty()) return MarkFailed(report, std::move(error));

  const PF_EffectWorld& output = result.output.def();
  report.width = output.width;
  report.height = output.height;
  report.originX = output.origin_x;
  report.originY = output.origin_y;
  report.depth = host::DepthOfFormat(result.output.format());
  report.renderer = PluginRenderer(*host_);
  // Another plug-in renders through the same protocol, but has no levels.
  report.levels =
      IsThisEffect(*host_)
          ? ComputeSettings(*host_, output, request_.downsampleX, request_.downsampleY).levelCount
          : -1;
  frame.write = OutputOf(options_, report.output, std::move(plate), *placed, result);
  frame.output = std::move(result.output);
}

// The frame before is settled first (so that at most one write is in flight
// and reports keep the list's order); then this frame's output is written on
// a worker, or, when it has none, the frame goes to its report.
void SequenceRun::WriteBehind(Frame frame) {
  SettleWrite();
  if (stop_) return;  // the frame before stopped the run: this one is not rendered
  if (!frame.goesOn()) return Report(std::move(frame.report));
  // A signal abandons the frame just rendered: nothing of it is on disk yet.
  if (InterruptWatch::Signal()) return;
  auto write = [path = frame.report.output, world = std::move(frame.output),
                settings = std::move(frame.write)] {
    const auto start = Clock::now();
    WriteResult written{host::WriteImage(path, world.def(), settings).reason(), 0};
    written.ms = MsSince(start);
    return written;
  };
  pendingWrite_ = PendingWrite{writeWorker_.Submit(std::move(write)), std::move(frame.report)};
}

// Waits for the write in flight, if any, and reports its frame.
void SequenceRun::SettleWrite() {
  if (!pendingWrite_) return;
  const WriteResult written = pendingWrite_->done.get();
  FrameReport report = std::move(pendingWrite_->report);
  pendingWrite_.reset();
  report.writeMs = written.ms;
  if (!written.error.empty()) MarkFailed(report, written.error);
  Report(std::move(report));
}

// A frame's end, in the list's order. A failed frame ends a single render
// with its error, and a sequence unless --keep-going.
void SequenceRun::Report(FrameReport report) {
  const bool failed = report.status == FrameReport::Status::kFailed;
  if (failed && !sequence_) throw host::Error(report.error);
  reporter_.Done(std::move(report));
  if (failed && !options_.keepGoing) stop_ = true;
}

// The list is through (or stopped): no worker is left running.
void SequenceRun::FinishWork() {
  SettleWrite();
  if (nextRead_.valid()) nextRead_.wait();
  InterruptWatch::WorkDone();
  // A run that went through its list without the host (every frame skipped,
  // or failed with --keep-going) still checks the project and the --set
  // values, and saves the project, as a frame's render would have.
  if (!host_ && !stop_ && !InterruptWatch::Signal())
    StartHost(options_.workingGamma.value_or(2.2f));
}

// What ends the whole run (an exception) still leaves the frames before it
// settled and reported.
void SequenceRun::Abandon(const std::string& error, int code) {
  if (sequence_) {
    try {
      SettleWrite();
    } catch (...) {
    }
  }
  if (nextRead_.valid()) nextRead_.wait();
  InterruptWatch::WorkDone();
  reporter_.Abandon(error, code);
}

}  // namespace

int RenderFrames(const Options& options, std::ostream& out, const RenderHooks& hooks) {
  return SequenceRun(options, out, hooks).Run();
}

void ReportRunRefused(const Options& options, std::ostream& out, const std::string& error,
                      int code) {
  if (!options.frames) return;
  const RenderHooks none;
  Reporter(options, out, *options.frames, none).Abandon(error, code);
}

}  // namespace sorvanel::cli
