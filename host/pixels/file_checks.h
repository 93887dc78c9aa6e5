#pragma once

// Checks made on an image file before OpenImageIO reads its pixels, where a
// reader would take a damaged or cut file without a word, read memory it
// never set, or end the process. Each passes the file or
// refuses it with the reason.

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <string>

#include "error.h"

namespace sorvanel::host {

// The fewest bytes the file can hold for what its header declares, where the
// format keeps pixels uncompressed and says so cheaply; 0 otherwise. Rounded
// down: palette and YCbCr TIFFs count one sample per pixel.
std::uint64_t LeastFileBytes(const OIIO::ImageSpec& spec, const std::string& format,
                             const std::string& path);

// OpenImageIO's SGI reader takes a header of any number of bytes per
// sample, though the format has 1 or 2: with 0 it ends the process, with
// others it reads garbage or fails without its own message. It is tried on
// any file that starts like an SGI one. Refused with why the header is.
Result<> CheckSgiHeader(const std::string& path);

// OpenImageIO's ICO reader ends the process (a jump into a frame that has
// returned) when libpng finds an error in the header of the PNG an icon
// holds, and it is tried on any file that starts like an ICO. So the first
// icon's PNG header is read by the PNG reader first; refused with why it fails.
Result<> CheckIconPng(const std::string& path);

// OpenImageIO's Softimage PIC reader hands out memory it never set for
// uncompressed channels, ends the process on pure run-length ones (but for
// one 8-bit channel), and reads runs that go past a row, or a file cut
// short, without a word. So the file's runs are walked first: refused
// unless every row is whole.
Result<> CheckSoftimageRuns(const std::string& path, int width, int height);

// OpenImageIO's IFF reader writes past its buffers when a tile's runs do
// not match the tile, and ends the process on an image origin other than
// 0,0 (found by damaging files it wrote); with tiles missing it leaves their
// pixels unset. So the header and the RGBA tiles are walked first: the
// tiles are those of the reader's grid, each once, and every run of a
// compressed one stays within one byte plane of it.
Result<> CheckIffTiles(const std::string& path, const OIIO::ImageSpec& spec);

}  // namespace sorvanel::host
