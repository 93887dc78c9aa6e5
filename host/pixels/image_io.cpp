#include "image_io.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include "atomic_file.h"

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

  std::vector<float> pixels;
  try {
    pixels.resize(std::size_t(spec.width) * std::size_t(spec.height) * std::size_t(nch));
  } catch (const std::bad_alloc&) {
    return ReadError(path, "out of memory");
  }
  if (!in->read_image(0, 0, 0, nch, TypeDesc::FLOAT, pixels.data()))
    return ReadError(path, "corrupt image (" + OneLine(in->geterror()) + ")");
  in->close();

  const int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < nch ? spec.alpha_channel : -1;
  int colour[3];
  int ncolour = 0;
  for (int c = 0; c < nch && ncolour < 3; ++c)
    if (c != alpha) colour[ncolour++] = c;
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
  for (int y = 0; y < spec.height; ++y) {
    for (int x = 0; x < spec.width; ++x) {
      const float* p = &pixels[(std::size_t(y) * spec.width + x) * nch];
      const float a = alpha >= 0 ? p[alpha] : 1.0f;
      float rgb[3];
      for (int c = 0; c < 3; ++c)
        rgb[c] = ncolour == 1 ? p[colour[0]] : c < ncolour ? p[colour[c]] : 0.0f;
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
        default: world.At<PF_PixelFloat>(x, y) = PF_PixelFloat{a, rgb[0], rgb[1], rgb[2]}; break;
      }
    }
  }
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
  // The buffer handed to OpenImageIO: the world's own type where no
  // arithmetic is needed, float otherwise; it converts to the file's type.
  TypeDesc buffer_type = TypeDesc::FLOAT;
  std::vector<unsigned char> buffer;
  if (depth == 8 && !premultiply) {
    spec.set_format(TypeDesc::UINT8);
    buffer_type = TypeDesc::UINT8;
    buffer.resize(std::size_t(w) * h * nch);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const PF_Pixel& p = *PixelAt<PF_Pixel>(world, x, y);
        unsigned char* q = &buffer[(std::size_t(y) * w + x) * nch];
        q[0] = p.red, q[1] = p.green, q[2] = p.blue;
        if (nch == 4) q[3] = p.alpha;
      }
  } else if (depth == 16 && !premultiply) {
    spec.set_format(TypeDesc::UINT16);
    buffer_type = TypeDesc::UINT16;
    buffer.resize(std::size_t(w) * h * nch * sizeof(A_u_short));
    auto* q16 = reinterpret_cast<A_u_short*>(buffer.data());
    const auto widen = [](A_u_short v) {
      return A_u_short(std::min<unsigned>((unsigned(v) * 65535u + 16384u) / 32768u, 65535u));
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const PF_Pixel16& p = *PixelAt<PF_Pixel16>(world, x, y);
        A_u_short* q = q16 + (std::size_t(y) * w + x) * nch;
        q[0] = widen(p.red), q[1] = widen(p.green), q[2] = widen(p.blue);
        if (nch == 4) q[3] = widen(p.alpha);
      }
  } else {
    spec.set_format(depth == 32   ? (StoresFloat(format) ? TypeDesc::FLOAT : TypeDesc::UINT16)
                    : depth == 16 ? TypeDesc::UINT16
                                  : TypeDesc::UINT8);
    if (premultiply) spec.set_format(depth == 32 ? TypeDesc::FLOAT : TypeDesc::HALF);
    buffer.resize(std::size_t(w) * h * nch * sizeof(float));
    auto* qf = reinterpret_cast<float*>(buffer.data());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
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
        float* q = qf + (std::size_t(y) * w + x) * nch;
        const float k = premultiply && nch == 4 ? a : 1.0f;
        q[0] = c[0] * k, q[1] = c[1] * k, q[2] = c[2] * k;
        if (nch == 4) q[3] = a;
      }
  }

  return WriteAtomically(path, [&](const std::string& temp) -> std::string {
    if (!out->open(temp, spec))
      return WriteError(path, OneLine(out->geterror(), "cannot create the file"));
    const bool wrote = out->write_image(buffer_type, buffer.data());
    std::string error = wrote ? "" : OneLine(out->geterror(), "write failed");
    if (!out->close() && error.empty()) error = OneLine(out->geterror(), "close failed");
    return error.empty() ? "" : WriteError(path, error);
  });
}

}  // namespace sorvanel::host
