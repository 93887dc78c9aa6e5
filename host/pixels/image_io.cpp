#include "image_io.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "atomic_file.h"
#include "file_checks.h"
#include "image_io_testing.h"
#include "iterate.h"
#include "pixel_conversion.h"
#include "plate.h"
#include "text.h"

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

// Why a reader or writer that opens `path` itself (with `flags`) could not,
// as the system says it, or "": OpenImageIO reports only that it could not
// open the file, not why (too many open files, no permission). `error` is
// errno as the library's call left it, which any call that went well may
// have set too: it counts where the file does not open now either, or where
// it says the open files ran out (another thread may have closed one since).
std::string OpenFailure(const std::string& path, int flags, int error) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return error == EMFILE || error == ENFILE ? std::strerror(error) : "";
}

// `message` with OpenFailure's reason where it does not say it already.
std::string WithOpenFailure(const std::string& message, const std::string& path, int flags,
                            int error) {
  const std::string reason = OpenFailure(path, flags, error);
  return reason.empty() || message.find(reason) != std::string::npos ? message
                                                                     : message + ": " + reason;
}

// What a reader or writer threw, as the reason of the file's error line: the
// image libraries throw (std::bad_alloc from the TIFF writer under an
// address-space limit) where they would otherwise report.
std::string ThrownReason() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return OneLine(e.what(), "the image library failed");
  } catch (...) {
    return "the image library failed";
  }
}

std::function<void(const std::string&)>& BandHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void AtBand(const std::string& path) {
  if (BandHook()) BandHook()(path);
}

int FileDepth(TypeDesc t) {
  if (t.basetype == TypeDesc::UINT8 || t.basetype == TypeDesc::INT8) return 8;
  if (t.basetype == TypeDesc::UINT16 || t.basetype == TypeDesc::INT16) return 16;
  return 32;
}

// OpenEXR files are written in bands of rows through a small buffer rather
// than a whole copy of the image: fresh memory costs a page fault per page,
// and a float copy of a 1080p frame is 33 MB of them, while OpenEXR still
// spreads each band's lines over its threads. The other libraries are given
// the whole image at once: TIFF compresses its strips in parallel only
// within one call.
int WriteBandRows(const std::string& format, int height) {
  return format == "openexr" ? std::min(height, 64) : height;
}

// Rows the format's library decodes at once: a strip or a row of tiles.
int LibraryRows(const ImageSpec& spec) {
  if (spec.tile_width > 0) return std::max(1, spec.tile_height);
  return std::clamp(spec.get_int_attribute("tiff:RowsPerStrip", 1), 1, spec.height);
}

// Rows read per call: whole strips or tiles within about `band_bytes` of
// buffer (so the TIFF library still decodes many strips in parallel), or
// 64 rows of a scanline OpenEXR file, the bands it is written in.
int ReadBandRows(const ImageSpec& spec, const std::string& format, std::size_t row_bytes,
                 std::size_t band_bytes) {
  if (format == "openexr" && spec.tile_width == 0) return std::min(spec.height, 64);
  const std::size_t fit = band_bytes / std::max<std::size_t>(row_bytes, 1);
  // A strip larger than a band is decoded whole by the library anyway.
  const int unit =
      spec.tile_width > 0 || std::size_t(LibraryRows(spec)) <= fit ? LibraryRows(spec) : 1;
  const std::size_t rows = std::max<std::size_t>(std::size_t(unit), fit / unit * unit);
  return int(std::min<std::size_t>(std::size_t(spec.height), rows));
}

// Formats whose library decodes the whole image before handing out rows.
bool DecodesWhole(const std::string& format) {
  return format == "gif" || format == "webp" || format == "heif" || format == "jpeg2000" ||
         format == "psd" || format == "raw" || format == "dicom" || format == "ffmpeg" ||
         format == "openvdb";
}

