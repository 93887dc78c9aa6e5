// PF_COPY and PF_FILL, the world suite and the world transform suite's
// compositing (transfer_rect), over the host's pixel services. Time spent in
// them during a frame counts in its timings.

#include "host_impl.h"
#include "worlds.h"

namespace sorvanel::host {

// Each function resolves its host, calls Enter, then hands the work to the pixel services. A Timed
// object lives for the rest of the call and adds its duration to the given field of the current
// frame's timings. Elsewhere Timed is also given a null frame when no time should count.
struct Host::Impl::WorldSuites {
  // PF_COPY and PF_FILL in every depth the host's worlds have.
  static PF_Err Copy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r,
                     PF_Rect* dst_r) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("copy")) return e;
    // Copy and fill share one timing field.
    Timed timed{i->frame, &RenderTimings::copyFillMs};
    return CopyWorld(src, dst, src_r, dst_r);
  }

  static PF_Err Fill(PF_ProgPtr ref, const PF_Pixel* color, const PF_Rect* dst_rect,
                     PF_EffectWorld* w) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("fill")) return e;
    Timed timed{i->frame, &RenderTimings::copyFillMs};
    return FillWorld(color, dst_rect, w);
  }

  // ---- the World Suite and the transfer
  static PF_Err NewWorldFn(PF_ProgPtr ref, A_long width, A_long height, PF_Boolean,
                           PF_PixelFormat format, PF_EffectWorld* world) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("PF_NewWorld")) return e;
    // A failed allocation returns before anything is recorded.
    if (PF_Err e = NewWorld(width, height, format, world)) return e;
    // Worlds are recorded by their data pointer, so DisposeWorldFn disposes only worlds made here.
    i->worlds.emplace(world->data, *world);
    return PF_Err_NONE;
  }
  static PF_Err DisposeWorldFn(PF_ProgPtr ref, PF_EffectWorld* world) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("PF_DisposeWorld")) return e;
    if (!world) return PF_Err_BAD_CALLBACK_PARAM;
    // The lookup is by data pointer, so a copy of the world struct still matches.
    auto it = i->worlds.find(world->data);
    if (it == i->worlds.end()) {
      i->ProtocolError("PF_DisposeWorld of a world PF_NewWorld did not make");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    // The record is erased before DisposeWorld runs, so it is gone even if that call fails.
    i->worlds.erase(it);
    return DisposeWorld(world);
  }
  // This call gets no effect reference, so it falls back to the current host. With no host alive
  // the format is still read, without Enter.
  static PF_Err PixelFormatFn(const PF_EffectWorld* world, PF_PixelFormat* format) {
    if (Impl* i = CurrentImpl())
      if (PF_Err e = i->Enter("PF_GetPixelFormat")) return e;
    return GetPixelFormat(world, format);
  }
  static PF_Err TransferRectFn(PF_ProgPtr ref, PF_Quality, PF_ModeFlags m_flags, PF_Field,
                               const PF_Rect* src_rec, const PF_EffectWorld* src,
                               const PF_CompositeMode* mode, const PF_MaskWorld* mask,
                               A_long dest_x, A_long dest_y, PF_EffectWorld* dst) {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("transfer_rect")) return e;
    // Compositing time is kept apart from copy and fill time.
    Timed timed{i->frame, &RenderTimings::compositeMs};
    return TransferRect(m_flags, src_rec, src, mode, mask, dest_x, dest_y, dst);
  }
};

// No slot table is needed here: every function but PixelFormatFn finds its host through the effect
// reference it is given.
void Host::Impl::InstallWorldSuites() {
  utils.copy = &WorldSuites::Copy;
  utils.fill = &WorldSuites::Fill;
  worldSuite = {&WorldSuites::NewWorldFn, &WorldSuites::DisposeWorldFn,
                &WorldSuites::PixelFormatFn};
  transformSuite = {&WorldSuites::TransferRectFn};
  host->AddSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &worldSuite);
  host->AddSuite(kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1, &transformSuite);
}

}  // namespace sorvanel::host
