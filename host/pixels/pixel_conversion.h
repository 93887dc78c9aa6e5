#pragma once

// The pixel conversions between a world's rows and the interleaved samples
// image files are read into and written from, one row at a time so the
// callers can spread rows over threads. Channel scales are the worlds' own
// (worlds.h): 8-bit 0..255, 16-bit 0..32768, float 0..1 as stored.

#include <algorithm>
#include <cmath>

#include "worlds.h"

namespace sorvanel::host {

// ------------------------------------------------------------------ to files

// `channels` samples a pixel: 3 (red, green, blue) or 4 (alpha last). A row
// of 3 holds colour times alpha, the picture over black: a file without
// alpha has no other way to show where the world is transparent.

// An 8-bit world row as it is.
void BytesFromRow8(const PF_EffectWorld& world, A_long y, int channels, unsigned char* to);
// A 16-bit world row on the full 16-bit scale: 32768 -> 65535, rounded.
void ShortsFromRow16(const PF_EffectWorld& world, A_long y, int channels, A_u_short* to);
// A world row of `depth` bits as floats of 0..1; colour is multiplied by
// alpha when `premultiply`.
void FloatsFromRow(const PF_EffectWorld& world, int depth, A_long y, int channels, bool premultiply,
                   float* to);

// ------------------------------------------------------------------ from files

inline A_u_short To16(float v) {
  return A_u_short(std::lround(std::clamp(v, 0.0f, 1.0f) * 32768.0f));
}
inline A_u_char To8(float v) { return A_u_char(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// Where a file's channels go: colour[0..ncolour) are red, green, blue (one
// colour channel is grey), alpha is -1 when the file has none.
struct FileChannels {
  int alpha = -1;
  int colour[3] = {0, 0, 0};
  int ncolour = 0;
};

// A world pixel type's channel and how a float of 0..1 becomes one.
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

// A row of `width` pixels of stored 8- or 16-bit codes, each mapped through
// `table` (code -> world channel); no alpha is opaque, missing colour 0.
template <class P, class T>
void RowFromCodes(const T* from, int channels, const FileChannels& ch,
                  const typename WorldChannel<P>::Type* table, A_long width, P* to) {
  const auto one = WorldChannel<P>::From(1.0f), zero = WorldChannel<P>::From(0.0f);
  for (A_long x = 0; x < width; ++x, from += channels, ++to) {
    to->alpha = ch.alpha >= 0 ? table[from[ch.alpha]] : one;
    if (ch.ncolour == 1) {
      to->red = to->green = to->blue = table[from[ch.colour[0]]];
    } else {
      to->red = ch.ncolour > 0 ? table[from[ch.colour[0]]] : zero;
      to->green = ch.ncolour > 1 ? table[from[ch.colour[1]]] : zero;
      to->blue = ch.ncolour > 2 ? table[from[ch.colour[2]]] : zero;
    }
  }
}

// A row of `width` pixels of float samples; `associated` colour is divided
// by alpha where alpha > 0. P is PF_Pixel, PF_Pixel16 or PF_PixelFloat.
template <class P>
void RowFromFloats(const float* from, int channels, const FileChannels& ch, bool associated,
                   A_long width, P* to);

}  // namespace sorvanel::host