// Reads the image band by band as `type` and hands each band (rows y0 to y1
// of the world, the buffer holding row y0 first) to convert. Every read is
// followed by the reader's error state: OpenImageIO returns true from a
// read in which a TIFF strip failed to decode, and leaves it black. With a
// plate that has other channels, the bands are read in the file's own types,
// those channels kept and every channel converted to `type`.
template <class T>
Result<> ReadInBands(ImageInput& in, TypeDesc type, int band,
                     const std::function<void(const T*, A_long, A_long)>& convert,
                     Plate* plate = nullptr) {
  const ImageSpec& spec = in.spec();
  const int nch = spec.nchannels, w = spec.width, h = spec.height;
  const std::size_t band_values = std::size_t(w) * std::size_t(band) * std::size_t(nch);
  std::unique_ptr<T[]> buffer(new (std::nothrow) T[band_values]);
  if (!buffer) return Refusal{"out of memory"};
  const bool extras = plate && !plate->extras.empty();
  const std::size_t pixel = spec.pixel_bytes(true);
  std::unique_ptr<unsigned char[]> native(
      extras ? new (std::nothrow) unsigned char[std::size_t(w) * std::size_t(band) * pixel]
             : nullptr);
  if (extras && !native) return Refusal{"out of memory"};
  const TypeDesc read_type = extras ? TypeDesc(TypeDesc::UNKNOWN) : type;
  void* read_into = extras ? static_cast<void*>(native.get()) : static_cast<void*>(buffer.get());
  for (int y0 = 0; y0 < h; y0 += band) {
    const int y1 = std::min(h, y0 + band);
    const bool ok = spec.tile_width > 0
                        ? in.read_tiles(0, 0, spec.x, spec.x + w, spec.y + y0, spec.y + y1, spec.z,
                                        spec.z + 1, 0, nch, read_type, read_into)
                        : in.read_scanlines(0, 0, spec.y + y0, spec.y + y1, spec.z, 0, nch,
                                            read_type, read_into);
    if (!ok || in.has_error())
      return Refusal{"corrupt image (" + OneLine(in.geterror(), "the pixels could not be read") +
                     ")"};
    if (extras) {
      KeepExtraRows(*plate, native.get(), y0, y1);
      std::size_t at = 0;
      for (int c = 0; c < nch; ++c) {
        const TypeDesc stored = spec.channelformat(c);
        OIIO::convert_image(1, w, y1 - y0, 1, native.get() + at, stored, OIIO::stride_t(pixel),
                            OIIO::stride_t(pixel) * w, OIIO::AutoStride, buffer.get() + c, type,
                            OIIO::stride_t(sizeof(T)) * nch, OIIO::stride_t(sizeof(T)) * nch * w,
                            OIIO::AutoStride);
        at += stored.size();
      }
    }
    convert(buffer.get(), y0, y1);
  }
  return {};
}

// Stored values (8- or 16-bit) to world channels through a table made from
// OpenImageIO's own conversion to float, so the result is what reading as
// float and converting would give.
template <class P, class T>
Result<> ReadNativeInto(ImageInput& in, TypeDesc type, int band_rows, const FileChannels& ch,
                        const std::vector<float>& as_float, World& world, Plate* plate) {
  using C = typename WorldChannel<P>::Type;
  std::vector<C> table(as_float.size());
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = WorldChannel<P>::From(as_float[i]);
  const A_long w = world.width();
  const int nch = in.spec().nchannels;
  return ReadInBands<T>(
      in, type, band_rows,
      [&](const T* band, A_long top, A_long bottom) {
        ForRowChunks(top, bottom, w, [&](A_long y0, A_long y1) {
          for (A_long y = y0; y < y1; ++y)
            RowFromCodes(band + std::size_t(y - top) * std::size_t(w) * std::size_t(nch), nch, ch,
                         table.data(), w, &world.At<P>(0, y));
        });
      },
      plate);
}

template <class T>
Result<> ReadNative(ImageInput& in, TypeDesc type, int band_rows, int world_depth,
                    const FileChannels& ch, World& world, Plate* plate) {
  constexpr std::size_t kValues = std::size_t(std::numeric_limits<T>::max()) + 1;
  std::vector<T> codes(kValues);
  std::iota(codes.begin(), codes.end(), T(0));
  std::vector<float> as_float(kValues);
  OIIO::convert_pixel_values(type, codes.data(), TypeDesc::FLOAT, as_float.data(), int(kValues));
  switch (world_depth) {
    case 8: return ReadNativeInto<PF_Pixel, T>(in, type, band_rows, ch, as_float, world, plate);
    case 16: return ReadNativeInto<PF_Pixel16, T>(in, type, band_rows, ch, as_float, world, plate);
    default:
      return ReadNativeInto<PF_PixelFloat, T>(in, type, band_rows, ch, as_float, world, plate);
  }
}

