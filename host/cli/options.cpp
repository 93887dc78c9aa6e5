// The command line read through the option table: each option's row says how
// it is written, what it means and how its value is stored; what holds across
// options (the command takes them, --width goes with --height, a sequence's
// names and times) is checked once all are read.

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

#include "cli.h"
#include "devices.h"
#include "image_io.h"
#include "frame_list.h"
#include "plate.h"
#include "sequence.h"
#include "suggest.h"
#include "support.h"

namespace sorvanel::cli {

namespace {

using host::Refusal;
using host::Result;

// Sizes: the effect keeps them in 16 bits. A layer placed further out than
// that lies outside any composition.
constexpr int kMaxSide = int(host::kMaxImageSide);
// Message fragments for the range checks: kSides reads as "from 1 to N" and kPlaces as "from -N to
// N", with N being kMaxSide.
const std::string kSides = "from 1 to " + std::to_string(kMaxSide);
const std::string kPlaces = "from -" + std::to_string(kMaxSide) + " to " + std::to_string(kMaxSide);

// IsSide and IsPlace are passed by pointer to StorePair as its range test. A side must be at least
// one pixel. A place may be negative, so a layer can start left of or above the composition.
bool IsSide(int n) { return n >= 1 && n <= kMaxSide; }
bool IsPlace(int n) { return n >= -kMaxSide && n <= kMaxSide; }

// A value of the command line inside a message.
std::string Quoted(const std::string& text) {
  // The quotes go around the ForDisplay form of the text, so what the user typed is shown between
  // double quotes inside a refusal.
  std::string quoted = "\"";
  (quoted += ForDisplay(text)) += '"';
  return quoted;
}

// Parses the whole text or nothing: from_chars stops at the first character that is not a digit,
// so "24x" leaves `end` short and is refused. Zero and negative values are refused too, and so is
// an empty string, because from_chars fails on it.
std::optional<int> PositiveInt(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// from_chars also accepts "inf" and "nan", so the isfinite test is what keeps them out. "0" and
// "-1.5" are refused by the sign test.
std::optional<float> PositiveFloat(const std::string& text) {
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0)
    return std::nullopt;
  return value;
}

// Zero and negatives pass. A number that does not fit in int makes from_chars report
// result_out_of_range, and the text is refused.
std::optional<int> Int(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || text.empty() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "AxB" split at `separator` into two whole numbers.
std::optional<std::pair<int, int>> IntPair(const std::string& text, char separator) {
  // Splits at the first separator only: "1920x1080" gives (1920, 1080). "1x2x3" leaves "2x3" as
  // the second part, which Int refuses. Both halves must be non-empty.
  const auto at = text.find(separator);
  if (at == std::string::npos) return std::nullopt;
  auto a = Int(text.substr(0, at)), b = Int(text.substr(at + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// Frames per second as N/D: "24", "25", "29.97" (2997/100) or "30000/1001".
std::optional<std::pair<int, int>> Fps(const std::string& text) {
  // Every reduced term must fit in kMaxTerm so that the result fits in int. Decimals are read as
  // digits over a power of ten, at most six fractional digits.
  constexpr long long kMaxTerm = 1000000;
  long long num = 0, den = 1;
  if (const auto slash = text.find('/'); slash != std::string::npos) {
    // An explicit fraction N/D takes both terms as positive whole numbers; "0/1" and "24/0" are
    // refused here.
    auto n = PositiveInt(text.substr(0, slash)), d = PositiveInt(text.substr(slash + 1));
    if (!n || !d) return std::nullopt;
    num = *n;
    den = *d;
  } else {
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Refuses "" and ".", a trailing dot such as "24.", and more than six fractional digits. ".5"
    // is accepted: an empty whole part with a fraction is read as 5/10.
    if ((whole.empty() && fraction.empty()) || fraction.size() > 6 ||
        (dot != std::string::npos && fraction.empty()))
      return std::nullopt;
    for (const std::string& part : {whole, fraction})
      if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Builds the numerator from all digits: "29.97" gives 2997. The cap at kMaxTerm squared stops
    // the loop before a long run of digits could overflow long long.
    for (char c : whole + fraction) {
      num = num * 10 + (c - '0');
      if (num > kMaxTerm * kMaxTerm) return std::nullopt;
    }
    // The denominator is ten to the number of fractional digits: "29.97" gives 100, and "24" keeps
    // 1.
    for (size_t k = 0; k < fraction.size(); ++k) den *= 10;
  }
  // gcd(0, den) is den, so the zero test after it still sees the unreduced 0 and refuses "0" or
  // "0.0". Worked example: "23.976" is 23976/1000, the gcd is 8, and the result is 2997/125.
  const long long common = std::gcd(num, den);
  if (num == 0) return std::nullopt;
  num /= common;
  den /= common;
  // The bound applies after reduction: "2000000/2" reduces to 1000000/1 and is accepted, while
  // "1000001/1" is refused.
  if (num > kMaxTerm || den > kMaxTerm) return std::nullopt;
  return std::pair{int(num), int(den)};
}

// ---------------------------------------------------------------- storing values

// "--NAME expects WHAT, got "VALUE"": how a value of the wrong form is refused.
Refusal Expects(const char* name, const std::string& what, const std::string& value) {
  // The refusal every value check uses, naming the option by its long name even when the short one
  // was typed.
  return Refusal{"--" + std::string(name) + " expects " + what + ", got " + Quoted(value)};
}

// A switch ignores the name and the value. ReadOption refuses "--json=x", so a switch never
// arrives here with text.
template <bool Options::*flag>
Result<> Switch(Options& options, const char*, const std::string&) {
  options.*flag = true;
  return {};
}

// Refuses an empty name, such as "--output=" or an empty argument after -o. The name is otherwise
// stored as typed; frame patterns in it are checked later by CheckSequence.
template <std::string Options::*field>
Result<> FileName(Options& options, const char* name, const std::string& value) {
  if (value.empty()) return Refusal{"--" + std::string(name) + " needs a file name"};
  options.*field = value;
  return {};
}

// A refused value leaves the field as it was; no check across options runs once a value has been
// refused.
template <std::optional<int> Options::*field>
Result<> Side(Options& options, const char* name, const std::string& value) {
  auto n = Int(value);
  if (!n || !IsSide(*n)) return Expects(name, "a whole number of pixels " + kSides, value);
  options.*field = n;
  return {};
}

Result<> Plugin(Options& options, const char*, const std::string& value) {
  if (value.empty()) return Refusal{"--plugin needs a path"};
  options.plugin = value;
  return {};
}

// Only the first '=' splits, so "Label=a=b" stores name "Label" and value "a=b". An empty name is
// refused, but an empty value is kept. Each --set is appended, in the order given.
Result<> Set(Options& options, const char* name, const std::string& value) {
  const auto eq = value.find('=');
  if (eq == std::string::npos || eq == 0) return Expects(name, "NAME=VALUE", value);
  options.sets.emplace_back(value.substr(0, eq), value.substr(eq + 1));
  return {};
}

// The parsed value goes into the field before it is checked; a refused value leaves it empty.
Result<> WorkingGamma(Options& options, const char* name, const std::string& value) {
  options.workingGamma = PositiveFloat(value);
  if (!options.workingGamma) return Expects(name, "a positive number", value);
  return {};
}

// Only 8, 16 and 32 are accepted.
Result<> Depth(Options& options, const char* name, const std::string& value) {
  auto d = Int(value);
  if (!d || (*d != 8 && *d != 16 && *d != 32)) return Expects(name, "8, 16 or 32", value);
  options.depth = d;
  return {};
}

// The name must be one that host::DataFormatType knows; the refusal lists host::kDataFormats.
Result<> DataFormat(Options& options, const char* name, const std::string& value) {
  if (host::DataFormatType(value) == OIIO::TypeDesc::UNKNOWN)
    return Expects(name, host::kDataFormats, value);
  options.dataFormat = value;
  return {};
}

// Only emptiness is checked here. For render with -o, CheckRender passes the name to
// host::CheckOutputChoices together with the output file and the data format.
Result<> Compression(Options& options, const char* name, const std::string& value) {
  if (value.empty()) return Expects(name, "a compression name (zip, piz, dwaa:45, ...)", value);
  options.compression = value;
  return {};
}

// Two whole numbers joined by `separator`, each `inRange`; `form` as in "expects FORM, got".
Result<> StorePair(std::optional<std::pair<int, int>>& pair, char separator, bool (*inRange)(int),
                   const char* name, const std::string& form, const std::string& value) {
  // The pair is stored only when both numbers are in range; otherwise the whole value is refused.
  auto read = IntPair(value, separator);
  if (!read || !inRange(read->first) || !inRange(read->second)) return Expects(name, form, value);
  pair = read;
  return {};
}

// Sides go through IsSide: "0x1080" is refused.
Result<> Comp(Options& options, const char* name, const std::string& value) {
  return StorePair(options.comp, 'x', &IsSide, name, "WIDTHxHEIGHT in whole pixels, each " + kSides,
                   value);
}

// Places go through IsPlace, so "-100,50" is a valid corner.
Result<> LayerAt(Options& options, const char* name, const std::string& value) {
  return StorePair(options.layerAt, ',', &IsPlace, name, "X,Y in whole pixels, each " + kPlaces,
                   value);
}

// Requires 0 < N <= D: "1/2" and "3/4" are accepted; "2/1", "0/1" and "1/-2" are refused. The
// fraction is stored as written, not reduced.
Result<> Downsample(Options& options, const char* name, const std::string& value) {
  auto f = IntPair(value, '/');
  if (!f || f->first <= 0 || f->second < f->first)
    return Expects(name, "N/D with 0 < N <= D (1/2 renders at half size)", value);
  options.downsample = *f;
  return {};
}

// Refuses empty text, trailing characters, inf and nan, and negative times. The upper bound
// depends on --fps and is checked in CheckRender.
Result<> Time(Options& options, const char* name, const std::string& value) {
  double t = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
  if (ec != std::errc() || value.empty() || end != value.data() + value.size() ||
      !std::isfinite(t) || t < 0)
    return Expects(name, "seconds, 0 or more", value);
  options.time = t;
  return {};
}

// The device is only looked up here. Which GPU is used is decided later, by NameGpu in RunParsed.
Result<> Gpu(Options& options, const char* name, const std::string& value) {
  auto index = GpuIndex(value);
  if (!index)
    return Expects(name, "a device index (0, 1, ...: effect-host devices lists them)", value);
  options.gpu = index;
  return {};
}

// ParseFrameList's own reason is kept and prefixed with the option's name.
Result<> Frames(Options& options, const char*, const std::string& value) {
  auto frames = ParseFrameList(value);
  if (!frames) return Refusal{"--frames: " + frames.reason()};
  options.frames = std::move(frames).value();
  return {};
}

Result<> FramesPerSecond(Options& options, const char* name, const std::string& value) {
  auto fps = Fps(value);
  if (!fps) return Expects(name, "frames per second (24, 29.97, 30000/1001)", value);
  options.fps = *fps;
  return {};
}

// ---------------------------------------------------------------- reading the arguments

const OptionSpec* FindShortOption(std::string_view name) {
  // Compares the whole argument, dash included ("-i"), with each row's short name. Rows without
  // one are skipped.
  for (const auto& o : OptionSpecs())
    if (o.shortName && name == o.shortName) return &o;
  return nullptr;
}

// Exact, case-sensitive match against the command table; prefixes are not accepted.
const CommandSpec* FindCommand(std::string_view name) {
  for (const auto& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

// The command names joined with ", ", for messages.
std::string CommandNames() {
  std::string names;
  for (const auto& c : Commands()) names += (names.empty() ? "" : ", ") + std::string(c.name);
  return names;
}

// What a mistyped command or option is compared with.
std::vector<std::string> CommandList() {
  std::vector<std::string> names;
  for (const auto& c : Commands()) names.emplace_back(c.name);
  return names;
}

std::vector<std::string> LongOptionNames() {
  // help and version have no rows in the table; ReadArguments handles them directly. They are
  // added here so that a misspelling or a single-dash form of either is still recognised.
  std::vector<std::string> names = {"help", "version"};
  for (const auto& o : OptionSpecs()) names.emplace_back(o.name);
  return names;
}

// `seen` holds long names, whichever form was typed, so Given(seen, "input") is also true after
// -i.
bool Given(const std::vector<std::string>& seen, const char* name) {
  return std::find(seen.begin(), seen.end(), name) != seen.end();
}

// "-i", "--input[=VALUE]" or a long option after one dash; anything else is
// a command or an argument.
bool IsOption(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

// oiiotool and ffmpeg take long options after one dash (-frames); here they
// take two, and a user coming from them is told so.
Refusal SingleDashRefusal(const std::string& arg) {
  // The name runs from after the dash up to an '=', or to the end of the argument. When there is
  // no '=', find gives npos, npos - 1 wraps around, and substr takes the rest: "-frames=1-10" and
  // "-frames" both give "frames".
  const std::string name = arg.substr(1, arg.find('=') - 1);
  const std::vector<std::string> names = LongOptionNames();
  if (std::find(names.begin(), names.end(), name) != names.end())
    return Refusal{"-" + name + ": long options take two dashes: --" + name};
  return Refusal{"unknown option " + ForDisplay(arg) + DidYouMean(name, names, "--")};
}

// Carries the table row and the raw value text to the row's store function.
struct WrittenOption {
  const OptionSpec* spec;
  std::string value;  // empty for a switch
};

// The option at args[k] and its value, inline (--fps=24) or the next
// argument, which `k` is moved onto.
Result<WrittenOption> ReadOption(const std::vector<std::string>& args, size_t& k) {
  // `arg` refers into `args`, so it stays valid while `k` moves forward.
  const std::string& arg = args[k];
  if (!arg.starts_with("--")) {
    // An argument of exactly two characters, such as "-i", is a short option. Anything longer
    // after a single dash, "-i=x" included, goes to SingleDashRefusal.
    if (arg.size() > 2) return SingleDashRefusal(arg);
    const OptionSpec* spec = FindShortOption(arg);
    if (!spec) return Refusal{"unknown option " + ForDisplay(arg)};
    if (!spec->metavar) return WrittenOption{spec, ""};
    if (k + 1 >= args.size()) return Refusal{arg + " needs a value " + spec->metavar};
    // The next word is taken whatever it is: "-o --json" stores "--json" as the output name.
    return WrittenOption{spec, args[++k]};
  }
  // Splits at the first '=' only: "--set=Tint/Mode=2" gives name "set" and value "Tint/Mode=2".
  std::string name = arg.substr(2), value;
  const auto eq = name.find('=');
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  const OptionSpec* spec = FindOption(name);
  if (!spec)
    return Refusal{"unknown option --" + ForDisplay(name) +
                   DidYouMean(name, LongOptionNames(), "--")};
  // A value written inline may be empty ("--fps="); it is still handed to the store, which decides
  // whether to refuse it.
  if (spec->metavar && eq == std::string::npos) {
    if (k + 1 >= args.size()) return Refusal{"--" + name + " needs a value " + spec->metavar};
    value = args[++k];
  } else if (!spec->metavar && eq != std::string::npos) {
    return Refusal{"--" + name + " takes no value"};
  }
  return WrittenOption{spec, value};
}

// ---------------------------------------------------------------- checks across options

// A sequence's file names and frames, or a single frame's names as they
// are: without --frames a name is a plain file name, # and @ included.
Result<> CheckSequence(const Options& options, const std::vector<std::string>& seen) {
  // Without --frames the sequence-only switches are refused, and names are left as plain file
  // names.
  if (!options.frames) {
    for (const char* name : {"keep-going", "skip-existing"})
      if (Given(seen, name)) return Refusal{"--" + std::string(name) + " goes with --frames"};
    return {};
  }
  // The output is required because, with a frame number field, it names each frame's file.
  if (options.output.empty()) return Refusal{"--frames needs -o with a frame number field"};
  if (Given(seen, "time"))
    return Refusal{"--time sets one frame's time; with --frames it follows the frame (--fps)"};
  // References into `options`, so the loop checks the stored names without copying them. Empty
  // names, such as an absent --mask, are skipped.
  const struct {
    const char* option;
    const std::string& name;
  } names[] = {{"-i", options.input}, {"-o", options.output}, {"--mask", options.mask}};
  for (const auto& [option, name] : names) {
    if (name.empty()) continue;
    const auto pattern = ParseFramePattern(name);
    if (!pattern)
      return Refusal{std::string(option) + " " + ForDisplay(name) + ": " + pattern.reason()};
    // Only -o must carry a frame number field. Inputs without one are accepted as parsed.
    if (std::string(option) == "-o" && !pattern->hasField)
      return Refusal{"-o " + ForDisplay(name) +
                     " has no frame number field (#### or %04d): every frame would overwrite it"};
  }
  // The host counts time in whole steps of 1/N s in 32 bits.
  const long long step = options.fps.second;
  // Frame f lies at f times D/N seconds, which is f times D steps of 1/N s. At 30000/1001, frame
  // 2200000 gives 2202200000 steps, above 2147483647, and is refused.
  for (int frame : *options.frames)
    if (std::llabs(frame) * step > std::numeric_limits<int32_t>::max())
      return Refusal{"frame " + std::to_string(frame) + " at " + std::to_string(options.fps.first) +
                     "/" + std::to_string(options.fps.second) +
                     " frames per second is beyond the host's time"};
  return {};
}

// Called only for render, after the general checks in CheckTogether have passed.
Result<> CheckRender(const Options& options, const std::vector<std::string>& seen) {
  if (options.output.empty() && options.saveProject.empty())
    return Refusal{"render needs -o OUT (or --save-project FILE alone)"};
  // Only --width is tested; CheckTogether has already made --width and --height come together.
  if (!options.input.empty() && options.width)
    return Refusal{"--width and --height size the demo frame; the input file has its own size"};
  if (options.layerAt && !options.comp) return Refusal{"--layer-at needs --comp WIDTHxHEIGHT"};
  if (auto sequence = CheckSequence(options, seen); !sequence) return sequence;
  if (!options.output.empty())
    if (auto choices =
            host::CheckOutputChoices(options.output, options.dataFormat, options.compression);
        !choices)
      return choices;
  // The host counts time in whole steps of 1/SCALE s in 32 bits.
  const int scale = options.fps.first;
  // Integer division truncates the bound to whole seconds: at 24 frames per second, 2147483647 /
  // 24 gives 89478485 seconds.
  const double latest = double(std::numeric_limits<int32_t>::max() / scale);
  if (options.time > latest) {
    // The message writes the rate as "24" when D is 1, and as "30000/1001" otherwise.
    const std::string fps =
        std::to_string(scale) +
        (options.fps.second == 1 ? std::string() : "/" + std::to_string(options.fps.second));
    return Refusal{"--time " + DoubleText(options.time) + " is beyond the host's time: at most " +
                   DoubleText(latest) + " seconds at " + fps + " frames per second"};
  }
  return {};
}

Result<> CheckTogether(const Options& options, const std::vector<std::string>& seen) {
  // Every other check needs a command, so its absence is refused first.
  if (!options.command) return Refusal{"no command given; commands: " + CommandNames()};
  const auto& taken = options.command->options;
  // The first option the command does not take is named by its long name, even if it was typed as
  // -i.
  for (const auto& name : seen)
    if (std::find(taken.begin(), taken.end(), name) == taken.end())
      return Refusal{std::string("command ") + options.command->name + " takes no option --" +
                     name};
  if (options.width.has_value() != options.height.has_value())
    return Refusal{"--width and --height go together"};
  // Only render has checks of its own.
  if (std::string(options.command->name) == "render") return CheckRender(options, seen);
  return {};
}

}  // namespace

const std::vector<OptionSpec>& OptionSpecs() {
  // A function-local static: the table is built on the first call and shared after that. The store
  // functions above hold each row's value rules. The row for --set passes true after its store,
  // which lets it be given more than once.
  static const std::vector<OptionSpec> specs = {
      {"plugin", "PATH", "the plug-in to load (default: Sorvanel.aex beside effect-host)", &Plugin},
      {"json", nullptr, "print for scripts, as JSON", &Switch<&Options::json>},
      {"set", "NAME=VALUE",
       "change a control as a user would: NAME is its name, its group path (Tint/Mode), #INDEX or "
       "id:DISKID; popups take choice names or numbers, checkboxes on/off, colours #RRGGBB, "
       "angles degrees",
       &Set, nullptr, true},
      {"working-gamma", "G",
       "approximate gamma of the composition's working colour space (default 2.2; render: 1.0 for "
       "float input files)",
       &WorkingGamma},
      {"width", "W", "output width in pixels (settings), demo frame width (render); default 1920",
       &Side<&Options::width>},
      {"height", "H",
       "output height in pixels (settings), demo frame height (render); default 1080",
       &Side<&Options::height>},
      {"input", "FILE",
       "image to render (PNG, TIFF, OpenEXR, JPEG, ...); without it the demo frame",
       &FileName<&Options::input>, "-i"},
      {"output", "FILE", "image to write; the format follows the extension",
       &FileName<&Options::output>, "-o"},
      {"depth", "8|16|32",
       "bits per channel of the render (default: the input's; 32 for the demo frame)", &Depth},
      {"data-format", "TYPE",
       "the output's data type: uint8, uint16, half or float (default: the input file's where the "
       "output format stores it, else the render's depth)",
       &DataFormat, "-d"},
      {"compression", "NAME",
       "the output's compression as oiiotool's: none, rle, zip, piz, dwaa:45, ... (default: an "
       "OpenEXR input's for an OpenEXR output, else the format's own)",
       &Compression},
      {"mask", "FILE",
       "image for the Mask Layer control (its alpha or luminance by Mask/Mode), placed by its "
       "windows as the input is",
       &FileName<&Options::mask>},
      {"project", "FILE",
       "parameter values to start from (JSON by disk id); --set applies after it",
       &FileName<&Options::project>},
      {"save-project", "FILE", "write the parameter values used to FILE (JSON by disk id)",
       &FileName<&Options::saveProject>},
      {"comp", "WxH",
       "composition size; the layer sits inside it (default: the input file's display window, "
       "else the layer's size)",
       &Comp},
      {"layer-at", "X,Y",
       "the layer's top-left corner in the composition (default: where the input file's data "
       "window is, else 0,0)",
       &LayerAt},
      {"adjustment-layer", nullptr,
       "the layer is an adjustment layer: the output covers the whole composition",
       &Switch<&Options::adjustmentLayer>},
      {"downsample", "N/D",
       "the host's resolution factor, 1/2 renders a draft at half size (default 1/1)", &Downsample},
      {"time", "SECONDS", "the current time of a single frame (default 0)", &Time},
      {"frames", "LIST",
       "render a sequence: the frames for the frame number field of -i, -o and --mask (#### or "
       "%04d: 0042, @: 42), e.g. 1001-1240, 1-100x5, 1,3,10-20",
       &Frames},
      {"fps", "FPS",
       "frames per second of the composition's time: 24, 25, 29.97, 30000/1001 (default 24)",
       &FramesPerSecond},
      {"keep-going", nullptr,
       "with --frames: after a failed frame render the rest, then list the failed ones",
       &Switch<&Options::keepGoing>},
      {"skip-existing", nullptr, "with --frames: leave frames whose output file exists",
       &Switch<&Options::skipExisting>},
      {"debug-output", nullptr, "show the plug-in's diagnostic lines on standard error",
       &Switch<&Options::debugOutput>},
      {"gpu", "N",
       "render on EGL device N (effect-host devices lists them; default: SORVANEL_GPU, else the "
       "GPU the queue gave (CUDA_VISIBLE_DEVICES, render nodes the task may open), else the "
       "first GPU, else the CPU)",
       &Gpu},
  };
  return specs;
}

// Exact match only: there are no abbreviations, so "--out" is not --output.
const OptionSpec* FindOption(std::string_view name) {
  for (const auto& o : OptionSpecs())
    if (name == o.name) return &o;
  return nullptr;
}

std::string Options::PluginPath() const {
  if (!plugin.empty()) return plugin;
  // When no directory is known, the plug-in is looked for in the current directory.
  return (executableDir.empty() ? std::string(".") : executableDir) + "/Sorvanel.aex";
}

namespace {

// The option at args[k] read and stored; `k` moves past its value.
Result<> StoreOption(const std::vector<std::string>& args, size_t& k, Options& options,
                     std::vector<std::string>& seen) {
  // The option is recorded in `seen` before its value is stored, so a refused value still counts
  // as given.
  auto written = ReadOption(args, k);
  if (!written) return Refusal{written.reason()};
  const OptionSpec& spec = *written->spec;
  // Repeats are refused unless the row marks the option as repeatable.
  if (!spec.repeatable && Given(seen, spec.name))
    return Refusal{"--" + std::string(spec.name) + " given twice"};
  seen.push_back(spec.name);
  return spec.store(options, spec.name, written->value);
}

// A word after the command. oiiotool takes its inputs bare; here an input
// follows -i.
Refusal UnexpectedArgument(const std::string& arg, const Options& options,
                           const std::vector<std::string>& seen) {
  // The hint about -i is added only when the command takes --input and no input has been given
  // yet.
  std::string line = "unexpected argument " + Quoted(arg);
  const auto& taken = options.command->options;
  if (std::find(taken.begin(), taken.end(), "input") != taken.end() && !Given(seen, "input"))
    line += "; an input file is given with -i";
  return Refusal{line};
}

struct ReadLine {
  // Kept even when the verdict is a refusal, so that RunParsed can point the error at the
  // command's help.
  Options options;  // the command in it names the help an error points at
  Result<> verdict;
};

// The arguments read to their end, the first mistake kept: --help further
// on still counts, and wins over the mistake unless the command it would
// be for is unknown. -V and --version ask for the version; help or the
// version leaves the checks across options out.
ReadLine ReadArguments(const std::vector<std::string>& args) {
  // The whole command line is always read, so a later --help is still seen after an error.
  ReadLine line;
  Options& options = line.options;
  std::vector<std::string> seen;
  bool unknownCommand = false;
  // Keeps the first refusal. Later steps run, but their outcomes are dropped.
  const auto keepFirst = [&line](Result<> step) {
    if (line.verdict && !step) line.verdict = std::move(step);
  };
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    // "help" is recognised as a bare word anywhere, so "render help" asks for render's help.
    if (arg == "-h" || arg == "--help" || arg == "help") {
      options.help = true;
    } else if (arg == "-V" || arg == "--version") {
      options.version = true;
    } else if (IsOption(arg)) {
      keepFirst(StoreOption(args, k, options, seen));
    } else if (options.command) {
      keepFirst(UnexpectedArgument(arg, options, seen));
    } else if (!unknownCommand) {
      options.command = FindCommand(arg);
      unknownCommand = !options.command;
      if (unknownCommand)
        keepFirst(Refusal{"unknown command " + Quoted(arg) + "; commands: " + CommandNames() +
                          DidYouMean(arg, CommandList())});
    }
  }
  // Help overrides any earlier mistake unless the command is unknown: "render --fps=x --help"
  // shows render's help, while "rendr --help" reports the unknown command. Version does not
  // override a mistake, and neither help nor version runs CheckTogether.
  if (options.help && !unknownCommand) line.verdict = Result<>();
  else if (line.verdict && !options.help && !options.version)
    line.verdict = CheckTogether(options, seen);
  return line;
}

}  // namespace

// Reads the arguments like RunParsed does, but only reports the outcome: help, version and the
// checks follow the same rules, and executableDir is left empty.
Result<Options> ParseCommandLine(const std::vector<std::string>& args) {
  ReadLine line = ReadArguments(args);
  if (!line.verdict) return Refusal{line.verdict.reason()};
  return std::move(line.options);
}

namespace {

// A report lost to a full disk or a closed pipe (SIGPIPE ignored) is a
// failure: the caller would otherwise take a run it cannot see for done.
int ReportWritten(int code) {
  // errno is cleared so that a value found after the flush comes from the flush. When errno is
  // zero, OutputFailure supplies the error instead.
  errno = 0;
  std::cout.flush();
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno ? errno : OutputFailure();
  // Both the C++ stream and C stdio are flushed and checked, since the output may have gone
  // through either.
  if (flushed && !std::ferror(stdout) && std::cout.good()) return code;
  PrintError(std::string("cannot write standard output") +
             (error ? std::string(": ") + std::strerror(error) : std::string()));
  // A successful run whose output was lost becomes a failure; any other exit code is kept as it
  // was.
  return code == kExitOk ? kExitFailure : code;
}

// A render of a sequence with --json whose command line is refused still
// ends its standard output with the summary: what it can tell of the frames
// from the words it was given.
void ReportRefusedCommandLine(const std::vector<std::string>& args, const std::string& error) {
  // Matches whole words only, so "--frames=1-10" is not recognised here and produces no summary.
  const auto given = [&args](const char* word) {
    return std::find(args.begin(), args.end(), word) != args.end();
  };
  const auto frames = std::find(args.begin(), args.end(), "--frames");
  if (!given("render") || !given("--json") || frames == args.end()) return;
  Options options;
  options.json = true;
  options.frames.emplace();
  // If the word after --frames is missing or does not parse, the summary is given an empty frame
  // list.
  if (frames + 1 != args.end())
    if (auto list = ParseFrameList(*(frames + 1))) options.frames = std::move(*list);
  ReportRunRefused(options, std::cout, error, kExitUsage);
}

// The order is: refusal, then help, then version, then the GPU choice, then the command itself.
int RunParsed(const std::vector<std::string>& args, const std::string& executableDir) {
  ReadLine line = ReadArguments(args);
  if (!line.verdict) {
    const std::string& reason = line.verdict.reason();
    ReportRefusedCommandLine(args, reason);
    const CommandSpec* command = line.options.command;
    // The error points at the command's help when a command was read, and at the general help
    // otherwise.
    PrintError(reason + " (see effect-host " +
               (command ? std::string(command->name) + " --help)" : "--help)"));
    return kExitUsage;
  }
  Options& options = line.options;
  if (options.help) {
    // Help for a named command shows only that command's usage, wrapped to HelpWidth().
    std::cout << (options.command ? CommandUsage(*options.command, HelpWidth())
                                  : Usage(HelpWidth()));
    return kExitOk;
  }
  if (options.version) {
    std::cout << VersionText();
    return kExitOk;
  }
  options.executableDir = executableDir;
  QuietDriverLog(options);
  // Before anything is read; `devices` lists the devices whatever was named.
  if (std::string(options.command->name) != "devices")
    if (auto refused = NameGpu(options)) {
      if (std::string(options.command->name) == "render")
        ReportRunRefused(options, std::cout, refused->what(), refused->exitCode());
      PrintError(refused->what());
      return refused->exitCode();
    }
  return options.command->run(options);
}

}  // namespace

int Run(const std::vector<std::string>& args, const std::string& executableDir) {
  // The process ends soon after: a render's reported exit code must be the one it returns.
  InterruptWatch::IgnoreAfterwards();
  // Every exit code, help and refusals included, passes through ReportWritten, so a failed write
  // to standard output is never reported as success.
  return ReportWritten(RunParsed(args, executableDir));
}

}  // namespace sorvanel::cli
