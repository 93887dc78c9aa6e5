/*
 * Implements the host's world callbacks for 8-bit, 16-bit and float ARGB pixels: allocating,
 * freeing, reporting the format, copying, filling and compositing rectangles. MakeWorld stores the
 * pixel format in reserved_long3 and FormatOf reads it back, so every entry point refuses a world
 * without a known tag. CopyWorld and TransferRect clip through Place to both worlds, then run rows
 * through ForRowChunks unless source and destination share memory in a way that needs an order.
 * Compositing converts each pixel to doubles with Load, blends in Composite and writes back with
 * Store, which clamps and rounds the integer depths. World wraps MakeWorld and DisposeWorld and
 * turns their errors into exceptions.
 */
#include "worlds.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "iterate.h"

namespace sorvanel::host {
namespace {

bool KnownFormat(PF_PixelFormat f) {
  return f == PF_PixelFormat_ARGB32 || f == PF_PixelFormat_ARGB64 || f == PF_PixelFormat_ARGB128;
}

PF_PixelFormat FormatOf(const PF_EffectWorld& w) {
  const auto f = PF_PixelFormat(A_u_long(w.reserved_long3));
  return KnownFormat(f) ? f : PF_PixelFormat_INVALID;
}

PF_Rect WholeWorld(const PF_EffectWorld& w) { return PF_Rect{0, 0, w.width, w.height}; }

// Channels as doubles, alpha first, normalised to 0..1 for the integer depths.
struct Px {
  double a, r, g, b;
};

// Only the three pixel types below have a Depth, so Load, Chan and Store compile for no other.
template <class P>
struct Depth;
template <>
struct Depth<PF_Pixel> {
  static constexpr double kMax = 255.0;
  static constexpr bool kClamp = true;
  using Chan = A_u_char;
};
template <>
struct Depth<PF_Pixel16> {
  // 16-bit channels run 0 to 32768, so 1.0 maps to 32768, not 65535.
  static constexpr double kMax = 32768.0;
  static constexpr bool kClamp = true;
  using Chan = A_u_short;
};
template <>
struct Depth<PF_PixelFloat> {
  static constexpr double kMax = 1.0;
  // Float values above 1 or below 0 pass through Load and Chan unchanged.
  static constexpr bool kClamp = false;
  using Chan = PF_FpShort;
};

template <class P>
Px Load(const P& p) {
  constexpr double k = Depth<P>::kMax;
  return Px{p.alpha / k, p.red / k, p.green / k, p.blue / k};
}

template <class P>
typename Depth<P>::Chan Chan(double v) {
  if constexpr (Depth<P>::kClamp) {
    // Clamped before scaling and rounded to nearest: 0.5 at 8 bits is 127.5, stored as 128; 1.2 is
    // stored as 255.
    v = std::clamp(v, 0.0, 1.0) * Depth<P>::kMax;
    return typename Depth<P>::Chan(std::lround(v));
  } else {
    return PF_FpShort(v);
  }
}

template <class P>
void Store(P& p, const Px& v) {
  p.alpha = Chan<P>(v.a);
  p.red = Chan<P>(v.r);
  p.green = Chan<P>(v.g);
  p.blue = Chan<P>(v.b);
}

// Anything not 8 or 16 bits is read as float, so callers pass only formats FormatOf accepted.
Px LoadAny(const PF_EffectWorld& w, PF_PixelFormat f, A_long x, A_long y) {
  switch (f) {
    case PF_PixelFormat_ARGB32: return Load(*PixelAt<PF_Pixel>(w, x, y));
    case PF_PixelFormat_ARGB64: return Load(*PixelAt<PF_Pixel16>(w, x, y));
    default: return Load(*PixelAt<PF_PixelFloat>(w, x, y));
  }
}

// Intersects r with [0, w) x [0, h).
PF_Rect Clip(PF_Rect r, A_long w, A_long h) {
  r.left = std::max<A_long>(r.left, 0);
  r.top = std::max<A_long>(r.top, 0);
  r.right = std::min<A_long>(r.right, w);
  r.bottom = std::min<A_long>(r.bottom, h);
  return r;
}

bool Empty(const PF_Rect& r) { return r.right <= r.left || r.bottom <= r.top; }

// Places src_r (in source coordinates) at (dx, dy) in the destination and
// clips it to both worlds. Returns the source rectangle left and the
// destination's top-left for it.
struct Placement {
  PF_Rect src;
  A_long dx, dy;
};
Placement Place(PF_Rect src_r, const PF_EffectWorld& src, A_long dx, A_long dy,
                const PF_EffectWorld& dst) {
  // 64-bit arithmetic so far-off positions cannot wrap.
  const long long shift_x = (long long)dx - src_r.left, shift_y = (long long)dy - src_r.top;
  long long l = std::max<long long>(src_r.left, 0), t = std::max<long long>(src_r.top, 0);
  long long r = std::min<long long>(src_r.right, src.width);
  long long b = std::min<long long>(src_r.bottom, src.height);
  // Then to the destination, where source x lands at x + shift_x. With src_r 0,0,100,100, dx -10,
  // dy 5 and a 50 by 50 destination, this leaves source 10,0,60,45 placed at 0,5.
  l = std::max(l, -shift_x);
  t = std::max(t, -shift_y);
  r = std::min(r, dst.width - shift_x);
  b = std::min(b, dst.height - shift_y);
  if (r <= l || b <= t) return Placement{PF_Rect{0, 0, 0, 0}, 0, 0};
  return Placement{PF_Rect{A_long(l), A_long(t), A_long(r), A_long(b)}, A_long(l + shift_x),
                   A_long(t + shift_y)};
}

// ------------------------------------------------------------------ compositing

double Blend(PF_TransferMode xfer, double cs, double cd, bool hdr) {
  if (xfer == PF_Xfer_ADD) return cs + cd;
  // Screen on float channels above 1 would darken (2 and 0.5 give 1.5), so the brighter of the two
  // is taken instead.
  if (hdr && (cs > 1.0 || cd > 1.0)) return std::max(cs, cd);
  return cs + cd - cs * cd;
}

// Mask pixels are read at the destination position less the mask's offset; a position outside the
// mask, or a mask without data, counts as 0 before inversion.
double MaskValue(const PF_MaskWorld* mask, PF_PixelFormat mask_format, A_long x, A_long y) {
  if (!mask) return 1.0;
  const A_long mx = x - mask->offset.h, my = y - mask->offset.v;
  double m = 0.0;
  if (mask->mask.data && mx >= 0 && my >= 0 && mx < mask->mask.width && my < mask->mask.height) {
    const Px p = LoadAny(mask->mask, mask_format, mx, my);
    m = (mask->what_is_mask & PF_MaskFlag_LUMINANCE)
            ? (0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b) * p.a
            : p.a;
    if (!(m >= 0.0)) m = 0.0;  // NaN too
    m = std::min(m, 1.0);
  }
  return (mask->what_is_mask & PF_MaskFlag_INVERTED) ? 1.0 - m : m;
}

// Worlds always hold straight colour. PF_MF_Alpha_PREMUL asks for the math
// in premultiplied terms (premultiply, composite, divide back); for ADD and
// SCREEN that is the source-over below, for COPY it differs from STRAIGHT
// only where the result is fully transparent: its colour becomes 0.
template <class P>
Px Composite(PF_TransferMode xfer, bool premul, const Px& s_in, const Px& d_in, double f) {
  constexpr bool hdr = !Depth<P>::kClamp;
  // f is opacity times mask, so it scales only the source's alpha.
  const double as = s_in.a * f;
  if (xfer == PF_Xfer_COPY) {
    if (premul && !(as > 0.0)) return Px{as, 0.0, 0.0, 0.0};
    return Px{as, s_in.r, s_in.g, s_in.b};
  }
  const double ad = d_in.a;
  // Source-over coverage: as 0.5 on ad 1 gives ra 1; when both are 0, ra is 0 and colour becomes 0
  // below.
  const double ra = as + ad * (1.0 - as);
  const double cs[3] = {s_in.r, s_in.g, s_in.b}, cd[3] = {d_in.r, d_in.g, d_in.b};
  double out[3];
  for (int c = 0; c < 3; ++c) {
    const double s = cs[c] * as, d = cd[c] * ad;  // premultiplied
    // Source alone where the destination is clear, destination alone where the source is, the
    // blend where both cover. ADD with as 0.5, ad 1, cs 0.4, cd 0.2 gives 0 + 0.1 + 0.3 = 0.4,
    // divided by ra 1 back to straight.
    const double r = s * (1.0 - ad) + d * (1.0 - as) + as * ad * Blend(xfer, cs[c], cd[c], hdr);
    out[c] = ra > 0.0 ? r / ra : 0.0;
  }
  return Px{ra, out[0], out[1], out[2]};
}

template <class P>
void TransferRows(const Placement& pl, PF_ModeFlags m_flags, const PF_EffectWorld& src,
                  const PF_CompositeMode& mode, const PF_MaskWorld* mask, PF_EffectWorld& dst) {
  const bool premul = m_flags == PF_MF_Alpha_PREMUL;
  // Opacity 0 to 255 becomes a factor from 0 to 1: 128 gives about 0.502.
  const double opacity = mode.opacity / 255.0;
  const PF_PixelFormat mask_format = mask ? FormatOf(mask->mask) : PF_PixelFormat_INVALID;
  const auto rows = [&](A_long y0, A_long y1) {
    for (A_long y = y0; y < y1; ++y) {
      const A_long ty = pl.dy + (y - pl.src.top);
      for (A_long x = pl.src.left; x < pl.src.right; ++x) {
        const A_long tx = pl.dx + (x - pl.src.left);
        // The mask is sampled in destination coordinates, so it lines up with the target world,
        // not the source.
        const double f = opacity * MaskValue(mask, mask_format, tx, ty);
        P& out = *PixelAt<P>(dst, tx, ty);
        const Px r = Composite<P>(mode.xfer, premul, Load(*PixelAt<P>(src, x, y)), Load(out), f);
        Store(out, r);
      }
    }
  };
  // Within one world rows may only run in parallel when each pixel reads only itself.
  if (src.data == dst.data && (pl.dx != pl.src.left || pl.dy != pl.src.top))
    rows(pl.src.top, pl.src.bottom);
  else ForRowChunks(pl.src.top, pl.src.bottom, pl.src.right - pl.src.left, rows);
}

}  // namespace

// 0 marks an unknown format, which MakeWorld refuses.
std::size_t BytesPerPixel(PF_PixelFormat format) {
  switch (format) {
    case PF_PixelFormat_ARGB32: return sizeof(PF_Pixel);
    case PF_PixelFormat_ARGB64: return sizeof(PF_Pixel16);
    case PF_PixelFormat_ARGB128: return sizeof(PF_PixelFloat);
    default: return 0;
  }
}

namespace {

PF_Err MakeWorld(A_long width, A_long height, PF_PixelFormat format, PF_EffectWorld* world,
                 A_long extra_row_bytes, bool clear) {
  if (!world) return PF_Err_BAD_CALLBACK_PARAM;
  const std::size_t bpp = BytesPerPixel(format);
  if (bpp == 0 || width <= 0 || height <= 0 || extra_row_bytes < 0)
    return PF_Err_BAD_CALLBACK_PARAM;
  // Computed in 64 bits so a huge width times 16 bytes cannot wrap; a row too long for an A_long
  // is reported as out of memory.
  const long long rowbytes = (long long)width * (long long)bpp + extra_row_bytes;
  if (rowbytes > std::numeric_limits<A_long>::max()) return PF_Err_OUT_OF_MEMORY;
  const std::size_t bytes = std::size_t(rowbytes) * std::size_t(height);
  // Clearing is a pass over memory that may never have been touched: a 1080p
  // float world costs a third of its read.
  void* data = clear ? std::calloc(bytes, 1) : std::malloc(bytes);
  if (!data) return PF_Err_OUT_OF_MEMORY;
  *world = PF_EffectWorld{};
  world->data = data;
  world->rowbytes = A_long(rowbytes);
  world->width = width;
  world->height = height;
  world->extent_hint = PF_Rect{0, 0, width, height};
  world->pix_aspect_ratio = PF_RationalScale{1, 1};
  // Only 16-bit worlds get PF_WorldFlag_DEEP; float worlds are told apart by the format tag alone.
  world->world_flags =
      PF_WorldFlag_WRITEABLE | (format == PF_PixelFormat_ARGB64 ? PF_WorldFlag_DEEP : 0);
  // The tag FormatOf reads back; without it no other call here accepts the world.
  world->reserved_long3 = A_long(format);
  return PF_Err_NONE;
}

}  // namespace

PF_Err NewWorld(A_long width, A_long height, PF_PixelFormat format, PF_EffectWorld* world,
                A_long extra_row_bytes) {
  return MakeWorld(width, height, format, world, extra_row_bytes, /*clear=*/true);
}

PF_Err DisposeWorld(PF_EffectWorld* world) {
  if (!world) return PF_Err_BAD_CALLBACK_PARAM;
  // A world without data returns no error, so a second dispose does nothing: the first resets the
  // world to empty.
  if (world->data) {
    std::free(world->data);
    *world = PF_EffectWorld{};
  }
  return PF_Err_NONE;
}

PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
  if (!world || !format) return PF_Err_BAD_CALLBACK_PARAM;
  *format = FormatOf(*world);
  // An untagged world also gets PF_PixelFormat_INVALID written back along with the error.
  return *format == PF_PixelFormat_INVALID ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_NONE;
}