// Any other file: read as float, divide associated colour by alpha.
Result<> ReadThroughFloat(ImageInput& in, int band_rows, int world_depth, const FileChannels& ch,
                          bool associated, World& world, Plate* plate) {
  const A_long w = world.width();
  const int nch = in.spec().nchannels;
  return ReadInBands<float>(
      in, TypeDesc::FLOAT, band_rows,
      [&](const float* band, A_long top, A_long bottom) {
        ForRowChunks(top, bottom, w, [&](A_long y0, A_long y1) {
          for (A_long y = y0; y < y1; ++y) {
            const float* p = band + std::size_t(y - top) * std::size_t(w) * std::size_t(nch);
            switch (world_depth) {
              case 8: RowFromFloats(p, nch, ch, associated, w, &world.At<PF_Pixel>(0, y)); break;
              case 16: RowFromFloats(p, nch, ch, associated, w, &world.At<PF_Pixel16>(0, y)); break;
              default:
                RowFromFloats(p, nch, ch, associated, w, &world.At<PF_PixelFloat>(0, y));
                break;
            }
          }
        });
      },
      plate);
}

// What OpenImageIO is handed for a world, one band at a time: the world's
// own type where no arithmetic is needed, float otherwise; it converts to the
// file's type. Colour is multiplied by alpha when `premultiply` or when no
// alpha is written (3 channels: the picture over black).
struct WriteRows {
  TypeDesc buffer_type;
  std::function<void(A_long, void*)> row;  // world row y into its place in the band
};

WriteRows RowsForWriting(const PF_EffectWorld& world, int depth, bool premultiply, int nch) {
  const bool as_stored = !premultiply || nch == 3;
  if (depth == 8 && as_stored)
    return {TypeDesc::UINT8, [&world, nch](A_long y, void* to) {
              BytesFromRow8(world, y, nch, static_cast<unsigned char*>(to));
            }};
  if (depth == 16 && as_stored)
    return {TypeDesc::UINT16, [&world, nch](A_long y, void* to) {
              ShortsFromRow16(world, y, nch, static_cast<A_u_short*>(to));
            }};
  return {TypeDesc::FLOAT, [&world, depth, nch, premultiply](A_long y, void* to) {
            FloatsFromRow(world, depth, y, nch, premultiply, static_cast<float*>(to));
          }};
}

// What `out` is opened with for a width x height world at `depth` with no
// plate behind it (the demo frame, and the trial writes before a render).
ImageSpec WriteSpec(ImageOutput& out, int width, int height, int depth) {
  return PlanOutput(out, depth, width, height, OutputSettings{}).spec;
}

// libpng prints "libpng error: ..." through C's stderr whenever OpenImageIO's
// error handler returns, and OpenImageIO keeps the same text, which our one
// line carries. While one of these lives, C's stderr writes to /dev/null, for
// every thread; std::cerr holds its own handle and the process's file
// descriptor 2 is left alone, so the host's lines, the plug-in's diagnostics
// (written to descriptor 2) and sanitizer reports still show.
class QuietLibraryConsole {
 public:
  QuietLibraryConsole() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_++ > 0) return;
    static FILE* const null = [] {
      FILE* f = std::fopen("/dev/null", "w");
      if (f) std::setvbuf(f, nullptr, _IONBF, 0);
      return f;
    }();
    if (!null) return;
    saved_ = stderr;
    stderr = null;
  }
  ~QuietLibraryConsole() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--depth_ > 0 || !saved_) return;
    stderr = saved_;
    saved_ = nullptr;
  }
  QuietLibraryConsole(const QuietLibraryConsole&) = delete;
  QuietLibraryConsole& operator=(const QuietLibraryConsole&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int depth_ = 0;
  static inline FILE* saved_ = nullptr;
};

// Formats OpenImageIO writes that make no file.
bool MakesNoFile(const std::string& format) { return format == "null" || format == "term"; }

// The writer for the extension of `path`, or the reason there is none.
std::unique_ptr<ImageOutput> FindWriter(const std::string& path, std::string* reason) {
  const std::string ext = fs::path(path).extension().string();
  if (ext.size() < 2) {
    *reason = "the name has no extension to tell the image format (.png, .exr, .tif, ...)";
    return nullptr;
  }
  auto out = ImageOutput::create(path);
  OIIO::geterror();  // a failed create leaves its text behind
  if (!out) {
    *reason = "OpenImageIO writes no image format with the extension '" + ext + "'";
    return nullptr;
  }
  if (MakesNoFile(out->format_name())) {
    *reason = "OpenImageIO's '" + std::string(out->format_name()) + "' format writes no file";
    return nullptr;
  }
  return out;
}

