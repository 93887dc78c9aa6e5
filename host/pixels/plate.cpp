#include "plate.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace sorvanel::host {

namespace {

using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;
namespace Strutil = OIIO::Strutil;

// Formats that keep 32-bit float samples; float worlds go to the others as 16-bit.
bool StoresFloat(const std::string& format) {
  return format == "openexr" || format == "tiff" || format == "hdr" || format == "pfm" ||
         format == "fits";
}

// The type a world of `depth` bits is written in when nothing else says:
// its own depth where the format has it (OpenEXR: half for 8 and 16 bits).
TypeDesc RenderDepthType(const std::string& format, int depth) {
  if (StoresPremultiplied(format)) return depth == 32 ? TypeDesc::FLOAT : TypeDesc::HALF;
  if (depth == 8) return TypeDesc::UINT8;
  if (depth == 16 || !StoresFloat(format)) return TypeDesc::UINT16;
  return TypeDesc::FLOAT;
}

// What the format's writer stores of `type`, asked once per format and type
// by opening it on memory: writers turn what they cannot store into what
// they can as they open. Writers that take no proxy are not asked.
std::optional<TypeDesc> StoredType(const std::string& format, TypeDesc type) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, TypeDesc::BASETYPE>, std::optional<TypeDesc>> known;
  const std::pair<std::string, TypeDesc::BASETYPE> key{format, TypeDesc::BASETYPE(type.basetype)};
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  std::optional<TypeDesc> stored;
  auto out = ImageOutput::create(format);
  OIIO::geterror();
  if (out && out->supports("ioproxy")) {
    OIIO::Filesystem::IOVecOutput memory;
    const ImageSpec probe(8, 8, 3, type);
    if (out->set_ioproxy(&memory) && out->open("probe", probe)) {
      stored = out->spec().format;
      // A whole image: some libraries complain of an empty one on their own console.
      const std::vector<unsigned char> black(probe.image_bytes(), 0);
      out->write_image(type, black.data());
    }
    out->close();
    out->geterror();
  }
  std::lock_guard<std::mutex> lock(mutex);
  known[key] = stored;
  return stored;
}

// Whether the writer stores `type` as it is; an unasked writer is trusted
// with 8 and 16 bits, which every writer takes or narrows as before.
bool Stores(const std::string& format, TypeDesc type) {
  const std::optional<TypeDesc> stored = StoredType(format, type);
  if (!stored) return type == TypeDesc::UINT8 || type == TypeDesc::UINT16;
  return *stored == type;
}

// The four types -d names, and the plate's colour type among them.
std::optional<TypeDesc> KeptType(TypeDesc type) {
  for (TypeDesc t : {TypeDesc::UINT8, TypeDesc::UINT16, TypeDesc::HALF, TypeDesc::FLOAT})
    if (type == t) return t;
  return std::nullopt;
}