PF_Err CopyWorld(const PF_EffectWorld* src, PF_EffectWorld* dst, const PF_Rect* src_r,
                 const PF_Rect* dst_r) {
  if (!src || !dst || !src->data || !dst->data) return PF_Err_BAD_CALLBACK_PARAM;
  const PF_PixelFormat format = FormatOf(*src);
  if (format == PF_PixelFormat_INVALID || format != FormatOf(*dst))
    return PF_Err_BAD_CALLBACK_PARAM;
  const PF_Rect sr = src_r ? *src_r : WholeWorld(*src);
  const PF_Rect dr = dst_r ? *dst_r : WholeWorld(*dst);
  // The rectangles must be the same size, compared in 64 bits, or nothing is copied.
  if ((long long)sr.right - sr.left != (long long)dr.right - dr.left ||
      (long long)sr.bottom - sr.top != (long long)dr.bottom - dr.top)
    return PF_Err_BAD_CALLBACK_PARAM;
  if (Empty(sr)) return PF_Err_NONE;
  // Only the part inside both worlds is copied; the rest of dst keeps its pixels.
  const Placement pl = Place(sr, *src, dr.left, dr.top, *dst);
  if (Empty(pl.src)) return PF_Err_NONE;
  const std::size_t bpp = BytesPerPixel(format);
  const std::size_t row = std::size_t(pl.src.right - pl.src.left) * bpp;
  const A_long rows = pl.src.bottom - pl.src.top;
  auto src_row = [&](A_long i) {
    return static_cast<const char*>(
               static_cast<const void*>(PixelAt<char>(*src, 0, pl.src.top + i))) +
           std::size_t(pl.src.left) * bpp;
  };
  auto dst_row = [&](A_long i) {
    return PixelAt<char>(*dst, 0, pl.dy + i) + std::size_t(pl.dx) * bpp;
  };
  // Overlap inside one world: copy rows in the order that reads each before it is written.
  if (src->data == dst->data) {
    // If the destination lies below the source, a top-down copy would overwrite source rows before
    // reading them, so rows go bottom-up; memmove covers overlap within a row. Copying from top 0
    // to dy 10, row 10 is read before row 0 lands on it.
    const bool backwards = pl.dy > pl.src.top;
    for (A_long k = 0; k < rows; ++k) {
      const A_long i = backwards ? rows - 1 - k : k;
      std::memmove(dst_row(i), src_row(i), row);
    }
    return PF_Err_NONE;
  }
  // Separate worlds cannot overlap, so row chunks may run in parallel.
  ForRowChunks(0, rows, pl.src.right - pl.src.left, [&](A_long i0, A_long i1) {
    for (A_long i = i0; i < i1; ++i) std::memcpy(dst_row(i), src_row(i), row);
  });
  return PF_Err_NONE;
}