// An OpenImageIO IOProxy over the temporary file: a failed write is kept by
// the file and reported after the writer is done, so no writer can pass it
// over (PNG, BMP, Targa, GIF do) or end the process on it (libjpeg does).
// Nothing is thrown back into the format's library, which may be C: what a
// write throws (std::bad_alloc gathering it) is kept here the same way.
class TempFileProxy final : public OIIO::Filesystem::IOProxy {
 public:
  explicit TempFileProxy(TempFile& file) : IOProxy(file.path(), Write), file_(file) {}
  const char* proxytype() const override { return "sorvanel-temp"; }
  bool seek(int64_t offset) override {
    if (offset < 0) return false;
    m_pos = offset;
    return true;
  }
  size_t read(void* buf, size_t size) override {
    const size_t n = pread(buf, size, m_pos);
    m_pos += int64_t(n);
    return n;
  }
  size_t write(const void* buf, size_t size) override {
    pwrite(buf, size, m_pos);
    m_pos += int64_t(size);
    return size;
  }
  size_t pread(void* buf, size_t size, int64_t offset) override {
    return offset < 0 ? 0 : file_.Read(buf, size, std::uint64_t(offset));
  }
  size_t pwrite(const void* buf, size_t size, int64_t offset) override {
    try {
      if (offset >= 0) file_.Write(buf, size, std::uint64_t(offset));
    } catch (...) {
      const std::string reason = ThrownReason();
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure_.empty()) failure_ = reason;
    }
    return size;
  }
  size_t size() const override { return size_t(file_.Size()); }
  // "" unless a write threw, then its reason.
  std::string ThrownWriteReason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  TempFile& file_;
  mutable std::mutex mutex_;
  std::string failure_;
};

// Checks a file just written by a writer that cannot write through a proxy
// and passes over failed writes (SGI, FITS). On a full disk such a file is
// cut short, which its reader does not get through, or has the full length
// with holes where the lost writes were, which read as zeros.
Result<> WrittenWhole(const std::string& temp, const ImageSpec& written) {
  if (const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    struct stat st {};
    const off_t hole_at = ::fstat(fd, &st) == 0 ? ::lseek(fd, 0, SEEK_HOLE) : -1;
    const bool hole = hole_at >= 0 && hole_at < st.st_size;
    ::close(fd);
    if (hole) return Refusal{"parts of the file written are missing; the disk may be full"};
  }
  errno = 0;
  auto in = ImageInput::open(temp);
  if (!in) {
    const int error = errno;
    return Refusal{"the file written does not read back (" +
                   WithOpenFailure(OneLine(OIIO::geterror()), temp, O_RDONLY, error) + ")"};
  }
  const ImageSpec& spec = in->spec();
  if (spec.width != written.width || spec.height != written.height)
    return Refusal{"the file written reads back as " + std::to_string(spec.width) + " x " +
                   std::to_string(spec.height)};
  in->geterror();
  const int band = ReadBandRows(spec, in->format_name(), spec.scanline_bytes(true), 1 << 20);
  std::vector<unsigned char> buffer(std::size_t(band) * spec.scanline_bytes(true));
  for (int y0 = 0; y0 < spec.height; y0 += band) {
    const int y1 = std::min(spec.height, y0 + band);
    const bool ok =
        spec.tile_width > 0
            ? in->read_native_tiles(0, 0, spec.x, spec.x + spec.width, spec.y + y0, spec.y + y1,
                                    spec.z, spec.z + 1, 0, spec.nchannels, buffer.data())
            : in->read_native_scanlines(0, 0, spec.y + y0, spec.y + y1, spec.z, 0, spec.nchannels,
                                        buffer.data());
    if (!ok || in->has_error())
      return Refusal{"the file written does not read back whole (" +
                     OneLine(in->geterror(), "read failed") + ")"};
  }
  return {};
}

