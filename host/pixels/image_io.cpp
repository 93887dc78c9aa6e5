#include "image_io.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <system_error>
#include <vector>

#include "atomic_file.h"
#include "iterate.h"

namespace sorvanel::host {

namespace {

namespace fs = std::filesystem;
using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

std::string ReadError(const std::string& path, const std::string& reason) {
  return "cannot read '" + path + "': " + reason;
}
std::string WriteError(const std::string& path, const std::string& reason) {
  return "cannot write '" + path + "': " + reason;
}

int FileDepth(TypeDesc t) {
  if (t.basetype == TypeDesc::UINT8 || t.basetype == TypeDesc::INT8) return 8;
  if (t.basetype == TypeDesc::UINT16 || t.basetype == TypeDesc::INT16) return 16;
  return 32;
}

// Formats that keep 32-bit float samples; float worlds go to the others as 16-bit.
bool StoresFloat(const std::string& format) {
  return format == "openexr" || format == "tiff" || format == "hdr" || format == "pfm" ||
         format == "fits";
}

// Formats whose colour is premultiplied by alpha in the file.
bool StoresPremultiplied(const std::string& format) { return format == "openexr"; }

A_u_short To16(float v) { return A_u_short(std::lround(std::clamp(v, 0.0f, 1.0f) * 32768.0f)); }
A_u_char To8(float v) { return A_u_char(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// Where a file's channels go: colour[0..ncolour) are red, green, blue (one
// colour channel is grey), alpha is -1 when the file has none.
struct Channels {
  int alpha = -1;
  int colour[3] = {0, 0, 0};
  int ncolour = 0;
};

template <class P>
struct WorldChannel;
template <>
struct WorldChannel<PF_Pixel> {
  using Type = A_u_char;
  static Type From(float v) { return To8(v); }
};
template <>
struct WorldChannel<PF_Pixel16> {
  using Type = A_u_short;
  static Type From(float v) { return To16(v); }
};
template <>
struct WorldChannel<PF_PixelFloat> {
  using Type = PF_FpShort;
  static Type From(float v) { return v; }
};

// OpenEXR files are read and written in bands of rows through a small
// buffer rather than a whole copy of the image: fresh memory costs a page
// fault per page, and a float copy of a 1080p frame is 33 MB of them, while
// OpenEXR still spreads each band's lines over its threads. The TIFF and PNG
// libraries are faster given the whole image at once (TIFF compresses its
// strips in parallel only within one call), as measured.
int BandRows(const std::string& format, int height) {
  return format == "openexr" ? std::min(height, 64) : height;
}

// Reads the image band by band as `type` and hands each band (rows y0 to y1
// of the world, the buffer holding row y0 first) to convert. Tiled files are
// read whole.
template <class T>
std::string ReadInBands(ImageInput& in, TypeDesc type,
                        const std::function<void(const T*, A_long, A_long)>& convert) {
  const ImageSpec& spec = in.spec();
  const int nch = spec.nchannels, h = spec.height;
  const int band = spec.tile_width > 0 ? h : BandRows(in.format_name(), h);
  std::unique_ptr<T[]> buffer(
      new (std::nothrow) T[std::size_t(spec.width) * std::size_t(band) * std::size_t(nch)]);
  if (!buffer) return "out of memory";
  for (int y0 = 0; y0 < h; y0 += band) {
    const int y1 = std::min(h, y0 + band);
    const bool ok = spec.tile_width > 0 ? in.read_image(0, 0, 0, nch, type, buffer.get())
                                        : in.read_scanlines(0, 0, spec.y + y0, spec.y + y1, 0, 0,
                                                            nch, type, buffer.get());
    if (!ok) return "corrupt image (" + OneLine(in.geterror()) + ")";
    convert(buffer.get(), y0, y1);
  }
  return "";
}

// Stored values (8- or 16-bit) to world channels through a table made from
// OpenImageIO's own conversion to float, so the result is what reading as
// float and converting would give.
template <class P, class T>
std::string ReadNativeInto(ImageInput& in, TypeDesc type, const Channels& ch,
                           const std::vector<float>& as_float, World& world) {
  using C = typename WorldChannel<P>::Type;
  std::vector<C> table(as_float.size());
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = WorldChannel<P>::From(as_float[i]);
  const C one = WorldChannel<P>::From(1.0f), zero = WorldChannel<P>::From(0.0f);
  const A_long w = world.width();
  const int nch = in.spec().nchannels;
  return ReadInBands<T>(in, type, [&](const T* band, A_long top, A_long bottom) {
    ForRowChunks(top, bottom, w, [&](A_long y0, A_long y1) {
      for (A_long y = y0; y < y1; ++y) {
        const T* p = band + std::size_t(y - top) * std::size_t(w) * std::size_t(nch);
        P* q = &world.At<P>(0, y);
        for (A_long x = 0; x < w; ++x, p += nch, ++q) {
          q->alpha = ch.alpha >= 0 ? table[p[ch.alpha]] : one;
          if (ch.ncolour == 1) {
            q->red = q->green = q->blue = table[p[ch.colour[0]]];
          } else {
            q->red = ch.ncolour > 0 ? table[p[ch.colour[0]]] : zero;
            q->green = ch.ncolour > 1 ? table[p[ch.colour[1]]] : zero;
            q->blue = ch.ncolour > 2 ? table[p[ch.colour[2]]] : zero;
          }
        }
      }
    });
  });
}

template <class T>
std::string ReadNative(ImageInput& in, TypeDesc type, int world_depth, const Channels& ch,
                       World& world) {
  constexpr std::size_t kValues = std::size_t(std::numeric_limits<T>::max()) + 1;
  std::vector<T> codes(kValues);
  std::iota(codes.begin(), codes.end(), T(0));
  std::vector<float> as_float(kValues);
  OIIO::convert_pixel_values(type, codes.data(), TypeDesc::FLOAT, as_float.data(), int(kValues));
  switch (world_depth) {
    case 8: return ReadNativeInto<PF_Pixel, T>(in, type, ch, as_float, world);
    case 16: return ReadNativeInto<PF_Pixel16, T>(in, type, ch, as_float, world);
    default: return ReadNativeInto<PF_PixelFloat, T>(in, type, ch, as_float, world);
  }
}

// Any other file: read as float, divide associated colour by alpha.
std::string ReadThroughFloat(ImageInput& in, int world_depth, const Channels& ch, bool associated,
                             World& world) {
  const A_long w = world.width();
  const int nch = in.spec().nchannels;
  return ReadInBands<float>(in, TypeDesc::FLOAT, [&](const float* band, A_long top, A_long bottom) {
    ForRowChunks(top, bottom, w, [&](A_long y0, A_long y1) {
      for (A_long y = y0; y < y1; ++y) {
        const float* p = band + std::size_t(y - top) * std::size_t(w) * std::size_t(nch);
        for (A_long x = 0; x < w; ++x, p += nch) {
          const float a = ch.alpha >= 0 ? p[ch.alpha] : 1.0f;
          float rgb[3];
          for (int c = 0; c < 3; ++c)
            rgb[c] = ch.ncolour == 1 ? p[ch.colour[0]] : c < ch.ncolour ? p[ch.colour[c]] : 0.0f;
          if (associated && a > 0.0f)
            for (float& v : rgb) v /= a;
          switch (world_depth) {
            case 8:
              world.At<PF_Pixel>(x, y) = PF_Pixel{To8(a), To8(rgb[0]), To8(rgb[1]), To8(rgb[2])};
              break;
            case 16:
              world.At<PF_Pixel16>(x, y) =
                  PF_Pixel16{To16(a), To16(rgb[0]), To16(rgb[1]), To16(rgb[2])};
              break;
            default:
              world.At<PF_PixelFloat>(x, y) = PF_PixelFloat{a, rgb[0], rgb[1], rgb[2]};
              break;
          }
        }
      }
    });
  });
}

// Fast settings for each writer (after the spec's format is set): the
// default levels of deflate spend far more time than they save in size.
void FastWriteSettings(const std::string& format, ImageSpec& spec) {
  if (format == "png") {
    spec.attribute("png:compressionLevel", 1);
    spec.attribute("png:filter", 0x10);  // libpng's PNG_FILTER_SUB alone
  } else if (format == "tiff") {
    // Deflate of float samples costs half a second a frame for little gain.
    const bool floats = spec.format == TypeDesc::FLOAT;
    spec.attribute("compression", floats ? "none" : "zip");
    if (!floats) spec.attribute("tiff:zipquality", 1);
  } else if (format == "openexr") {
    spec.attribute("compression", "rle");
  }
}

}  // namespace

std::string CheckImageSize(long long width, long long height) {
  if (width <= 0 || height <= 0)
    return "image size " + std::to_string(width) + " x " + std::to_string(height) + " is empty";
  if (width > kMaxImageSide || height > kMaxImageSide)
    return "image size " + std::to_string(width) + " x " + std::to_string(height) +
           " is too large: at most " + std::to_string(kMaxImageSide) + " pixels each way";
  return "";
}

PF_PixelFormat FormatForDepth(int depth) {
  switch (depth) {
    case 8: return PF_PixelFormat_ARGB32;
    case 16: return PF_PixelFormat_ARGB64;
    case 32: return PF_PixelFormat_ARGB128;
    default: return PF_PixelFormat_INVALID;
  }
}

int DepthOfFormat(PF_PixelFormat format) {
  switch (format) {
    case PF_PixelFormat_ARGB32: return 8;
    case PF_PixelFormat_ARGB64: return 16;
    case PF_PixelFormat_ARGB128: return 32;
    default: return 0;
  }
}

std::string ReadImage(const std::string& path, int depth, World* out, ImageFileInfo* info) {
  if (!out) return ReadError(path, "no world to read into");
  if (depth != 0 && FormatForDepth(depth) == PF_PixelFormat_INVALID)
    return ReadError(path, "depth must be 8, 16 or 32");
  std::error_code ec;
  if (!fs::exists(path, ec)) return ReadError(path, "no such file");
  if (fs::is_directory(path, ec)) return ReadError(path, "it is a folder");

  // Ask for straight colour where the format keeps it so.
  ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = ImageInput::open(path, &config);
  if (!in) return ReadError(path, "not a readable image (" + OneLine(OIIO::geterror()) + ")");
  const ImageSpec& spec = in->spec();
  const std::string format = in->format_name();
  if (const std::string size = CheckImageSize(spec.width, spec.height); !size.empty())
    return ReadError(path, size);
  const int nch = spec.nchannels;
  if (nch < 1) return ReadError(path, "the image has no channels");

  const int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < nch ? spec.alpha_channel : -1;
  Channels ch;
  ch.alpha = alpha;
  for (int c = 0; c < nch && ch.ncolour < 3; ++c)
    if (c != alpha) ch.colour[ch.ncolour++] = c;
  const bool associated = alpha >= 0 && (StoresPremultiplied(format) ||
                                         spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0);

  const int file_depth = FileDepth(spec.format);
  const int world_depth = depth != 0 ? depth : file_depth;
  World world;
  try {
    world = World(spec.width, spec.height, FormatForDepth(world_depth));
  } catch (const std::bad_alloc&) {
    return ReadError(path, "out of memory");
  }
  // Unsigned 8- and 16-bit files of straight colour are read as they are
  // stored and mapped through a table; everything else goes through float.
  const bool native = !associated && (spec.format.basetype == TypeDesc::UINT8 ||
                                      spec.format.basetype == TypeDesc::UINT16);
  std::string error;
  if (native && spec.format.basetype == TypeDesc::UINT8)
    error = ReadNative<A_u_char>(*in, TypeDesc::UINT8, world_depth, ch, world);
  else if (native) error = ReadNative<A_u_short>(*in, TypeDesc::UINT16, world_depth, ch, world);
  else error = ReadThroughFloat(*in, world_depth, ch, associated, world);
  if (!error.empty()) return ReadError(path, error);
  in->close();

  *out = std::move(world);
  if (info) *info = ImageFileInfo{format, spec.width, spec.height, nch, file_depth};
  return "";
}

std::string WriteImage(const std::string& path, const PF_EffectWorld& world) {
  PF_PixelFormat world_format;
  if (GetPixelFormat(&world, &world_format) != PF_Err_NONE || !world.data)
    return WriteError(path, "no image to write");
  auto out = ImageOutput::create(path);
  if (!out) return WriteError(path, "unknown image format (" + OneLine(OIIO::geterror()) + ")");
  const std::string format = out->format_name();
  const bool premultiply = StoresPremultiplied(format);
  const int nch = out->supports("alpha") ? 4 : 3;
  const int depth = DepthOfFormat(world_format);
  const int w = world.width, h = world.height;

  ImageSpec spec(w, h, nch, TypeDesc::UINT8);
  if (nch == 4) spec.alpha_channel = 3;
  if (!premultiply) spec.attribute("oiio:UnassociatedAlpha", 1);
  // What OpenImageIO is handed, one band at a time: the world's own type
  // where no arithmetic is needed, float otherwise; it converts to the
  // file's type. Rows are converted in parallel straight from the world.
  TypeDesc buffer_type = TypeDesc::FLOAT;
  std::function<void(A_long, void*)> row;  // world row y into its place in the band
  if (depth == 8 && !premultiply) {
    spec.set_format(TypeDesc::UINT8);
    buffer_type = TypeDesc::UINT8;
    row = [&](A_long y, void* to) {
      const PF_Pixel* p = PixelAt<PF_Pixel>(world, 0, y);
      auto* q = static_cast<unsigned char*>(to);
      for (int x = 0; x < w; ++x, ++p, q += nch) {
        q[0] = p->red, q[1] = p->green, q[2] = p->blue;
        if (nch == 4) q[3] = p->alpha;
      }
    };
  } else if (depth == 16 && !premultiply) {
    spec.set_format(TypeDesc::UINT16);
    buffer_type = TypeDesc::UINT16;
    row = [&](A_long y, void* to) {
      const auto widen = [](A_u_short v) {
        return A_u_short(std::min<unsigned>((unsigned(v) * 65535u + 16384u) / 32768u, 65535u));
      };
      const PF_Pixel16* p = PixelAt<PF_Pixel16>(world, 0, y);
      auto* q = static_cast<A_u_short*>(to);
      for (int x = 0; x < w; ++x, ++p, q += nch) {
        q[0] = widen(p->red), q[1] = widen(p->green), q[2] = widen(p->blue);
        if (nch == 4) q[3] = widen(p->alpha);
      }
    };
  } else {
    spec.set_format(depth == 32   ? (StoresFloat(format) ? TypeDesc::FLOAT : TypeDesc::UINT16)
                    : depth == 16 ? TypeDesc::UINT16
                                  : TypeDesc::UINT8);
    if (premultiply) spec.set_format(depth == 32 ? TypeDesc::FLOAT : TypeDesc::HALF);
    row = [&](A_long y, void* to) {
      auto* q = static_cast<float*>(to);
      for (int x = 0; x < w; ++x, q += nch) {
        float a, c[3];
        if (depth == 8) {
          const PF_Pixel& p = *PixelAt<PF_Pixel>(world, x, y);
          a = p.alpha / 255.0f, c[0] = p.red / 255.0f, c[1] = p.green / 255.0f,
          c[2] = p.blue / 255.0f;
        } else if (depth == 16) {
          const PF_Pixel16& p = *PixelAt<PF_Pixel16>(world, x, y);
          a = p.alpha / 32768.0f, c[0] = p.red / 32768.0f, c[1] = p.green / 32768.0f,
          c[2] = p.blue / 32768.0f;
        } else {
          const PF_PixelFloat& p = *PixelAt<PF_PixelFloat>(world, x, y);
          a = p.alpha, c[0] = p.red, c[1] = p.green, c[2] = p.blue;
        }
        const float k = premultiply && nch == 4 ? a : 1.0f;
        q[0] = c[0] * k, q[1] = c[1] * k, q[2] = c[2] * k;
        if (nch == 4) q[3] = a;
      }
    };
  }
  FastWriteSettings(format, spec);

  const int band = BandRows(format, h);
  const std::size_t row_bytes = std::size_t(w) * std::size_t(nch) * buffer_type.size();
  std::unique_ptr<unsigned char[]> buffer(
      new (std::nothrow) unsigned char[row_bytes * std::size_t(band)]);
  if (!buffer) return WriteError(path, "out of memory");

  return WriteAtomically(path, [&](const std::string& temp) -> std::string {
    if (!out->open(temp, spec))
      return WriteError(path, OneLine(out->geterror(), "cannot create the file"));
    bool wrote = true;
    for (int top = 0; top < h && wrote; top += band) {
      const int bottom = std::min(h, top + band);
      ForRowChunks(top, bottom, w, [&](A_long y0, A_long y1) {
        for (A_long y = y0; y < y1; ++y) row(y, buffer.get() + std::size_t(y - top) * row_bytes);
      });
      wrote = out->write_scanlines(top, bottom, 0, buffer_type, buffer.get());
    }
    std::string error = wrote ? "" : OneLine(out->geterror(), "write failed");
    if (!out->close() && error.empty()) error = OneLine(out->geterror(), "close failed");
    return error.empty() ? "" : WriteError(path, error);
  });
}

}  // namespace sorvanel::host
