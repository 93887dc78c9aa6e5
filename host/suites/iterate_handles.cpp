// The iterate suites (8-bit, 16-bit and float) and the handles: the handle
// suite and PF_InData's handle callbacks. The first handle of a render is its
// read-back: its span is timed, and conversions before it count as the upload's.

#include "host_impl.h"

namespace sorvanel::host {

struct Host::Impl::IterateAndHandleSuites {
  template <class Fn, PF_Err (*Run)(PF_EffectWorld*, const PF_Rect*, void*, Fn, PF_EffectWorld*,
                                    const IterateOptions&)>
  static PF_Err IterateFn(PF_InData* in, A_long, A_long, PF_EffectWorld* src, const PF_Rect* area,
                          void* refcon, Fn fn, PF_EffectWorld* dst) {
    Impl* i = OfInData(in);
    if (i)
      if (PF_Err e = i->Enter("iterate")) return e;
    // Conversions inside the read-back's lifetime count there; the others are the upload's.
    const bool upload = i && i->frame && !i->frame->readBackHandle;
    Timed timed{upload ? i->frame : nullptr, &RenderTimings::uploadConvertMs};
    return Run(src, area, refcon, fn, dst, IterateOptions{});
  }

  static void* LockHandle(PF_Handle h) {
    Impl* i = OfHandle(h);
    if (!i) {
      if (Impl* c = CurrentImpl()) c->ProtocolError("host_lock_handle of an unknown handle");
      return nullptr;
    }
    if (i->Enter("host_lock_handle")) return nullptr;
    return i->handles.Lock(h);
  }
  static void UnlockHandle(PF_Handle h) {
    Impl* i = OfHandle(h);
    if (!i) {
      if (Impl* c = CurrentImpl()) c->ProtocolError("host_unlock_handle of an unknown handle");
      return;
    }
    i->Enter("host_unlock_handle");
    i->handles.Unlock(h);
  }
  static void DisposeHandle(PF_Handle h) {
    Impl* i = OfHandle(h);
    if (!i) {
      if (Impl* c = CurrentImpl()) c->ProtocolError("host_dispose_handle of an unknown handle");
      return;
    }
    i->Enter("host_dispose_handle");
    if (i->handles.LockCount(h) > 0)
      i->ProtocolError("host_dispose_handle of a handle still locked");
    if (i->frame && i->frame->readBackHandle == h && i->frame->timings)
      i->frame->timings->readBackMs += Ms(i->frame->readBackStart, Clock::now());
    i->handles.Dispose(h);
  }
  static A_u_longlong HandleSize(PF_Handle h) {
    Impl* i = OfHandle(h);
    return i ? i->handles.Size(h) : 0;
  }
};

PF_Handle Host::Impl::NewHandleIn(Impl* i, A_u_longlong size) {
  if (!i || i->Enter("host_new_handle")) return nullptr;
  PF_Handle h = i->handles.New(size);
  // The read-back is the one handle of a render: its span is timed.
  if (h && i->frame && !i->frame->readBackHandle) {
    i->frame->readBackHandle = h;
    i->frame->readBackStart = Clock::now();
  }
  return h;
}

void Host::Impl::InstallIterateAndHandleSuites(const SlotTable& bound) {
  using S = IterateAndHandleSuites;
  utils.host_new_handle = bound.newHandle;
  utils.host_lock_handle = &S::LockHandle;
  utils.host_unlock_handle = &S::UnlockHandle;
  utils.host_dispose_handle = &S::DisposeHandle;
  handleSuite = {bound.newHandle, &S::LockHandle, &S::UnlockHandle, &S::DisposeHandle,
                 &S::HandleSize};
  iterate8Suite = {&S::IterateFn<PF_IteratePixel8Func, &Iterate8>};
  iterate16Suite = {&S::IterateFn<PF_IteratePixel16Func, &Iterate16>};
  iterateFloatSuite = {&S::IterateFn<PF_IteratePixelFloatFunc, &IterateFloat>};
  host->AddSuite(kPFHandleSuite, kPFHandleSuiteVersion2, &handleSuite);
  host->AddSuite(kPFIterate8Suite, kPFIterate8SuiteVersion1, &iterate8Suite);
  host->AddSuite(kPFIterate16Suite, kPFIterate16SuiteVersion1, &iterate16Suite);
  host->AddSuite(kPFIterateFloatSuite, kPFIterateFloatSuiteVersion1, &iterateFloatSuite);
}

}  // namespace sorvanel::host