// Opens `out` on `name` (a file the writer opens itself when `by_name`, else
// the name of what its proxy writes), writes the image band by band
// (fill(top, bottom) puts those rows into `buffer`, which holds `band` rows,
// or the whole image where the writer takes only tiles) and closes it;
// refused with the writer's reason.
Result<> Encode(ImageOutput& out, const std::string& name, bool by_name, const ImageSpec& spec,
                int band, TypeDesc type, unsigned char* buffer,
                const std::function<void(int, int)>& fill) {
  errno = 0;
  if (!out.open(name, spec)) {
    const int error = errno;
    const std::string message = OneLine(out.geterror(), "cannot create the file");
    return Refusal{by_name ? WithOpenFailure(message, name, O_WRONLY, error) : message};
  }
  // Some writers take only tiles (IFF): rows of whole tiles then.
  const int tile = out.spec().tile_width > 0 ? std::max(1, out.spec().tile_height) : 0;
  if (tile > 0) {
    if (band < std::min(tile, spec.height))
      return Refusal{"the writer's tiles are taller than a band"};
    if (band < spec.height) band = band / tile * tile;  // at least one row of tiles
  }
  bool wrote = true;
  for (int top = 0; top < spec.height && wrote; top += band) {
    const int bottom = std::min(spec.height, top + band);
    fill(top, bottom);
    wrote = (tile > 0 ? out.write_tiles(spec.x, spec.x + spec.width, spec.y + top, spec.y + bottom,
                                        spec.z, spec.z + 1, type, buffer)
                      : out.write_scanlines(spec.y + top, spec.y + bottom, spec.z, type, buffer)) &&
            !out.has_error();
  }
  std::string error = wrote ? "" : OneLine(out.geterror(), "write failed");
  // PNG, BMP and Targa note a failed write without returning false. The TIFF
  // writer of OpenImageIO 2.4 notes a failed Exif directory on every good
  // write; its real failures return false.
  const bool closed = out.close();
  const bool notes = out.has_error() && std::string(out.format_name()) != "tiff";
  if ((!closed || notes) && error.empty()) error = OneLine(out.geterror(), "close failed");
  if (!error.empty()) return Refusal{error};
  return {};
}

// Holds a writer and ends it where it is declared: a writer never outlives
// the proxy or the file it writes to, an exception's way included. Writers
// close as they are destroyed, and some write again then (TIFF its Exif
// data, HEIF the whole file); what that throws after an exception is
// dropped, the file being discarded anyway.
class ScopedWriter {
 public:
  explicit ScopedWriter(std::unique_ptr<ImageOutput> out) : out_(std::move(out)) {}
  ~ScopedWriter() {
    try {
      out_->close();
    } catch (...) {
    }
  }
  ScopedWriter(const ScopedWriter&) = delete;
  ScopedWriter& operator=(const ScopedWriter&) = delete;
  ImageOutput& operator*() const { return *out_; }
  ImageOutput* operator->() const { return out_.get(); }

 private:
  std::unique_ptr<ImageOutput> out_;
};

// A blank image as `spec` describes it, to memory where the writer takes a
// proxy, else to a file beside `path` that is removed again. What the writer
// refuses is the line "cannot write 'PATH': REFUSED (the writer's reason)".
Result<> TrialWrite(std::unique_ptr<ImageOutput> found, const std::string& path,
                    const ImageSpec& spec, const std::string& refused) {
  std::vector<unsigned char> pixels(spec.image_pixels() * std::size_t(spec.nchannels), 128);
  const auto fill = [&path](int, int) { AtBand(path); };
  const auto write = [&](ImageOutput& out, const std::string& name, bool by_name) -> Result<> {
    const Result<> wrote =
        Encode(out, name, by_name, spec, spec.height, TypeDesc::UINT8, pixels.data(), fill);
    if (!wrote) return Refusal{WriteError(path, refused + " (" + wrote.reason() + ")")};
    return {};
  };
  if (found->supports("ioproxy")) {
    OIIO::Filesystem::IOVecOutput memory;
    const ScopedWriter out(std::move(found));
    if (!out->set_ioproxy(&memory))
      return Refusal{WriteError(path, refused + " (the writer takes no proxy)")};
    return write(*out, path, false);
  }
  // A file beside `path` that cannot be made is refused with its own line.
  return WithTempFileBeside(path, [&](const std::string& temp) -> Result<> {
    const ScopedWriter out(std::move(found));  // closed before the file goes
    return write(*out, temp, true);
  });
}

// A format's own limits are on each side (ICO at most 256 pixels, IFF 8192,
// WebP 16383; JPEG 2000 at least 32), and some show only once the pixels are
// encoded: a frame is tried as its full width by at most this many rows and
// as this many columns by its full height, a small part of the frame's cost.
// JPEG 2000 takes nothing much smaller.
constexpr int kTrialSide = 64;

}  // namespace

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

