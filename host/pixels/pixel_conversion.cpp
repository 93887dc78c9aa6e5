/*
 * Converts world rows to the interleaved samples of image files and back, one row per call. The
 * to-file functions write 3 or 4 samples a pixel, and a 3-sample row is composited over black.
 * RowFromFloats maps a file's channels through FileChannels into a world pixel, and is
 * instantiated here for all three world pixel types.
 */
#include "pixel_conversion.h"

namespace sorvanel::host {

void BytesFromRow8(const PF_EffectWorld& world, A_long y, int channels, unsigned char* to) {
  const PF_Pixel* p = PixelAt<PF_Pixel>(world, 0, y);
  // This rounds c * a / 255: c 200 and a 128 give 25727 / 255, which is 100.
  const auto over_black = [](unsigned c, unsigned a) { return A_u_char((c * a + 127u) / 255u); };
  for (A_long x = 0; x < world.width; ++x, ++p, to += channels) {
    if (channels == 4) {
      to[0] = p->red, to[1] = p->green, to[2] = p->blue, to[3] = p->alpha;
    } else {
      to[0] = over_black(p->red, p->alpha), to[1] = over_black(p->green, p->alpha),
      to[2] = over_black(p->blue, p->alpha);
    }
  }
}

void ShortsFromRow16(const PF_EffectWorld& world, A_long y, int channels, A_u_short* to) {
  const auto widen = [](A_u_short v) {
    // The shift is rounded: 16384 becomes 32768 and 32768 becomes 65535. The min caps 16-bit
    // values above 32768 at 65535, and 65535 * 65535 still fits in unsigned.
    return A_u_short(std::min<unsigned>((unsigned(v) * 65535u + 16384u) / 32768u, 65535u));
  };
  const auto over_black = [](A_u_short c, A_u_short a) {
    // This is over black on the world's scale, where 32768 is 1: c * a / 32768, rounded and capped
    // at 32768.
    return A_u_short(std::min<unsigned>((unsigned(c) * a + 16384u) / 32768u, 32768u));
  };
  const PF_Pixel16* p = PixelAt<PF_Pixel16>(world, 0, y);
  for (A_long x = 0; x < world.width; ++x, ++p, to += channels) {
    if (channels == 4) {
      to[0] = widen(p->red), to[1] = widen(p->green), to[2] = widen(p->blue),
      to[3] = widen(p->alpha);
    } else {
      // Colour is composited before widening, so alpha is applied on the world's own scale.
      to[0] = widen(over_black(p->red, p->alpha)), to[1] = widen(over_black(p->green, p->alpha)),
      to[2] = widen(over_black(p->blue, p->alpha));
    }
  }
}

void FloatsFromRow(const PF_EffectWorld& world, int depth, A_long y, int channels, bool premultiply,
                   float* to) {
  for (A_long x = 0; x < world.width; ++x, to += channels) {
    float a, c[3];
    if (depth == 8) {
      const PF_Pixel& p = *PixelAt<PF_Pixel>(world, x, y);
      // 8-bit is divided by 255 and 16-bit by 32768; float samples are taken as stored, without
      // clamping.
      a = p.alpha / 255.0f, c[0] = p.red / 255.0f, c[1] = p.green / 255.0f, c[2] = p.blue / 255.0f;
    } else if (depth == 16) {
      const PF_Pixel16& p = *PixelAt<PF_Pixel16>(world, x, y);
      a = p.alpha / 32768.0f, c[0] = p.red / 32768.0f, c[1] = p.green / 32768.0f,
      c[2] = p.blue / 32768.0f;
    } else {
      const PF_PixelFloat& p = *PixelAt<PF_PixelFloat>(world, x, y);
      a = p.alpha, c[0] = p.red, c[1] = p.green, c[2] = p.blue;
    }
    // Three channels are always multiplied by alpha, as the picture over black; four channels are
    // multiplied only when premultiply is set.
    const float k = premultiply || channels == 3 ? a : 1.0f;
    to[0] = c[0] * k, to[1] = c[1] * k, to[2] = c[2] * k;
    if (channels == 4) to[3] = a;
  }
}

template <class P>
void RowFromFloats(const float* from, int channels, const FileChannels& ch, bool associated,
                   A_long width, P* to) {
  using C = WorldChannel<P>;
  for (A_long x = 0; x < width; ++x, from += channels, ++to) {
    // A file without alpha reads as opaque.
    const float a = ch.alpha >= 0 ? from[ch.alpha] : 1.0f;
    float rgb[3];
    for (int c = 0; c < 3; ++c)
      rgb[c] = ch.ncolour == 1 ? from[ch.colour[0]] : c < ch.ncolour ? from[ch.colour[c]] : 0.0f;
    // Colour is divided only where alpha is above 0, so 0.25 at alpha 0.5 becomes 0.5. Pixels with
    // zero alpha keep their samples.
    if (associated && a > 0.0f)
      for (float& v : rgb) v /= a;
    *to = P{C::From(a), C::From(rgb[0]), C::From(rgb[1]), C::From(rgb[2])};
  }
}

// The template is defined only in this file, so these instantiations are the only pixel types
// callers can link against.
template void RowFromFloats<PF_Pixel>(const float*, int, const FileChannels&, bool, A_long,
                                      PF_Pixel*);
template void RowFromFloats<PF_Pixel16>(const float*, int, const FileChannels&, bool, A_long,
                                        PF_Pixel16*);
template void RowFromFloats<PF_PixelFloat>(const float*, int, const FileChannels&, bool, A_long,
                                           PF_PixelFloat*);

}  // namespace sorvanel::host
