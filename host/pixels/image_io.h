#pragma once

// Image files in and out of host worlds, through OpenImageIO (PNG, TIFF,
// OpenEXR, JPEG and whatever else it reads or writes).
//
// Worlds hold straight colour. PNG, TIFF, JPEG and the other formats are read
// and written as straight colour; OpenEXR stores premultiplied colour, so its
// colour is divided by alpha on read (where alpha > 0; elsewhere it is kept)
// and multiplied by alpha on write. Any file whose reader reports associated
// alpha is divided the same way.
//
// Depths: 0 follows the file (8-bit -> 8, 16-bit -> 16, half, float and
// other types -> 32-bit float); 8, 16 or 32 ask for that depth. The host's
// 16-bit full scale is 32768: file 65535 <-> 32768, rounded to nearest.
// Images without alpha are opaque; grey images fill red, green and blue.
//
// Errors are one line: "cannot read 'PATH': REASON", "cannot write 'PATH': REASON",
// also for whatever a reader or writer throws (std::bad_alloc: "out of memory").
// While a file is read or written, C's stderr (the FILE*, for every thread)
// is pointed at /dev/null: libpng prints its own line before OpenImageIO
// reports the same error, which our line carries. std::cerr keeps its own
// handle and file descriptor 2 is left alone: the process's own lines must
// go through one of those.

#include <cstddef>
#include <cstdint>
#include <string>

#include "image_limits.h"
#include "worlds.h"

namespace sorvanel::host {

// PF_PixelFormat for 8, 16 or 32; PF_PixelFormat_INVALID for anything else.
PF_PixelFormat FormatForDepth(int depth);
// 8, 16 or 32 for a format; 0 for an unknown one.
int DepthOfFormat(PF_PixelFormat format);

struct Plate;
struct OutputSettings;

struct ImageFileInfo {
  std::string format;  // OpenImageIO's name, "png", "tiff", "openexr", ...
  int width = 0, height = 0;
  int x = 0, y = 0;  // the data window's top-left in display space
  int channels = 0;
  int file_depth = 0;            // 8, 16 or 32 (any other type counts as 32)
  bool beyond_max_side = false;  // set when a read is refused for ReadLimits::max_side
};

// What a read is checked against before anything is allocated for the image.
struct ReadLimits {
  long long max_side = kMaxImageSide;  // see CheckImageSize
  std::uint64_t memory = 0;            // bytes the read may use; 0: AvailableMemory()
  // The rows are read in bands of about this many bytes (whole strips or
  // tiles, at least one), converted into the world band by band.
  std::size_t band_bytes = std::size_t(64) << 20;
};

// Reads the first image of `path` into a new world of `depth` (see above).
// Fills *out (and *info when given), or is refused with the error line and
// leaves *out as it was; info->beyond_max_side tells a refusal for a size
// beyond limits.max_side from the others. Refused before any pixel memory is taken: a size
// beyond limits.max_side, a frame whose world and read buffer do not fit the
// memory (limits.memory), and an uncompressed TIFF, binary PNM, DPX or raw Zfile
// smaller than the pixels its header declares. Any error the format's library
// reports while the pixels are read fails the read, with its message.
// With `plate`, also its header and the pixels of its channels other than
// colour and alpha (plate.h), counted in the memory the read may use.
Result<> ReadImage(const std::string& path, int depth, World* out, ImageFileInfo* info = nullptr,
                   const ReadLimits& limits = {}, Plate* plate = nullptr);

// Before a render: passes when WriteImage(path, ...) can work as far as can be
// known beforehand: OpenImageIO has a writer that makes a file for the
// extension and takes a small image of the kind WriteImage writes (written
// to memory, or beside `path` and removed), and CheckCanWrite(path) holds
// (atomic_file.h: the folder takes a new file, the name fits, no folder or
// device is in the way). Else refused with the error line.
Result<> CheckImageWritable(const std::string& path);

// The same once the frame is known: the writer is given what WriteImage
// would give it for a width x height world at `depth` (8, 16 or 32): the
// same channels and sample type, opened with the same settings. A format's
// limits are on each side and some show only in the encoder, so a blank
// image of the full width and at most 64 rows is written whole, and one of
// at most 64 columns and the full height: ICO's 256 x 256 at most, JPEG
// 2000's 32 pixels each way at least refuse the frame before it renders.
// Refused with "cannot write 'PATH': OpenImageIO cannot write a W x H image
// in this format (the writer's reason)".
Result<> CheckImageWritable(const std::string& path, int width, int height, int depth);

// Writes `world` to `path` in the format its extension names: the world's
// depth where the format has it (float only where it stores float, else
// 16-bit where it can, else 8-bit), with alpha where the format has it. The
// file is written beside the target and renamed over it when complete; any
// failed write (a full disk, too large a file) is an error and leaves an
// existing file at `path` as it was. Formats whose writer takes an
// OpenImageIO IOProxy are written through checked writes; the others (SGI,
// ICO, FITS, HEIF, RLA) are checked once written and refused when the file
// has holes or does not read back whole.
Result<> WriteImage(const std::string& path, const PF_EffectWorld& world);
// The same, keeping what `settings` says of the plate (plate.h): its windows,
// type, compression, metadata and other channels, with the command's choices.
Result<> WriteImage(const std::string& path, const PF_EffectWorld& world,
                    const OutputSettings& settings);

}  // namespace sorvanel::host
