#pragma once

// What an output keeps of the file it was rendered from, its plate: its place
// in the frame (data window inside display window), its data type, its
// compression, its metadata and the channels the effect does not touch; and
// the spec an output is written with from it and the command's own choices.
// image_io.cpp reads plates and writes outputs; this file decides what they hold.

#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace sorvanel::host {

// A rectangle of display space, as OpenEXR's windows: x, y its top-left.
struct Window {
  long long x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Window&) const = default;
};

// A file's header and the pixels of its channels other than colour and alpha.
struct Plate {
  OIIO::ImageSpec spec;  // as read: windows, types, metadata, channel names
  std::string format;    // OpenImageIO's name: "openexr", "tiff", ...
  int alpha = -1;        // the alpha channel's index; -1: none
  // The other channels by index in spec, and their pixels over the data
  // window, pixel by pixel, each channel in its own type as stored.
  std::vector<int> extras;
  std::vector<unsigned char> extraPixels;

  Window DataWindow() const { return {spec.x, spec.y, spec.width, spec.height}; }
  Window DisplayWindow() const {
    return {spec.full_x, spec.full_y, spec.full_width, spec.full_height};
  }
  std::size_t ExtraPixelBytes() const;
  // Offsets of each extra channel within a pixel of extraPixels.
  std::vector<std::size_t> ExtraOffsets() const;
};

// Whether the format's colour is premultiplied by alpha in the file (OpenEXR's).
bool StoresPremultiplied(const std::string& format);

// Puts rows y0 to y1 of the data window, read in the file's own types
// (`native`, every channel of spec), into plate.extraPixels.
void KeepExtraRows(Plate& plate, const unsigned char* native, int y0, int y1);

// How an output is written beyond its pixels.
struct OutputSettings {
  std::shared_ptr<const Plate> plate;  // the file rendered; null: none (the demo frame)
  // At the render's resolution: the display window (no size: none, the
  // world is the frame), the world's top-left in display space, and where
  // the plate's pixels went (its other channels follow them there).
  Window display;
  long long x = 0, y = 0;
  Window layer;
  std::string dataFormat;   // -d: uint8, uint16, half or float; empty: the plate's where stored
  std::string compression;  // --compression NAME[:LEVEL]; empty: the plate's in its own format
  std::string software;     // the file's Software attribute
  // Told what the output leaves out of the plate, one line each.
  std::function<void(const std::string&)> note;
};

// The data formats -d takes, "uint8, uint16, half, float", and the type one names
// (UNKNOWN for another name).
extern const char* const kDataFormats;
OIIO::TypeDesc DataFormatType(const std::string& name);

// Before anything is read: refused when the writer of `path`'s extension
// does not store `dataFormat` or, for OpenEXR and TIFF, takes no compression
// of that name; both may be empty. A path no writer takes passes (the
// output's own check refuses it).
Result<> CheckOutputChoices(const std::string& path, const std::string& dataFormat,
                            const std::string& compression);

// The spec an output is written with, and where its channels come from.
struct OutputPlan {
  OIIO::ImageSpec spec;
  int colourChannels = 3;    // red, green, blue, and alpha when 4
  bool premultiply = false;  // colour times alpha in the file (OpenEXR, and no alpha written)
  std::vector<int> extras;   // the channels after the colour: indexes into plate->extras
  bool native = false;       // rows go over in the file's own types (there are extras)
  std::vector<std::size_t> offsets;  // native: each channel's byte offset in a pixel
  std::vector<int> sourceColumn;     // native: the plate's column for each of the row's; -1: none
};

// The plan for a `depth`-bit world of width x height written by `out`.
// Notes what is left out through settings.note.
OutputPlan PlanOutput(OIIO::ImageOutput& out, int depth, int width, int height,
                      const OutputSettings& settings);

// The extra channels of row y of the output into `row`, a row of plan.spec's
// native pixels: the plate's where it covers the output, else zeros.
void FillExtraChannels(const OutputPlan& plan, const OutputSettings& settings, int y,
                       unsigned char* row);

// A window at the render's resolution num/den: places rounded down, sizes up,
// as the host scales a layer.
Window AtResolution(const Window& window, int num, int den);

}  // namespace sorvanel::host
