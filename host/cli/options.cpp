#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <numeric>
#include <sstream>

#include "cli.h"
#include "devices.h"
#include "image_io.h"
#include "frame_list.h"
#include "sequence.h"
#include "support.h"

namespace sorvanel::cli {

namespace {

// Sizes: the effect keeps them in 16 bits. A layer placed further out than
// that lies outside any composition.
constexpr int kMaxSide = int(host::kMaxImageSide);
const std::string kSides = "from 1 to " + std::to_string(kMaxSide);
const std::string kPlaces = "from -" + std::to_string(kMaxSide) + " to " + std::to_string(kMaxSide);

bool IsSide(int n) { return n >= 1 && n <= kMaxSide; }
bool IsPlace(int n) { return n >= -kMaxSide && n <= kMaxSide; }

// A value of the command line inside a message.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  (quoted += ForDisplay(text)) += '"';
  return quoted;
}

const OptionSpec* FindOption(std::string_view name) {
  for (const auto& o : OptionSpecs())
    if (name == o.name) return &o;
  return nullptr;
}

const OptionSpec* FindShortOption(std::string_view name) {
  for (const auto& o : OptionSpecs())
    if (o.shortName && name == o.shortName) return &o;
  return nullptr;
}

const CommandSpec* FindCommand(std::string_view name) {
  for (const auto& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

std::optional<int> PositiveInt(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::optional<float> PositiveFloat(const std::string& text) {
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0)
    return std::nullopt;
  return value;
}

std::optional<int> Int(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || text.empty() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "AxB" split at `separator` into two whole numbers.
std::optional<std::pair<int, int>> IntPair(const std::string& text, char separator) {
  const auto at = text.find(separator);
  if (at == std::string::npos) return std::nullopt;
  auto a = Int(text.substr(0, at)), b = Int(text.substr(at + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// Frames per second as N/D: "24", "25", "29.97" (2997/100) or "30000/1001".
std::optional<std::pair<int, int>> Fps(const std::string& text) {
  constexpr long long kMaxTerm = 1000000;
  long long num = 0, den = 1;
  if (const auto slash = text.find('/'); slash != std::string::npos) {
    auto n = PositiveInt(text.substr(0, slash)), d = PositiveInt(text.substr(slash + 1));
    if (!n || !d) return std::nullopt;
    num = *n;
    den = *d;
  } else {
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    if ((whole.empty() && fraction.empty()) || fraction.size() > 6 ||
        (dot != std::string::npos && fraction.empty()))
      return std::nullopt;
    for (const std::string& part : {whole, fraction})
      if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    for (char c : whole + fraction) {
      num = num * 10 + (c - '0');
      if (num > kMaxTerm * kMaxTerm) return std::nullopt;
    }
    for (size_t k = 0; k < fraction.size(); ++k) den *= 10;
  }
  const long long common = std::gcd(num, den);
  if (num == 0) return std::nullopt;
  num /= common;
  den /= common;
  if (num > kMaxTerm || den > kMaxTerm) return std::nullopt;
  return std::pair{int(num), int(den)};
}

std::string DoubleText(double value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

std::string CommandNames() {
  std::string names;
  for (const auto& c : Commands()) names += (names.empty() ? "" : ", ") + std::string(c.name);
  return names;
}

bool Given(const std::vector<std::string>& seen, const char* name) {
  return std::find(seen.begin(), seen.end(), name) != seen.end();
}

// A sequence's file names and frames, or a single frame's names as they
// are: without --frames a name is a plain file name, # and @ included.
std::optional<std::string> CheckSequence(const Options& options,
                                         const std::vector<std::string>& seen) {
  if (!options.frames) {
    for (const char* name : {"keep-going", "skip-existing"})
      if (Given(seen, name)) return "--" + std::string(name) + " goes with --frames";
    return std::nullopt;
  }
  if (options.output.empty()) return std::string("--frames needs -o with a frame number field");
  if (Given(seen, "time"))
    return std::string("--time sets one frame's time; with --frames it follows the frame (--fps)");
  const struct {
    const char* option;
    const std::string& name;
  } names[] = {{"-i", options.input}, {"-o", options.output}, {"--mask", options.mask}};
  for (const auto& [option, name] : names) {
    if (name.empty()) continue;
    auto pattern = ParseFramePattern(name);
    if (auto* error = std::get_if<std::string>(&pattern))
      return std::string(option) + " " + ForDisplay(name) + ": " + *error;
    if (std::string(option) == "-o" && !std::get<FramePattern>(pattern).hasField)
      return "-o " + ForDisplay(name) +
             " has no frame number field (#### or %04d): every frame would overwrite it";
  }
  // The host counts time in whole steps of 1/N s in 32 bits.
  const long long step = options.fps.second;
  for (int frame : *options.frames)
    if (std::llabs(frame) * step > std::numeric_limits<int32_t>::max())
      return "frame " + std::to_string(frame) + " at " + std::to_string(options.fps.first) + "/" +
             std::to_string(options.fps.second) + " frames per second is beyond the host's time";
  return std::nullopt;
}

}  // namespace

std::string Options::PluginPath() const {
  if (!plugin.empty()) return plugin;
  return (executableDir.empty() ? std::string(".") : executableDir) + "/Sorvanel.aex";
}

std::string Usage() {
  std::ostringstream out;
  out << "usage: effect-host COMMAND [OPTIONS]\n\ncommands:\n";
  for (const auto& c : Commands()) {
    out << "  " << c.name << std::string(std::max<size_t>(2, 14 - std::string(c.name).size()), ' ')
        << c.summary << "\n";
    std::string opts;
    for (const auto& name : c.options) {
      const OptionSpec* o = FindOption(name);
      opts += ' ';
      if (o && o->shortName) (opts += o->shortName) += '/';
      (opts += "--") += name;
    }
    if (!opts.empty()) out << std::string(16, ' ') << "options:" << opts << "\n";
  }
  out << "\noptions:\n";
  for (const auto& o : OptionSpecs()) {
    std::string left = (o.shortName ? std::string(o.shortName) + ", " : std::string()) + "--" +
                       o.name + (o.metavar ? std::string(" ") + o.metavar : "");
    out << "  " << left << std::string(std::max<size_t>(2, 26 - left.size()), ' ') << o.help
        << (o.repeatable ? " (repeatable)" : "") << "\n";
  }
  out << "\nexit codes: 0 done, 1 the plug-in or the host failed (or a frame did), 2 bad command "
         "line,\n  130, 143 and 129 stopped by SIGINT, SIGTERM and SIGHUP (no file left "
         "half-written)\n";
  return out.str();
}

std::variant<Options, UsageError> ParseCommandLine(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> seen;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (arg == "-h" || arg == "--help" || arg == "help") {
      options.help = true;
      continue;
    }
    std::string name, value;
    bool inlineValue = false;
    const OptionSpec* spec = nullptr;
    if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
      spec = FindShortOption(arg);
      if (!spec) return UsageError{"unknown option " + ForDisplay(arg)};
      name = spec->name;
    } else if (!arg.starts_with("--")) {
      if (options.command) return UsageError{"unexpected argument " + Quoted(arg)};
      options.command = FindCommand(arg);
      if (!options.command)
        return UsageError{"unknown command " + Quoted(arg) + "; commands: " + CommandNames()};
      continue;
    }
    if (!spec) {
      name = arg.substr(2);
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        inlineValue = true;
      }
      spec = FindOption(name);
      if (!spec) return UsageError{"unknown option --" + ForDisplay(name)};
    }
    if (spec->metavar && !inlineValue) {
      if (k + 1 >= args.size()) return UsageError{"--" + name + " needs a value " + spec->metavar};
      value = args[++k];
    } else if (!spec->metavar && inlineValue) {
      return UsageError{"--" + name + " takes no value"};
    }
    if (!spec->repeatable && std::find(seen.begin(), seen.end(), name) != seen.end())
      return UsageError{"--" + name + " given twice"};
    seen.push_back(name);

    if (name == "plugin") {
      if (value.empty()) return UsageError{"--plugin needs a path"};
      options.plugin = value;
    } else if (name == "json") {
      options.json = true;
    } else if (name == "set") {
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0)
        return UsageError{"--set expects NAME=VALUE, got " + Quoted(value)};
      options.sets.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (name == "working-gamma") {
      options.workingGamma = PositiveFloat(value);
      if (!options.workingGamma)
        return UsageError{"--working-gamma expects a positive number, got " + Quoted(value)};
    } else if (name == "width" || name == "height") {
      auto n = Int(value);
      if (!n || !IsSide(*n))
        return UsageError{"--" + name + " expects a whole number of pixels " + kSides + ", got " +
                          Quoted(value)};
      (name == "width" ? options.width : options.height) = n;
    } else if (name == "input" || name == "output" || name == "mask" || name == "project" ||
               name == "save-project") {
      if (value.empty()) return UsageError{"--" + name + " needs a file name"};
      (name == "input"     ? options.input
       : name == "output"  ? options.output
       : name == "mask"    ? options.mask
       : name == "project" ? options.project
                           : options.saveProject) = value;
    } else if (name == "depth") {
      auto d = Int(value);
      if (!d || (*d != 8 && *d != 16 && *d != 32))
        return UsageError{"--depth expects 8, 16 or 32, got " + Quoted(value)};
      options.depth = d;
    } else if (name == "comp") {
      auto size = IntPair(value, 'x');
      if (!size || !IsSide(size->first) || !IsSide(size->second))
        return UsageError{"--comp expects WIDTHxHEIGHT in whole pixels, each " + kSides + ", got " +
                          Quoted(value)};
      options.comp = size;
    } else if (name == "layer-at") {
      auto at = IntPair(value, ',');
      if (!at || !IsPlace(at->first) || !IsPlace(at->second))
        return UsageError{"--layer-at expects X,Y in whole pixels, each " + kPlaces + ", got " +
                          Quoted(value)};
      options.layerAt = at;
    } else if (name == "adjustment-layer") {
      options.adjustmentLayer = true;
    } else if (name == "downsample") {
      auto f = IntPair(value, '/');
      if (!f || f->first <= 0 || f->second < f->first)
        return UsageError{
            "--downsample expects N/D with 0 < N <= D (1/2 renders at half size), got " +
            Quoted(value)};
      options.downsample = *f;
    } else if (name == "time") {
      double t = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
      if (ec != std::errc() || value.empty() || end != value.data() + value.size() ||
          !std::isfinite(t) || t < 0)
        return UsageError{"--time expects seconds, 0 or more, got " + Quoted(value)};
      options.time = t;
    } else if (name == "gpu") {
      auto index = Int(value);
      if (!index || *index < 0)
        return UsageError{
            "--gpu expects a device index (0, 1, ...: effect-host devices lists "
            "them), got " +
            Quoted(value)};
      options.gpu = index;
    } else if (name == "debug-output") {
      options.debugOutput = true;
    } else if (name == "frames") {
      auto frames = ParseFrameList(value);
      if (auto* error = std::get_if<std::string>(&frames)) return UsageError{"--frames: " + *error};
      options.frames = std::move(std::get<std::vector<int>>(frames));
    } else if (name == "fps") {
      auto fps = Fps(value);
      if (!fps)
        return UsageError{"--fps expects frames per second (24, 29.97, 30000/1001), got " +
                          Quoted(value)};
      options.fps = *fps;
    } else if (name == "keep-going") {
      options.keepGoing = true;
    } else if (name == "skip-existing") {
      options.skipExisting = true;
    }
  }
  if (options.help) return options;
  if (!options.command) return UsageError{"no command given; commands: " + CommandNames()};
  for (const auto& name : seen)
    if (std::find(options.command->options.begin(), options.command->options.end(), name) ==
        options.command->options.end())
      return UsageError{std::string("command ") + options.command->name + " takes no option --" +
                        name};
  if (options.width.has_value() != options.height.has_value())
    return UsageError{"--width and --height go together"};
  if (std::string(options.command->name) == "render") {
    if (options.output.empty() && options.saveProject.empty())
      return UsageError{"render needs -o OUT (or --save-project FILE alone)"};
    if (!options.input.empty() && options.width)
      return UsageError{
          "--width and --height size the demo frame; the input file has its own size"};
    if (options.layerAt && !options.comp) return UsageError{"--layer-at needs --comp WIDTHxHEIGHT"};
    if (auto error = CheckSequence(options, seen)) return UsageError{*error};
    // The host counts time in whole steps of 1/SCALE s in 32 bits.
    const int scale = options.fps.first;
    const double latest = double(std::numeric_limits<int32_t>::max() / scale);
    if (options.time > latest) {
      const std::string fps =
          std::to_string(scale) +
          (options.fps.second == 1 ? std::string() : "/" + std::to_string(options.fps.second));
      return UsageError{"--time " + DoubleText(options.time) +
                        " is beyond the host's time: at most " + DoubleText(latest) +
                        " seconds at " + fps + " frames per second"};
    }
  }
  return options;
}

namespace {

// A report lost to a full disk or a closed pipe (SIGPIPE ignored) is a
// failure: the caller would otherwise take a run it cannot see for done.
int ReportWritten(int code) {
  errno = 0;
  std::cout.flush();
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && !std::ferror(stdout) && std::cout.good()) return code;
  PrintError(std::string("cannot write standard output") +
             (error ? std::string(": ") + std::strerror(error) : std::string()));
  return code == kExitOk ? kExitFailure : code;
}

int RunParsed(const std::vector<std::string>& args, const std::string& executableDir) {
  auto parsed = ParseCommandLine(args);
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    PrintError(error->message + " (see effect-host --help)");
    return kExitUsage;
  }
  Options& options = std::get<Options>(parsed);
  if (options.help) {
    std::cout << Usage();
    return kExitOk;
  }
  options.executableDir = executableDir;
  // Before anything is read; `devices` lists the devices whatever was named.
  if (std::string(options.command->name) != "devices")
    if (auto refused = NameGpu(options)) {
      PrintError(refused->what());
      return refused->exitCode();
    }
  return options.command->run(options);
}

}  // namespace

int Run(const std::vector<std::string>& args, const std::string& executableDir) {
  // The process ends soon after: a render's reported exit code must be the one it returns.
  InterruptWatch::IgnoreAfterwards();
  return ReportWritten(RunParsed(args, executableDir));
}

}  // namespace sorvanel::cli
