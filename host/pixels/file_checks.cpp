/*
 * Reads raw bytes of image files with stdio streams and POSIX calls to check what OpenImageIO's
 * readers would otherwise take on trust. LeastFileBytes derives, from a header OpenImageIO has
 * already parsed, the smallest size an uncompressed file can have. The Check functions walk SGI,
 * ICO, Softimage PIC and IFF structures and return a Refusal with a reason, or an empty Result
 * when the file passes or is not of their kind. FileStart is the shared way to peek at leading
 * bytes, and FilePartProxy shows an icon's embedded PNG to the PNG reader as a file of its own.
 */
#include "file_checks.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "atomic_file.h"

namespace sorvanel::host {

namespace {

using OIIO::ImageInput;
using OIIO::ImageSpec;

// The first `n` bytes of the file (fewer where it is shorter).
std::string FileStart(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), std::streamsize(n));
  // The stream's fail state is ignored: gcount gives what a short read got, so a short file yields
  // a shorter string and a file that does not open yields an empty one.
  bytes.resize(std::size_t(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// Where a DPX file's pixels begin, from its header (OpenImageIO does not
// report it); 0 where the header is not a DPX one.
std::uint64_t DpxDataOffset(const std::string& path) {
  const std::string h = FileStart(path, 8);
  if (h.size() < 8) return 0;
  // "SDPX" marks big-endian header fields and the reversed "XPDS" little-endian ones.
  const bool big = h.compare(0, 4, "SDPX") == 0, little = h.compare(0, 4, "XPDS") == 0;
  if (!big && !little) return 0;
  std::uint64_t offset = 0;
  // Bytes 4 to 7 hold the offset, e.g. big-endian 00 00 08 00 gives 2048.
  for (int i = 0; i < 4; ++i)
    offset |= std::uint64_t(static_cast<unsigned char>(h[std::size_t(4 + i)]))
              << (big ? 8 * (3 - i) : 8 * i);
  return offset;
}

// Part of a file, from `base` to its end, read through an OpenImageIO IOProxy.
class FilePartProxy final : public OIIO::Filesystem::IOProxy {
 public:
  // Offsets the reader asks for are relative to `base`; the descriptor is borrowed, not closed
  // here.
  FilePartProxy(int fd, std::uint64_t base, std::uint64_t size)
      : IOProxy("", Read), fd_(fd), base_(base), size_(size) {}
  const char* proxytype() const override { return "sorvanel-part"; }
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
  size_t pread(void* buf, size_t size, int64_t offset) override {
    // Reads at or past the part's end return 0, which the reader takes as end of file; a failed
    // system read also returns 0.
    if (offset < 0 || std::uint64_t(offset) >= size_) return 0;
    size = std::size_t(std::min<std::uint64_t>(size, size_ - std::uint64_t(offset)));
    const ssize_t n = ::pread(fd_, buf, size, off_t(base_ + std::uint64_t(offset)));
    return n > 0 ? size_t(n) : 0;
  }
  size_t size() const override { return size_t(size_); }

 private:
  int fd_;
  std::uint64_t base_, size_;
};

}  // namespace

std::uint64_t LeastFileBytes(const ImageSpec& spec, const std::string& format,
                             const std::string& path) {
  int samples = spec.nchannels;
  bool uncompressed = false;
  std::uint64_t header = 0;
  if (format == "tiff") {
    uncompressed = spec.get_int_attribute("tiff:Compression", 0) == 1;
    const int photometric = spec.get_int_attribute("tiff:PhotometricInterpretation", -1);
    if (photometric == 3 || photometric == 6) samples = 1;
  } else if (format == "pnm") {
    uncompressed = spec.get_int_attribute("pnm:binary", 0) == 1;
  } else if (format == "dpx") {
    // Its reader fills what a cut 10- or 12-bit file lacks with zeros. YCbCr
    // files hold fewer samples than the channels they are read as.
    const std::string compression = spec.get_string_attribute("compression");
    uncompressed =
        (compression.empty() || compression == "none") &&
        !std::string(spec.get_string_attribute("dpx:ImageDescriptor")).starts_with("CbY");
    header = DpxDataOffset(path);
  } else if (format == "zfile") {
    // Read through zlib, which takes a file that is not gzip as it is and
    // reads what is missing as zeros. Its header is 136 bytes.
    const std::string start = FileStart(path, 2);
    // A file not starting with the gzip magic 1f 8b is read raw, so its size can be bounded.
    uncompressed = start.size() == 2 && start != "\x1f\x8b";
    header = 136;
  }
  // Returning 0 makes the caller's comparison with the file size always pass.
  if (!uncompressed || samples < 1) return 0;
  const int bits = spec.get_int_attribute("oiio:BitsPerSample", int(spec.format.size() * 8));
  if (bits < 1) return 0;
  const std::uint64_t row_samples = std::uint64_t(spec.width) * std::uint64_t(samples);
  // Rounded down, e.g. a 1-bit single-channel row 1001 wide counts 125 bytes, not the 126 a padded
  // row takes.
  std::uint64_t row = row_samples * unsigned(bits) / 8;
  // Filled DPX words hold three 10-bit samples, or one 12-bit sample in 16 bits.
  if (format == "dpx" &&
      std::string(spec.get_string_attribute("dpx:Packing")).starts_with("Filled")) {
    // For example 1920 RGB pixels give 5760 samples, so 5760 / 3 * 4 = 7680 bytes.
    if (bits == 10) row = row_samples / 3 * 4;
    if (bits == 12) row = row_samples * 2;
  }
  // A 2D image can report depth 0, so at least one slice is counted.
  return header + row * std::uint64_t(spec.height) * std::uint64_t(std::max(1, spec.depth));
}

Result<> CheckSgiHeader(const std::string& path) {
  const std::string head = FileStart(path, 4);
  // Files not starting with the SGI magic 01 DA pass untouched; byte 3 is the bytes-per-sample
  // field.
  if (head.size() < 4 || head[0] != '\x01' || head[1] != '\xDA') return {};
  const int bytes = static_cast<unsigned char>(head[3]);
  if (bytes == 1 || bytes == 2) return {};
  return Refusal{"corrupt image (the SGI header gives " + std::to_string(bytes) +
                 " bytes per sample, not 1 or 2)"};
}

Result<> CheckIconPng(const std::string& path) {
  const std::string head = FileStart(path, 22);
  const auto u16 = [&](std::size_t at) {
    return unsigned(static_cast<unsigned char>(head[at])) |
           unsigned(static_cast<unsigned char>(head[at + 1])) << 8;
  };
  // Icon header: reserved 0, type 1 or 2, a nonzero count; the first directory entry's image
  // offset sits at bytes 18 to 21. The size test comes first so u16 never reads past what was
  // read.
  if (head.size() < 22 || u16(0) != 0 || (u16(2) != 1 && u16(2) != 2) || u16(4) == 0) return {};
  const std::uint64_t offset = u16(18) | std::uint64_t(u16(20)) << 16;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string error;
  char signature[4] = {};
  // The reader takes any icon whose first bytes name PNG for one.
  if (::fstat(fd, &st) == 0 && offset < std::uint64_t(st.st_size) &&
      ::pread(fd, signature, 4, off_t(offset)) == 4 && std::memcmp(signature + 1, "PNG", 3) == 0) {
    FilePartProxy part(fd, offset, std::uint64_t(st.st_size) - offset);
    auto png = ImageInput::create("png");
    ImageSpec spec;
    // The name is only a label; the proxy supplies the bytes. Where no PNG reader exists the icon
    // passes.
    if (png && (!png->set_ioproxy(&part) || !png->open("icon.png", spec)))
      error = "the icon's PNG: " + OneLine(png->geterror(), "its header does not read");
    // The reader must go before the proxy leaves scope and the descriptor is closed.
    png.reset();  // it refers to the proxy
  }
  ::close(fd);
  return error.empty() ? Result<>() : Refusal{error};
}

Result<> CheckSoftimageRuns(const std::string& path, int width, int height) {
  std::ifstream in(path, std::ios::binary);
  in.ignore(104);  // the header, which the reader has taken
  struct Packet {
    int type, pixel_bytes;
  };
  std::vector<Packet> packets;
  for (bool chained = true; chained;) {
    unsigned char p[4];
    if (!in.read(reinterpret_cast<char*>(p), 4))
      return Refusal{"corrupt image (the file ends in its header)"};
    chained = p[0] != 0;
    // Each set bit of the high nibble is a channel, e.g. 0xE0 gives 3.
    const int channels = std::popcount(unsigned(p[3] & 0xF0));
    if (p[2] == 0 || (p[2] == 1 && (channels > 1 || p[1] != 8)))
      return Refusal{std::string("its ") + (p[2] == 0 ? "uncompressed" : "pure run-length") +
                     " channels are not read: OpenImageIO's Softimage PIC reader fails on them"};
    // Bytes per pixel of this packet, e.g. 3 channels of 8 bits give 3.
    packets.push_back({p[2], channels * (p[1] / 8)});
    if (packets.size() > 64) return Refusal{"corrupt image (too many channel packets)"};
  }
  for (int y = 0; y < height; ++y) {
    for (const Packet& packet : packets) {
      for (long left = width; left > 0;) {
        const int count = in.get();
        if (count == std::char_traits<char>::eof())
          return Refusal{"corrupt image (the file ends in row " + std::to_string(y) + ")"};
        long run = 0, bytes = packet.pixel_bytes;
        // Only one 8-bit channel gets here: the count is the run length and one pixel follows.
        if (packet.type == 1) {
          run = count;
        } else if (count < 128) {
          run = count + 1, bytes = run * packet.pixel_bytes;
        } else if (count == 128) {
          const int high = in.get(), low = in.get();
          run = high < 0 || low < 0 ? 0 : high << 8 | low;
        } else {
          run = count - 127;
        }
        // A zero run, including one whose 16-bit length hit the end of the file, is refused like
        // one crossing the row.
        if (run < 1 || run > left)
          return Refusal{"corrupt image (a run in row " + std::to_string(y) +
                         " does not fit the row)"};
        if (!in.ignore(bytes) || in.gcount() != bytes)
          return Refusal{"corrupt image (the file ends in row " + std::to_string(y) + ")"};
        left -= run;
      }
    }
  }
  return {};
}

Result<> CheckIffTiles(const std::string& path, const ImageSpec& spec) {
  if (spec.x != 0 || spec.y != 0)
    return Refusal{"corrupt image (the IFF header places the image at " + std::to_string(spec.x) +
                   "," + std::to_string(spec.y) + ", not 0,0)"};
  const int tw = std::max(1, spec.tile_width), th = std::max(1, spec.tile_height);
  // Tiles across and down round up, e.g. 1000 wide in 64-pixel tiles gives 16.
  const int across = (spec.width + tw - 1) / tw, down = (spec.height + th - 1) / th;
  std::vector<bool> seen(std::size_t(across) * std::size_t(down), false);
  std::size_t tiles = 0;
  std::ifstream in(path, std::ios::binary);
  const auto u32 = [&in]() -> std::int64_t {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) return -1;
    return std::int64_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  };
  const auto u16 = [&in]() -> int {
    unsigned char b[2];
    if (!in.read(reinterpret_cast<char*>(b), 2)) return -1;
    return b[0] << 8 | b[1];
  };
  // Byte planes per pixel, e.g. 4 channels of 2 bytes give 8.
  const std::int64_t planes = std::int64_t(spec.nchannels) * std::int64_t(spec.format.size());
  // Chunks of the outer form (after its tag, size and type), then of the
  // TBMP form inside it.
  in.seekg(4);
  // The outer size counts from after its tag and size, hence + 8. A failed read gives -1, so end
  // is 7 and no chunk is walked.
  std::int64_t at = 12, end = u32() + 8;
  int declared = -1;
  while (in && at + 8 <= end) {
    in.seekg(at);
    char tag[4];
    if (!in.read(tag, 4)) break;
    const std::int64_t size = u32();
    if (size < 0) break;
    const std::string_view name(tag, 4);
    // Only a TBMP form is entered, narrowing `end` to it; any other FOR4 is stepped over whole.
    if (name == "FOR4") {
      char type[4];
      if (in.read(type, 4) && std::string_view(type, 4) == "TBMP") {
        end = std::min(end, at + 8 + size);
        at += 12;
        continue;
      }
    } else if (name == "TBHD") {
      // These 18 bytes precede the header's tile count.
      in.ignore(18);  // size, pixel ratio, flags, bytes
      declared = u16();
    } else if (name == "RGBA") {
      const int x1 = u16(), y1 = u16(), x2 = u16(), y2 = u16();
      // A tile must start on the grid and end where its grid cell does, clipped to the image, e.g.
      // width 100, tiles 64: x1 = 64 needs x2 = 99.
      if (x1 < 0 || y1 < 0 || x1 % tw != 0 || y1 % th != 0 || x1 >= spec.width ||
          y1 >= spec.height || x2 != std::min(x1 + tw, spec.width) - 1 ||
          y2 != std::min(y1 + th, spec.height) - 1)
        return Refusal{"corrupt image (a tile off the image's grid of tiles)"};
      const std::size_t index = std::size_t(y1 / th) * std::size_t(across) + std::size_t(x1 / tw);
      if (seen[index]) return Refusal{"corrupt image (a tile given twice)"};
      seen[index] = true;
      ++tiles;
      const std::int64_t plane = std::int64_t(x2 - x1 + 1) * (y2 - y1 + 1);
      const std::int64_t data = size - 8;
      // Fewer bytes than the raw planes means runs; raw data is just skipped by the chunk step
      // below.
      if (data < plane * planes) {  // compressed
        std::int64_t done = 0, read = 0;
        while (done < plane * planes) {
          const int count = in.get();
          if (count == std::char_traits<char>::eof() || ++read > data)
            return Refusal{"corrupt image (a tile's runs end before its pixels)"};
          // A set high bit repeats one byte; otherwise that many literal bytes follow. Either way
          // the run is the low 7 bits + 1.
          const std::int64_t run = (count & 0x7F) + 1, bytes = count & 0x80 ? 1 : run;
          // A run may not cross from one byte plane into the next, e.g. with 4096-byte planes a
          // 10-byte run starting at 4090 is refused.
          if (done / plane != (done + run - 1) / plane)
            return Refusal{"corrupt image (a run goes past a tile's channel)"};
          if ((read += bytes) > data || !in.ignore(bytes) || in.gcount() != bytes)
            return Refusal{"corrupt image (a tile's runs end before its pixels)"};
          done += run;
        }
      }
    }
    // Chunks are padded to a multiple of 4 bytes.
    at = (at + 8 + size + 3) / 4 * 4;
  }
  // The header's tile count must match the grid, and every grid tile must have been seen.
  if (declared != int(seen.size()) || tiles != seen.size())
    return Refusal{
        "corrupt image (the IFF file has " + std::to_string(tiles) + " of its " +
        std::to_string(seen.size()) + " tiles" +
        (declared != int(seen.size()) ? ", its header says " + std::to_string(declared) : "") +
        ")"};
  return {};
}

}  // namespace sorvanel::host
