#pragma once

// The host's pixel worlds and the operations it offers on them: the World
// Suite (new, dispose, pixel format), PF_COPY, PF_FILL and the World
// Transform Suite's transfer_rect.
//
// Worlds hold STRAIGHT (unpremultiplied) colour with alpha, in one of three
// layouts: 8-bit (0..255), 16-bit (0..32768) or 32-bit float ARGB. The format
// is kept in the world's `reserved_long3` (and PF_WorldFlag_DEEP marks
// 16-bit), so any whole copy of a PF_EffectWorld still knows its format.
//
// Compositing (transfer_rect), per destination pixel, channels normalised to
// 0..1 (8-bit /255, 16-bit /32768, float as stored):
//   f  = opacity/255 * m, where m is the mask value (1 without a mask): the
//        mask world's alpha, or with PF_MaskFlag_LUMINANCE its Rec. 709 luma
//        times its alpha (0.2126 R + 0.7152 G + 0.0722 B of straight colour),
//        clamped to 0..1, then 1 - m with PF_MaskFlag_INVERTED. The mask's
//        pixel for destination (x, y) is (x - offset.h, y - offset.v); pixels
//        outside the mask world count as 0 before inversion.
//   Colour is straight in storage whatever the mode flags say;
//   PF_MF_Alpha_PREMUL selects premultiplied math (premultiply, composite,
//   divide back). With s, d the premultiplied colours, Cs, Cd the straight
//   ones, as = alpha(src) * f:
//   COPY    result = the source with its alpha scaled by f, its straight
//           colour kept: the destination is replaced, not blended. With
//           PREMUL a result of alpha 0 has colour 0 (premultiplied math
//           cannot keep it); STRAIGHT keeps the colour.
//   ADD     ra = as + ad (1 - as);  r = s f (1 - ad) + d (1 - as) + as ad B
//   SCREEN  with B = Cs + Cd for ADD and B = Cs + Cd - Cs Cd for SCREEN
//           (in float, where Cs or Cd exceeds 1, B = max(Cs, Cd): the two
//           agree at 1, and light above white is never darkened); i.e. the
//           blend mode inside a source-over, the usual separable blending.
//   Straight results are r / ra (0 where ra is 0). 8- and 16-bit results are
//   clamped to 0..1 and rounded to the nearest step; float is not clamped.
//   `rgb_only`, `rand_seed`, `opacitySu`, quality and field are ignored.
//   Source and destination share a format; the mask may have any depth.

#include <cstddef>
#include <utility>

#include "ae_suites.h"

namespace sorvanel::host {

// Bytes per pixel of a format; 0 for an unknown one.
std::size_t BytesPerPixel(PF_PixelFormat format);

// A new world of width x height, all pixels transparent black (the clear flag
// of PF_NewWorld is honoured only in that the memory is always cleared).
// `extra_row_bytes` pads every row beyond width x pixel size (tests use it).
// extent_hint is the whole world, origin (0, 0). Fails with 516 for an
// unknown format or a non-positive size, 4 when memory runs out.
PF_Err NewWorld(A_long width, A_long height, PF_PixelFormat format, PF_EffectWorld* world,
                A_long extra_row_bytes = 0);
// Frees the pixels of a world made by NewWorld and zeroes the record. A null
// world gives 516; a world without data is left alone.
PF_Err DisposeWorld(PF_EffectWorld* world);
// 516 for a null argument or a world whose format the host does not know.
PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format);

// PF_COPY: copies src_r of src to dst_r of dst (null rectangles: the whole
// world). The two rectangles must be the same size (this host does not
// scale: 516 otherwise); the copy is clipped to both worlds, shifting the
// destination with any part of the source cut away. Both worlds must share a
// format (516). src and dst may be the same world, overlapping rectangles too.
PF_Err CopyWorld(const PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
                 const PF_Rect* dst_r);

// PF_FILL: sets every pixel of rect (null: the whole world), clipped to the
// world, to color (null: transparent black). 8-bit colour is scaled to the
// world's depth (16-bit round(v * 32768 / 255), float v / 255).
PF_Err FillWorld(const PF_Pixel* color, const PF_Rect* rect, PF_EffectWorld* world);

// transfer_rect: composites src_rec of src (null: the whole source) onto dst
// with its top-left at (dest_x, dest_y), by the math at the top of this file.
// The rectangle is clipped to both worlds. src and dst may be the same world
// at the same position. 516: null source, destination or mode, an unknown
// transfer mode, mode flags other than PREMUL/STRAIGHT, formats that differ.
PF_Err TransferRect(PF_ModeFlags m_flags, const PF_Rect* src_rec, const PF_EffectWorld* src,
                    const PF_CompositeMode* comp_mode, const PF_MaskWorld* mask, A_long dest_x,
                    A_long dest_y, PF_EffectWorld* dst);

// Pixel of a world, no bounds check.
template <class Pixel>
Pixel* PixelAt(const PF_EffectWorld& world, A_long x, A_long y) {
  return reinterpret_cast<Pixel*>(static_cast<char*>(world.data) +
                                  std::ptrdiff_t(y) * world.rowbytes) +
         x;
}

// Asks World for pixels left as the memory holds them: only for a maker that
// writes every pixel before the world is read or handed on, and drops the
// world on every path where it has not.
struct Uncleared {};
inline constexpr Uncleared kUncleared{};

// An owned world (NewWorld on construction, DisposeWorld on destruction).
class World {
 public:
  World() = default;
  // Throws std::bad_alloc when NewWorld fails for memory, std::invalid_argument otherwise.
  World(A_long width, A_long height, PF_PixelFormat format, A_long extra_row_bytes = 0);
  World(A_long width, A_long height, PF_PixelFormat format, Uncleared);
  ~World() { DisposeWorld(&def_); }
  World(World&& other) noexcept : def_(std::exchange(other.def_, PF_EffectWorld{})) {}
  World& operator=(World&& other) noexcept;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  PF_EffectWorld& def() { return def_; }
  const PF_EffectWorld& def() const { return def_; }
  PF_EffectWorld* get() { return &def_; }
  const PF_EffectWorld* get() const { return &def_; }
  explicit operator bool() const { return def_.data != nullptr; }
  A_long width() const { return def_.width; }
  A_long height() const { return def_.height; }
  PF_PixelFormat format() const;

  template <class Pixel>
  Pixel& At(A_long x, A_long y) {
    return *PixelAt<Pixel>(def_, x, y);
  }
  template <class Pixel>
  const Pixel& At(A_long x, A_long y) const {
    return *PixelAt<Pixel>(def_, x, y);
  }

 private:
  PF_EffectWorld def_{};
};

}  // namespace sorvanel::host