// Compression names OpenImageIO's OpenEXR and TIFF writers know; the others'
// names go to their writers as oiiotool passes them.
const std::map<std::string, std::set<std::string>>& CompressionNames() {
  static const std::map<std::string, std::set<std::string>> names = {
      {"openexr", {"none", "rle", "zip", "zips", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"}},
      {"tiff", {"none", "lzw", "zip", "ccittrle", "jpeg", "packbits"}},
  };
  return names;
}

// Metadata that describes the file rather than the picture, or that this
// program writes itself: never carried from a plate.
bool WrittenAnew(const std::string& name) {
  static const std::set<std::string, std::less<>> names = {
      "Software",
      "DateTime",
      "compression",
      "openexr:dwaCompressionLevel",
      "openexr:chunkCount",
      "oiio:BitsPerSample",
      "oiio:UnassociatedAlpha",
      "oiio:subimages",
      "planarconfig",
      "tiff:Compression",
      "tiff:PhotometricInterpretation",
      "tiff:PlanarConfiguration",
      "tiff:RowsPerStrip",
      "png:compressionLevel",
  };
  return names.count(name) > 0;
}

// The plate's compression where the output is of its format: DWA's level
// goes with its name, as the writer reads it.
std::string PlateCompression(const Plate& plate, const std::string& format) {
  if (plate.format != format) return "";
  std::string name = plate.spec.get_string_attribute("compression");
  const float level = plate.spec.get_float_attribute("openexr:dwaCompressionLevel", 0.0f);
  if ((name == "dwaa" || name == "dwab") && level > 0.0f)
    name += ":" + Strutil::fmt::format("{:g}", level);
  return name;
}

// The compression this program chooses, by format and type: the default
// levels of deflate spend far more time than they save in size.
void DefaultCompression(const std::string& format, ImageSpec& spec) {
  if (format == "png") {
    spec.attribute("png:compressionLevel", 1);
    spec.attribute("png:filter", 0x10);  // libpng's PNG_FILTER_SUB alone
  } else if (format == "tiff") {
    // Deflate of float samples costs half a second a frame for little gain.
    const bool floats = spec.format == TypeDesc::FLOAT || spec.format == TypeDesc::HALF;
    spec.attribute("compression", floats ? "none" : "zip");
    if (!floats) spec.attribute("tiff:zipquality", 1);
  } else if (format == "openexr") {
    // Half samples shrink to a third with ZIP at little cost; float samples
    // a seventh at most, for the time of another half a render (bench/).
    spec.attribute("compression", spec.format == TypeDesc::HALF ? "zip" : "rle");
  }
}

std::string ChannelList(const ImageSpec& spec, const std::vector<int>& channels) {
  std::string names;
  for (int c : channels) (names += names.empty() ? "" : ", ") += spec.channel_name(c);
  return names;
}

// The windows the output is written with, where its writer stores them.
void PlaceInFrame(ImageOutput& out, const OutputSettings& settings, ImageSpec& spec,
                  const std::string& what) {
  if (settings.display.width <= 0 || settings.display.height <= 0) return;
  const bool placed = settings.x != settings.display.x || settings.y != settings.display.y ||
                      spec.width != settings.display.width ||
                      spec.height != settings.display.height;
  const auto fits = [](long long v) { return v >= -(1LL << 30) && v <= (1LL << 30); };
  if (!out.supports("origin")) {
    if (placed && settings.note)
      settings.note(what + " holds no data window: written without its place in the frame");
    return;
  }
  if ((settings.x < 0 || settings.y < 0) && !out.supports("negativeorigin")) {
    if (settings.note)
      settings.note(what + " holds no data window left of or above 0,0: written without its " +
                    "place in the frame");
    return;
  }
  if (!fits(settings.x) || !fits(settings.y) || !fits(settings.display.x) ||
      !fits(settings.display.y))
    return;
  spec.x = int(settings.x);
  spec.y = int(settings.y);
  spec.full_x = int(settings.display.x);
  spec.full_y = int(settings.display.y);
  spec.full_width = int(settings.display.width);
  spec.full_height = int(settings.display.height);
}

}  // namespace

bool StoresPremultiplied(const std::string& format) { return format == "openexr"; }

const char* const kDataFormats = "uint8, uint16, half, float";

TypeDesc DataFormatType(const std::string& name) {
  if (name == "uint8") return TypeDesc::UINT8;
  if (name == "uint16") return TypeDesc::UINT16;
  if (name == "half") return TypeDesc::HALF;
  if (name == "float") return TypeDesc::FLOAT;
  return TypeDesc::UNKNOWN;
}

std::size_t Plate::ExtraPixelBytes() const {
  std::size_t bytes = 0;
  for (int c : extras) bytes += spec.channelformat(c).size();
  return bytes;
}

std::vector<std::size_t> Plate::ExtraOffsets() const {
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  for (int c : extras) {
    offsets.push_back(at);
    at += spec.channelformat(c).size();
  }
  return offsets;
}

void KeepExtraRows(Plate& plate, const unsigned char* native, int y0, int y1) {
  const ImageSpec& spec = plate.spec;
  std::vector<std::size_t> from(std::size_t(spec.nchannels), 0);
  for (int c = 1; c < spec.nchannels; ++c)
    from[std::size_t(c)] = from[std::size_t(c) - 1] + spec.channelformat(c - 1).size();
  const std::size_t in_pixel = spec.pixel_bytes(true), out_pixel = plate.ExtraPixelBytes();
  const std::vector<std::size_t> to = plate.ExtraOffsets();
  const std::size_t w = std::size_t(spec.width);
  for (int y = y0; y < y1; ++y) {
    const unsigned char* src = native + std::size_t(y - y0) * w * in_pixel;
    unsigned char* dst = plate.extraPixels.data() + std::size_t(y) * w * out_pixel;
    for (std::size_t x = 0; x < w; ++x, src += in_pixel, dst += out_pixel)
      for (std::size_t k = 0; k < plate.extras.size(); ++k) {
        const int c = plate.extras[k];
        std::memcpy(dst + to[k], src + from[std::size_t(c)], spec.channelformat(c).size());
      }
  }
}

Result<> CheckOutputChoices(const std::string& path, const std::string& dataFormat,
                            const std::string& compression) {
  const std::unique_ptr<ImageOutput> writer = ImageOutput::create(path);
  OIIO::geterror();
  if (!writer) return {};
  const std::string format = writer->format_name();
  if (!dataFormat.empty()) {
    const TypeDesc type = DataFormatType(dataFormat);
    if (type == TypeDesc::UNKNOWN)
      return Refusal{"-d takes " + std::string(kDataFormats) + ", not '" + dataFormat + "'"};
    const std::optional<TypeDesc> stored = StoredType(format, type);
    if (stored && *stored != type)
      return Refusal{"-d " + dataFormat + ": OpenImageIO's " + format + " writer stores no " +
                     dataFormat + " (it would write " + stored->c_str() + ")"};
  }
  if (!compression.empty()) {
    const std::string name = compression.substr(0, compression.find(':'));
    const std::string level =
        name.size() < compression.size() ? compression.substr(name.size() + 1) : "";
    const bool form =
        !name.empty() &&
        std::all_of(
            name.begin(), name.end(),
            [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }) &&
        (name.size() == compression.size() ||
         (!level.empty() && level.size() <= 9 &&
          std::all_of(level.begin(), level.end(), [](char c) { return c >= '0' && c <= '9'; })));
    if (!form)
      return Refusal{"--compression expects NAME or NAME:LEVEL (zip, piz, dwaa:45, ...), got '" +
                     compression + "'"};
    const auto& known = CompressionNames();
    if (auto it = known.find(format); it != known.end() && !it->second.count(name))
      return Refusal{"--compression " + name + ": OpenImageIO's " + format + " writer takes " +
                     Strutil::join(it->second, ", ")};
  }
  return {};
}

OutputPlan PlanOutput(ImageOutput& out, int depth, int width, int height,
                      const OutputSettings& settings) {
  const std::string format = out.format_name();
  const Plate* plate = settings.plate.get();
  const std::string what = "the " + format + " output";
  OutputPlan plan;

  // Channels: red, green and blue; alpha where the plate has it (the demo
  // frame: where the format has it); the plate's others where the format
  // takes them. Only OpenEXR names its channels: elsewhere a fourth channel
  // reads back as alpha, so the others follow an alpha channel there.
  if (plate && !plate->extras.empty()) {
    if (out.supports("nchannels")) {
      for (int k = 0; k < int(plate->extras.size()); ++k) plan.extras.push_back(k);
    } else if (settings.note) {
      settings.note(what + " holds only red, green, blue and alpha: " +
                    ChannelList(plate->spec, plate->extras) + " left out");
    }
  }
  const bool alpha = out.supports("alpha") &&
                     (!plate || plate->alpha >= 0 || (!plan.extras.empty() && format != "openexr"));
  if (plate && plate->alpha >= 0 && !alpha && settings.note)
    settings.note(what + " holds no alpha: written over black without it");
  plan.colourChannels = alpha ? 4 : 3;
  plan.premultiply = StoresPremultiplied(format) || !alpha;

  // The type: -d's, else the plate's where the format stores it, else the render's depth.
  TypeDesc type = RenderDepthType(format, depth);
  if (const TypeDesc asked = DataFormatType(settings.dataFormat); asked != TypeDesc::UNKNOWN) {
    if (Stores(format, asked)) type = asked;
  } else if (plate) {
    const int colour = plate->alpha == 0 && plate->spec.nchannels > 1 ? 1 : 0;
    if (auto kept = KeptType(plate->spec.channelformat(colour)); kept && Stores(format, *kept))
      type = *kept;
  }

  ImageSpec& spec = plan.spec;
  spec = ImageSpec(width, height, plan.colourChannels + int(plan.extras.size()), type);
  spec.channelnames.resize(std::size_t(plan.colourChannels));
  if (alpha) spec.alpha_channel = 3;
  if (!plan.extras.empty()) {
    plan.native = true;
    const bool own_types = out.supports("channelformats");
    bool mixed = false;
    std::vector<TypeDesc> formats(std::size_t(plan.colourChannels), type);
    for (int k : plan.extras) {
      const int c = plate->extras[std::size_t(k)];
      spec.channelnames.push_back(plate->spec.channel_name(c));
      formats.push_back(own_types ? plate->spec.channelformat(c) : type);
      mixed = mixed || formats.back() != type;
    }
    if (mixed) spec.channelformats = formats;
    std::size_t at = 0;
    for (const TypeDesc& t : formats) {
      plan.offsets.push_back(at);
      at += t.size();
    }
    // Each output column's source column in the plate, through the layer's
    // place (a draft's layer is smaller than the plate: the nearest column).
    const long long plate_w = plate->spec.width, layer_w = settings.layer.width;
    plan.sourceColumn.assign(std::size_t(width), -1);
    for (int x = 0; x < width && layer_w > 0; ++x) {
      const long long lx = settings.x + x - settings.layer.x;
      if (lx >= 0 && lx < layer_w)
        plan.sourceColumn[std::size_t(x)] =
            int(layer_w == plate_w ? lx : (2 * lx + 1) * plate_w / (2 * layer_w));
    }
  }
  if (!StoresPremultiplied(format)) spec.attribute("oiio:UnassociatedAlpha", 1);
  PlaceInFrame(out, settings, spec, what);

  // Metadata: the plate's, but what describes its file; then the compression.
  if (plate)
    for (const OIIO::ParamValue& p : plate->spec.extra_attribs)
      if (!WrittenAnew(p.name().string())) spec.extra_attribs.push_back(p);
  DefaultCompression(format, spec);
  const std::string compression = !settings.compression.empty() ? settings.compression
                                  : plate                       ? PlateCompression(*plate, format)
                                                                : "";
  if (!compression.empty()) {
    spec.erase_attribute("png:compressionLevel");
    spec.erase_attribute("tiff:zipquality");
    spec.attribute("compression", compression);
  }
  if (!settings.software.empty()) spec.attribute("Software", settings.software);
  return plan;
}

void FillExtraChannels(const OutputPlan& plan, const OutputSettings& settings, int y,
                       unsigned char* row) {
  const Plate& plate = *settings.plate;
  const ImageSpec& out = plan.spec;
  const std::size_t pixel = out.pixel_bytes(true);
  const std::size_t plate_pixel = plate.ExtraPixelBytes();
  const std::vector<std::size_t> from = plate.ExtraOffsets();
  const long long plate_h = plate.spec.height, layer_h = settings.layer.height;
  const long long ly = settings.y + y - settings.layer.y;
  const long long sy = ly < 0 || ly >= layer_h ? -1
                       : layer_h == plate_h    ? ly
                                               : (2 * ly + 1) * plate_h / (2 * layer_h);
  const unsigned char* source =
      sy < 0 ? nullptr
             : plate.extraPixels.data() +
                   std::size_t(sy) * std::size_t(plate.spec.width) * plate_pixel;
  for (std::size_t k = 0; k < plan.extras.size(); ++k) {
    const int c = plan.colourChannels + int(k);
    const int plate_c = plate.extras[std::size_t(plan.extras[k])];
    const TypeDesc to = out.channelformat(c), stored = plate.spec.channelformat(plate_c);
    const std::size_t at = plan.offsets[std::size_t(c)], size = to.size();
    for (int x = 0; x < out.width; ++x) {
      unsigned char* dst = row + std::size_t(x) * pixel + at;
      const int sx = source ? plan.sourceColumn[std::size_t(x)] : -1;
      if (sx < 0) {
        std::memset(dst, 0, size);
        continue;
      }
      const unsigned char* src = source + std::size_t(sx) * plate_pixel + from[plan.extras[k]];
      if (to == stored) std::memcpy(dst, src, size);
      else OIIO::convert_pixel_values(stored, src, to, dst, 1);
    }
  }
}

Window AtResolution(const Window& window, int num, int den) {
  if (num <= 0 || den <= 0 || num == den) return window;
  const auto place = [&](long long n) {
    const long long p = n * num;
    return p >= 0 ? p / den : -((-p + den - 1) / den);
  };
  const auto side = [&](long long n) { return (n * num + den - 1) / den; };
  return {place(window.x), place(window.y), side(window.width), side(window.height)};
}

}  // namespace sorvanel::host