namespace {

// What the header of a file just opened tells before any pixel memory is
// taken: a size beyond the limits (noted in *info), no channels, an IFF or
// Softimage file its reader would not get through, fewer bytes than the
// uncompressed pixels it declares.
Result<> CheckHeader(const std::string& path, const ImageSpec& spec, const std::string& format,
                     std::uint64_t file_bytes, const ReadLimits& limits, ImageFileInfo* info) {
  if (Result<> size = CheckImageSize(spec.width, spec.height, limits.max_side); !size) {
    if (info)
      info->beyond_max_side = spec.width > 0 && spec.height > 0 &&
                              (spec.width > limits.max_side || spec.height > limits.max_side);
    return size;
  }
  if (spec.nchannels < 1) return Refusal{"the image has no channels"};
  if (format == "iff")
    if (Result<> tiles = CheckIffTiles(path, spec); !tiles) return tiles;
  if (format == "softimage")
    if (Result<> runs = CheckSoftimageRuns(path, spec.width, spec.height); !runs) return runs;
  if (const std::uint64_t least = LeastFileBytes(spec, format, path); file_bytes < least)
    return Refusal{"the header declares " + std::to_string(spec.width) + " x " +
                   std::to_string(spec.height) + " uncompressed pixels (" +
                   BytesText(double(least)) + ") but the file holds " +
                   BytesText(double(file_bytes)) + ": it is cut short or corrupt"};
  return {};
}

Result<> ReadFile(const std::string& path, int depth, World* out, ImageFileInfo* info,
                  const ReadLimits& limits, Plate* plate) {
  if (!out) return Refusal{ReadError(path, "no world to read into")};
  if (depth != 0 && FormatForDepth(depth) == PF_PixelFormat_INVALID)
    return Refusal{ReadError(path, "depth must be 8, 16 or 32")};
  std::error_code ec;
  if (!fs::exists(path, ec)) return Refusal{ReadError(path, "no such file")};
  if (fs::is_directory(path, ec)) return Refusal{ReadError(path, "it is a folder")};
  // A device or a pipe has no end a reader can find (/dev/zero) or blocks
  // until a writer comes; either would hang the run past SIGINT and SIGTERM.
  if (!fs::is_regular_file(path, ec)) return Refusal{ReadError(path, "not a regular file")};
  std::uint64_t file_bytes = fs::file_size(path, ec);
  if (ec) file_bytes = std::numeric_limits<std::uint64_t>::max();  // not known: not checked

  QuietLibraryConsole quiet;
  if (const Result<> icon = CheckIconPng(path); !icon)
    return Refusal{ReadError(path, "not a readable image (" + icon.reason() + ")")};
  if (const Result<> sgi = CheckSgiHeader(path); !sgi)
    return Refusal{ReadError(path, sgi.reason())};
  // Ask for straight colour where the format keeps it so.
  ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  errno = 0;
  auto in = ImageInput::open(path, &config);
  if (!in) {
    const int error = errno;
    const std::string library = OneLine(OIIO::geterror());
    if (const std::string system = OpenFailure(path, O_RDONLY, error); !system.empty())
      return Refusal{ReadError(path, system)};
    return Refusal{ReadError(path, "not a readable image (" + library + ")")};
  }
  in->geterror();  // what the header left without failing is not a read error
  const ImageSpec& spec = in->spec();
  const std::string format = in->format_name();
  if (const Result<> header = CheckHeader(path, spec, format, file_bytes, limits, info); !header)
    return Refusal{ReadError(path, header.reason())};
  const int nch = spec.nchannels;

  const int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < nch ? spec.alpha_channel : -1;
  FileChannels ch;
  ch.alpha = alpha;
  for (int c = 0; c < nch && ch.ncolour < 3; ++c)
    if (c != alpha) ch.colour[ch.ncolour++] = c;
  const bool associated = alpha >= 0 && (StoresPremultiplied(format) ||
                                         spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0);

  const int file_depth = FileDepth(spec.format);
  const int world_depth = depth != 0 ? depth : file_depth;
  const PF_PixelFormat world_format = FormatForDepth(world_depth);
  // Unsigned 8- and 16-bit files of straight colour are read as they are
  // stored and mapped through a table; everything else goes through float.
  const bool native = !associated && (spec.format.basetype == TypeDesc::UINT8 ||
                                      spec.format.basetype == TypeDesc::UINT16);
  const TypeDesc type =
      native ? TypeDesc(TypeDesc::BASETYPE(spec.format.basetype)) : TypeDesc(TypeDesc::FLOAT);
  const std::size_t row_bytes = std::size_t(spec.width) * std::size_t(nch) * type.size();
  const int band = ReadBandRows(spec, format, row_bytes, limits.band_bytes);

  // Everything the read holds at once: the world, the band buffer, and what
  // the format's library decodes before handing rows over.
  const std::uint64_t pixels = std::uint64_t(spec.width) * std::uint64_t(spec.height);
  const std::uint64_t library = DecodesWhole(format)
                                    ? spec.image_bytes(true)
                                    : std::uint64_t(LibraryRows(spec)) * spec.scanline_bytes(true);
  // A plate keeps its other channels, read through a band in the file's own types.
  Plate kept;
  if (plate) {
    kept.spec = ImageSpec(spec);
    kept.format = format;
    kept.alpha = alpha;
    for (int c = 0; c < nch; ++c)
      if (c != alpha && std::find(ch.colour, ch.colour + ch.ncolour, c) == ch.colour + ch.ncolour)
        kept.extras.push_back(c);
  }
  const std::uint64_t extra_bytes =
      kept.extras.empty()
          ? 0
          : pixels * kept.ExtraPixelBytes() +
                std::uint64_t(band) * std::uint64_t(spec.width) * spec.pixel_bytes(true);
  const std::uint64_t need = pixels * BytesPerPixel(world_format) +
                             std::uint64_t(band) * row_bytes + library + extra_bytes;
  if (const Result<> memory = CheckMemory(need,
                                          "reading a " + std::to_string(spec.width) + " x " +
                                              std::to_string(spec.height) + " image",
                                          limits.memory);
      !memory)
    return Refusal{ReadError(path, memory.reason())};

  World world;
  try {
    world = World(spec.width, spec.height, world_format,
                  kUncleared);  // every row is read or the world dropped
  } catch (const std::bad_alloc&) {
    return Refusal{ReadError(path, "out of memory for a " + std::to_string(spec.width) + " x " +
                                       std::to_string(spec.height) + " image (" +
                                       BytesText(double(pixels * BytesPerPixel(world_format))) +
                                       ")")};
  }
  Plate* extras = kept.extras.empty() ? nullptr : &kept;
  if (extras) {
    try {
      kept.extraPixels.resize(pixels * kept.ExtraPixelBytes());
    } catch (const std::bad_alloc&) {
      return Refusal{ReadError(path, "out of memory for its channels other than colour and alpha")};
    }
  }
  AtBand(path);
  const Result<> read =
      !native ? ReadThroughFloat(*in, band, world_depth, ch, associated, world, extras)
      : spec.format.basetype == TypeDesc::UINT8
          ? ReadNative<A_u_char>(*in, TypeDesc::UINT8, band, world_depth, ch, world, extras)
          : ReadNative<A_u_short>(*in, TypeDesc::UINT16, band, world_depth, ch, world, extras);
  if (!read) return Refusal{ReadError(path, read.reason())};
  in->close();

  *out = std::move(world);
  if (info) *info = ImageFileInfo{format, spec.width, spec.height, spec.x, spec.y, nch, file_depth};
  if (plate) *plate = std::move(kept);
  return {};
}

// The size and depth of a world to be written.
struct FrameShape {
  int width = 0, height = 0, depth = 0;
};

// CheckImageWritable's work: a small 8-bit image where the frame is not
// known yet, else the frame's strips (kTrialSide).
Result<> CheckWritable(const std::string& path, const std::optional<FrameShape>& frame) {
  std::string reason;
  if (!FindWriter(path, &reason)) return Refusal{WriteError(path, reason)};
  if (Result<> can = CheckCanWrite(path); !can) return can;
  if (frame && FormatForDepth(frame->depth) == PF_PixelFormat_INVALID)
    return Refusal{WriteError(path, "depth must be 8, 16 or 32")};
  if (frame)
    if (Result<> size = CheckImageSize(frame->width, frame->height); !size)
      return Refusal{WriteError(path, size.reason())};
  std::vector<FrameShape> trials = {{kTrialSide, kTrialSide, 8}};
  if (frame && (frame->width <= kTrialSide || frame->height <= kTrialSide)) trials = {*frame};
  else if (frame)
    trials = {{frame->width, kTrialSide, frame->depth}, {kTrialSide, frame->height, frame->depth}};
  const std::string refused = frame ? "OpenImageIO cannot write a " +
                                          SizeText(frame->width, frame->height) +
                                          " image in this format"
                                    : "OpenImageIO cannot write this format here";
  QuietLibraryConsole quiet;
  for (const FrameShape& trial : trials) {
    auto out = FindWriter(path, &reason);
    const ImageSpec spec = WriteSpec(*out, trial.width, trial.height, trial.depth);
    if (Result<> wrote = TrialWrite(std::move(out), path, spec, refused); !wrote) return wrote;
  }
  return {};
}

Result<> WriteFile(const std::string& path, const PF_EffectWorld& world,
                   const OutputSettings& settings) {
  PF_PixelFormat world_format;
  if (GetPixelFormat(&world, &world_format) != PF_Err_NONE || !world.data)
    return Refusal{WriteError(path, "no image to write")};
  std::string reason;
  auto out = FindWriter(path, &reason);
  if (!out) return Refusal{WriteError(path, reason)};
  const std::string format = out->format_name();
  const int depth = DepthOfFormat(world_format);
  const int w = world.width, h = world.height;
  const OutputPlan plan = PlanOutput(*out, depth, w, h, settings);
  const ImageSpec& spec = plan.spec;
  const int nch = plan.colourChannels;
  const WriteRows rows = RowsForWriting(world, depth, plan.premultiply, nch);

  // With other channels the rows go over in the file's own types: the colour
  // converted into its channels, the others copied as they are.
  const int band = WriteBandRows(format, h);
  const std::size_t colour_bytes = std::size_t(w) * std::size_t(nch) * rows.buffer_type.size();
  const std::size_t row_bytes =
      plan.native ? std::size_t(w) * spec.pixel_bytes(true) : colour_bytes;
  const TypeDesc handed = plan.native ? TypeDesc(TypeDesc::UNKNOWN) : rows.buffer_type;
  std::unique_ptr<unsigned char[]> buffer(
      new (std::nothrow) unsigned char[row_bytes * std::size_t(band)]);
  if (!buffer) return Refusal{WriteError(path, "out of memory")};
  const auto row = [&](A_long y, unsigned char* to, std::vector<unsigned char>& colour) {
    if (!plan.native) return rows.row(y, to);
    colour.resize(colour_bytes);
    rows.row(y, colour.data());
    OIIO::convert_image(nch, w, 1, 1, colour.data(), rows.buffer_type, OIIO::AutoStride,
                        OIIO::AutoStride, OIIO::AutoStride, to, spec.format,
                        OIIO::stride_t(spec.pixel_bytes(true)), OIIO::AutoStride, OIIO::AutoStride);
    FillExtraChannels(plan, settings, y, to);
  };

  QuietLibraryConsole quiet;
  const auto encode = [&](ImageOutput& writer, const std::string& name, bool by_name) {
    return Encode(writer, name, by_name, spec, band, handed, buffer.get(),
                  [&](int top, int bottom) {
                    AtBand(path);
                    ForRowChunks(top, bottom, w, [&](A_long y0, A_long y1) {
                      std::vector<unsigned char> colour;
                      for (A_long y = y0; y < y1; ++y)
                        row(y, buffer.get() + std::size_t(y - top) * row_bytes, colour);
                    });
                  });
  };

  if (out->supports("ioproxy")) {
    return WriteAtomically(path, [&](TempFile& file) -> Result<> {
      TempFileProxy proxy(file);
      Result<> encoded;
      {
        const ScopedWriter writer(std::move(out));
        encoded = writer->set_ioproxy(&proxy) ? encode(*writer, file.path(), false)
                                              : Refusal{"the writer takes no proxy"};
      }
      if (std::string thrown = proxy.ThrownWriteReason(); !thrown.empty())
        encoded = Refusal{std::move(thrown)};
      if (!encoded) return Refusal{WriteError(path, encoded.reason())};
      return {};
    });
  }
  return WriteAtomically(path, [&](const std::string& temp) -> Result<> {
    Result<> encoded;
    {
      const ScopedWriter writer(std::move(out));
      encoded = encode(*writer, temp, true);
    }
    if (encoded) encoded = WrittenWhole(temp, spec);
    if (!encoded) return Refusal{WriteError(path, encoded.reason())};
    return {};
  });
}

}  // namespace