PF_Err FillWorld(const PF_Pixel* color, const PF_Rect* rect, PF_EffectWorld* world) {
  if (!world || !world->data) return PF_Err_BAD_CALLBACK_PARAM;
  const PF_PixelFormat format = FormatOf(*world);
  if (format == PF_PixelFormat_INVALID) return PF_Err_BAD_CALLBACK_PARAM;
  const PF_Pixel c = color ? *color : PF_Pixel{0, 0, 0, 0};
  const PF_Rect r = Clip(rect ? *rect : WholeWorld(*world), world->width, world->height);
  if (Empty(r)) return PF_Err_NONE;
  auto fill = [&](auto value) {
    using P = decltype(value);
    ForRowChunks(r.top, r.bottom, r.right - r.left, [&](A_long y0, A_long y1) {
      for (A_long y = y0; y < y1; ++y)
        std::fill_n(PixelAt<P>(*world, r.left, y), r.right - r.left, value);
    });
  };
  // 8 to 16 bits, rounded to nearest: 255 gives 32768, 128 gives 16448.
  const auto s16 = [](A_u_char v) { return A_u_short((v * 32768 + 127) / 255); };
  switch (format) {
    case PF_PixelFormat_ARGB32: fill(c); break;
    case PF_PixelFormat_ARGB64:
      fill(PF_Pixel16{s16(c.alpha), s16(c.red), s16(c.green), s16(c.blue)});
      break;
    default:
      // Float is a plain division without rounding: 255 gives 1.0.
      fill(PF_PixelFloat{c.alpha / 255.0f, c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f});
      break;
  }
  return PF_Err_NONE;
}

PF_Err TransferRect(PF_ModeFlags m_flags, const PF_Rect* src_rec, const PF_EffectWorld* src,
                    const PF_CompositeMode* comp_mode, const PF_MaskWorld* mask, A_long dest_x,
                    A_long dest_y, PF_EffectWorld* dst) {
  if (!src || !dst || !comp_mode || !src->data || !dst->data) return PF_Err_BAD_CALLBACK_PARAM;
  if (m_flags != PF_MF_Alpha_PREMUL && m_flags != PF_MF_Alpha_STRAIGHT)
    return PF_Err_BAD_CALLBACK_PARAM;
  const PF_TransferMode xfer = comp_mode->xfer;
  // Only COPY, ADD and SCREEN are composited; any other mode is refused before a pixel is touched.
  if (xfer != PF_Xfer_COPY && xfer != PF_Xfer_ADD && xfer != PF_Xfer_SCREEN)
    return PF_Err_BAD_CALLBACK_PARAM;
  const PF_PixelFormat format = FormatOf(*src);
  if (format == PF_PixelFormat_INVALID || format != FormatOf(*dst))
    return PF_Err_BAD_CALLBACK_PARAM;
  // A mask without data is allowed and reads as 0 everywhere, or 1 when inverted.
  if (mask && mask->mask.data && FormatOf(mask->mask) == PF_PixelFormat_INVALID)
    return PF_Err_BAD_CALLBACK_PARAM;
  const Placement pl = Place(src_rec ? *src_rec : WholeWorld(*src), *src, dest_x, dest_y, *dst);
  if (Empty(pl.src)) return PF_Err_NONE;
  switch (format) {
    case PF_PixelFormat_ARGB32:
      TransferRows<PF_Pixel>(pl, m_flags, *src, *comp_mode, mask, *dst);
      break;
    case PF_PixelFormat_ARGB64:
      TransferRows<PF_Pixel16>(pl, m_flags, *src, *comp_mode, mask, *dst);
      break;
    default: TransferRows<PF_PixelFloat>(pl, m_flags, *src, *comp_mode, mask, *dst); break;
  }
  return PF_Err_NONE;
}

namespace {
// No memory becomes std::bad_alloc; any other failure becomes std::invalid_argument.
void ThrowFor(PF_Err err) {
  if (err == PF_Err_OUT_OF_MEMORY) throw std::bad_alloc();
  if (err != PF_Err_NONE) throw std::invalid_argument("invalid world size or pixel format");
}
}  // namespace

World::World(A_long width, A_long height, PF_PixelFormat format, A_long extra_row_bytes) {
  ThrowFor(MakeWorld(width, height, format, &def_, extra_row_bytes, /*clear=*/true));
}

// The pixels hold whatever malloc returned, so each must be written before it is read.
World::World(A_long width, A_long height, PF_PixelFormat format, Uncleared) {
  ThrowFor(MakeWorld(width, height, format, &def_, 0, /*clear=*/false));
}

World& World::operator=(World&& other) noexcept {
  if (this != &other) {
    // Frees this world's pixels before taking other's; other is left an empty world, which
    // DisposeWorld treats as nothing to free.
    DisposeWorld(&def_);
    def_ = std::exchange(other.def_, PF_EffectWorld{});
  }
  return *this;
}

PF_PixelFormat World::format() const { return FormatOf(def_); }

}  // namespace sorvanel::host