Result<> ReadImage(const std::string& path, int depth, World* out, ImageFileInfo* info,
                   const ReadLimits& limits, Plate* plate) {
  try {
    return ReadFile(path, depth, out, info, limits, plate);
  } catch (...) {
    return Refusal{ReadError(path, ThrownReason())};
  }
}

Result<> CheckImageWritable(const std::string& path) {
  try {
    return CheckWritable(path, std::nullopt);
  } catch (...) {
    return Refusal{WriteError(path, ThrownReason())};
  }
}

Result<> CheckImageWritable(const std::string& path, int width, int height, int depth) {
  try {
    return CheckWritable(path, FrameShape{width, height, depth});
  } catch (...) {
    return Refusal{WriteError(path, ThrownReason())};
  }
}

Result<> WriteImage(const std::string& path, const PF_EffectWorld& world) {
  return WriteImage(path, world, OutputSettings{});
}

Result<> WriteImage(const std::string& path, const PF_EffectWorld& world,
                    const OutputSettings& settings) {
  try {
    return WriteFile(path, world, settings);
  } catch (...) {
    return Refusal{WriteError(path, ThrownReason())};
  }
}

void SetImageBandHookForTesting(std::function<void(const std::string& path)> hook) {
  BandHook() = std::move(hook);
}

}  // namespace sorvanel::host
