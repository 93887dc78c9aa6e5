// One frame through the smart-render protocol: the layer at the render's
// resolution, smart pre-render and its check-outs, the output world from its
// result, smart render and the callbacks that hand out the frame's worlds.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "host_impl.h"
#include "worlds.h"

namespace sorvanel::host {

namespace {

using Impl = Host::Impl;

// ---- the smart-render callbacks
PF_Err CheckoutLayerPixels(PF_ProgPtr ref, A_long id, PF_EffectWorld** pixels) {
  Impl* i = OfEffectRef(ref);
  if (!i) return PF_Err_BAD_CALLBACK_PARAM;
  if (PF_Err e = i->Enter("checkout_layer_pixels")) return e;
  if (!pixels) return PF_Err_BAD_CALLBACK_PARAM;
  *pixels = nullptr;
  if (!i->frame) {
    i->ProtocolError("checkout_layer_pixels outside a smart render");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  const auto& checkouts = i->host->LayerCheckouts();
  auto it = std::find_if(checkouts.begin(), checkouts.end(),
                         [&](const LayerCheckout& c) { return c.checkoutId == id; });
  if (it == checkouts.end()) {
    i->ProtocolError("checkout_layer_pixels with check-out id " + std::to_string(id) +
                     " that smart pre-render did not check out");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  i->frame->pixelCheckouts.insert(id);
  if (it->index == 0) *pixels = i->frame->input;  // other layers were not asked for any pixels
  return PF_Err_NONE;
}
PF_Err CheckinLayerPixels(PF_ProgPtr ref, A_long id) {
  Impl* i = OfEffectRef(ref);
  if (!i) return PF_Err_BAD_CALLBACK_PARAM;
  if (PF_Err e = i->Enter("checkin_layer_pixels")) return e;
  auto it = i->frame ? i->frame->pixelCheckouts.find(id) : std::multiset<A_long>::iterator{};
  if (!i->frame || it == i->frame->pixelCheckouts.end()) {
    i->ProtocolError("checkin_layer_pixels of check-out id " + std::to_string(id) +
                     " that is not checked out");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  i->frame->pixelCheckouts.erase(it);
  return PF_Err_NONE;
}
PF_Err CheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
  Impl* i = OfEffectRef(ref);
  if (!i) return PF_Err_BAD_CALLBACK_PARAM;
  if (PF_Err e = i->Enter("checkout_output")) return e;
  if (!output) return PF_Err_BAD_CALLBACK_PARAM;
  *output = nullptr;
  if (!i->frame) {
    i->ProtocolError("checkout_output outside a smart render");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  if (i->frame->output) *output = i->frame->output.get();
  return PF_Err_NONE;
}

// Sizes and positions at the render's resolution, in 64 bits: a layer placed
// near the ends of the 32-bit range must not wrap.
long long Scaled(long long n, PF_RationalScale s) {  // rounded up, as a draft keeps partial pixels
  if (s.num <= 0 || s.den == 0) return n;
  return (n * s.num + s.den - 1) / (long long)s.den;
}
long long ScaledOffset(long long n, PF_RationalScale s) {
  if (s.num <= 0 || s.den == 0) return n;
  const long long p = n * s.num;
  return p >= 0 ? p / (long long)s.den : -((-p + (long long)s.den - 1) / (long long)s.den);
}

constexpr long long kLongMax = std::numeric_limits<A_long>::max();
constexpr long long kLongMin = std::numeric_limits<A_long>::min();
bool FitsLong(long long v) { return v >= kLongMin && v <= kLongMax; }

std::string SizeText(long long width, long long height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

std::string DepthText(PF_PixelFormat format) {
  return format == PF_PixelFormat_ARGB128  ? "32-bit float"
         : format == PF_PixelFormat_ARGB64 ? "16-bit"
                                           : "8-bit";
}

std::string BytesText(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  else std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  return text;
}

// A world of the frame, named in the one line that says it could not be had.
World FrameWorld(long long width, long long height, PF_PixelFormat format, const char* what,
                 bool cleared = true) {
  try {
    if (width > kLongMax || height > kLongMax) throw std::bad_alloc();
    return cleared ? World(A_long(width), A_long(height), format)
                   : World(A_long(width), A_long(height), format, kUncleared);
  } catch (const std::bad_alloc&) {
    const double bytes = double(width) * double(height) * double(BytesPerPixel(format));
    throw Error("cannot allocate the " + SizeText(width, height) + " " + DepthText(format) + " " +
                what + " (" + BytesText(bytes) + ")");
  }
}

// A copy of `src` at width x height (the nearest pixel when the size changes).
World Resampled(const PF_EffectWorld& src, long long width, long long height, const char* what) {
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  if (GetPixelFormat(&src, &format) != PF_Err_NONE)
    throw std::invalid_argument(
        "RenderFrame: a world the host's worlds do not know (make it with NewWorld)");
  World out = FrameWorld(width, height, format, what, /*cleared=*/false);  // every pixel is copied
  if (width == src.width && height == src.height) {
    CopyWorld(&src, out.get(), nullptr, nullptr);
    return out;
  }
  const std::size_t bpp = BytesPerPixel(format);
  for (A_long y = 0; y < height; ++y) {
    const A_long sy = A_long((y + 0.5) * src.height / height);
    for (A_long x = 0; x < width; ++x) {
      const A_long sx = A_long((x + 0.5) * src.width / width);
      std::memcpy(PixelAt<char>(out.def(), 0, y) + std::size_t(x) * bpp,
                  PixelAt<char>(src, 0, sy) + std::size_t(sx) * bpp, bpp);
    }
  }
  return out;
}

// The pixels at the render's resolution: at full size the caller's world
// itself (a record sharing its pixels; the plug-in only reads its input and
// mask), else a resampled copy kept in `storage`.
PF_EffectWorld PixelsAtResolution(const PF_EffectWorld& src, long long width, long long height,
                                  World& storage, const char* what) {
  PF_PixelFormat format = PF_PixelFormat_INVALID;
  if (GetPixelFormat(&src, &format) != PF_Err_NONE)
    throw std::invalid_argument(
        "RenderFrame: a world the host's worlds do not know (make it with NewWorld)");
  if (width != src.width || height != src.height || !src.data) {
    storage = Resampled(src, width, height, what);
    return storage.def();
  }
  PF_EffectWorld view = src;
  view.origin_x = view.origin_y = 0;
  view.extent_hint = PF_Rect{0, 0, src.width, src.height};
  return view;
}

bool EmptyRect(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }
long long Width(const PF_LRect& r) { return (long long)r.right - r.left; }
long long Height(const PF_LRect& r) { return (long long)r.bottom - r.top; }

// Pre-render's data, deleted on every way out of the frame.
struct PreRenderData {
  PF_PreRenderOutput& pre;
  ~PreRenderData() {
    if (pre.pre_render_data && pre.delete_pre_render_data_func)
      pre.delete_pre_render_data_func(pre.pre_render_data);
  }
};

}  // namespace

PF_Err Host::SmartPreRender(const PF_RenderRequest& request, PF_PreRenderOutput& output,
                            A_short bitdepth) {
  PF_PreRenderInput input{request, bitdepth};
  PF_PreRenderCallbacks callbacks{};
  callbacks.checkout_layer = [](PF_ProgPtr ref, PF_ParamIndex index, A_long id,
                                const PF_RenderRequest* req, A_long, A_long, A_u_long,
                                PF_CheckoutResult* result) -> PF_Err {
    Impl* i = OfEffectRef(ref);
    if (!i) return PF_Err_BAD_CALLBACK_PARAM;
    if (PF_Err e = i->Enter("checkout_layer")) return e;
    if (!req || !result) return PF_Err_BAD_CALLBACK_PARAM;
    Host& h = *i->host;
    if (!i->ValidIndex(index) || h.params_[size_t(index)].def.param_type != PF_Param_LAYER)
      return PF_Err_INVALID_INDEX;
    for (const auto& c : h.layer_checkouts_)
      if (c.checkoutId == id) {
        i->ProtocolError("checkout_layer with check-out id " + std::to_string(id) + " twice");
        return PF_Err_BAD_CALLBACK_PARAM;
      }
    PF_CheckoutResult r{};
    r.par = {1, 1};
    if (index == 0) {  // a mask layer with no layer chosen yields nothing
      const PF_LRect bounds{0, 0, h.layer_.width, h.layer_.height};
      r.max_result_rect = bounds;
      r.result_rect = {std::max(bounds.left, req->rect.left), std::max(bounds.top, req->rect.top),
                       std::min(bounds.right, req->rect.right),
                       std::min(bounds.bottom, req->rect.bottom)};
      if (r.result_rect.left >= r.result_rect.right || r.result_rect.top >= r.result_rect.bottom)
        r.result_rect = {};
      r.ref_width = h.layer_.width;
      r.ref_height = h.layer_.height;
    }
    *result = r;
    h.layer_checkouts_.push_back({index, id, *req, r});
    return PF_Err_NONE;
  };
  PF_PreRenderExtra extra{&input, &output, &callbacks};
  layer_checkouts_.clear();
  return Call(PF_Cmd_SMART_PRE_RENDER, &extra);
}

RenderResult Host::RenderFrame(const RenderRequest& rq) {
  const Clock::time_point start = Clock::now();
  Impl& i = *impl_;
  RenderResult result;
  RenderTimings& timings = result.timings;

  // The layer as the host has it at this resolution.
  World layerCopy, maskCopy;
  PF_EffectWorld layerPixels{}, maskPixels{};
  if (rq.input)
    layerPixels = PixelsAtResolution(*rq.input, Scaled(rq.input->width, rq.downsampleX),
                                     Scaled(rq.input->height, rq.downsampleY), layerCopy,
                                     "input at this resolution");
  if (rq.mask)
    maskPixels = PixelsAtResolution(*rq.mask, Scaled(rq.mask->width, rq.downsampleX),
                                    Scaled(rq.mask->height, rq.downsampleY), maskCopy,
                                    "mask at this resolution");
  const long long layerW = rq.input ? layerPixels.width : Scaled(rq.compWidth, rq.downsampleX);
  const long long layerH = rq.input ? layerPixels.height : Scaled(rq.compHeight, rq.downsampleY);
  if (layerW <= 0 || layerH <= 0)
    throw std::invalid_argument("RenderFrame: a layer without pixels needs a comp size");
  const long long compW = rq.compWidth > 0 ? Scaled(rq.compWidth, rq.downsampleX) : layerW;
  const long long compH = rq.compHeight > 0 ? Scaled(rq.compHeight, rq.downsampleY) : layerH;
  const long long atX = ScaledOffset(rq.layerX, rq.downsampleX),
                  atY = ScaledOffset(rq.layerY, rq.downsampleY);
  // The composition's rectangle in layer coordinates, as pre-render is asked
  // for it: every corner must be a 32-bit coordinate.
  const long long compRect[4] = {-atX, -atY, compW - atX, compH - atY};
  if (!std::all_of(std::begin(compRect), std::end(compRect), FitsLong) || !FitsLong(layerW) ||
      !FitsLong(layerH))
    throw Error("the layer at " + std::to_string(rq.layerX) + "," + std::to_string(rq.layerY) +
                " puts the " + SizeText(compW, compH) + " composition at x " +
                std::to_string(compRect[0]) + " to " + std::to_string(compRect[2]) + ", y " +
                std::to_string(compRect[1]) + " to " + std::to_string(compRect[3]) +
                " of the layer, beyond the plug-in interface's 32-bit coordinates");
  PF_PixelFormat format = PF_PixelFormat_ARGB32;
  if (rq.input) GetPixelFormat(&layerPixels, &format);
  const A_short bitdepth = format == PF_PixelFormat_ARGB128  ? 32
                           : format == PF_PixelFormat_ARGB64 ? 16
                                                             : 8;

  layer_.width = A_long(layerW);
  layer_.height = A_long(layerH);
  layer_.flags = rq.adjustmentLayer
                     ? (layer_.flags | AEGP_LayerFlag_ADJUSTMENT_LAYER)
                     : (layer_.flags & ~AEGP_LayerFlags(AEGP_LayerFlag_ADJUSTMENT_LAYER));
  in_data_.current_time = rq.currentTime;
  in_data_.time_step = rq.timeStep;
  in_data_.local_time_step = rq.timeStep;
  in_data_.time_scale = rq.timeScale;
  in_data_.downsample_x = rq.downsampleX;
  in_data_.downsample_y = rq.downsampleY;
  in_data_.width = A_long(layerW);
  in_data_.height = A_long(layerH);
  in_data_.extent_hint = {0, 0, A_long(layerW), A_long(layerH)};

  // The layer parameters carry their worlds for this frame.
  PF_ParamIndex maskIndex = -1;
  for (int k = 1; k < ParamCount() && maskIndex < 0; ++k)
    if (params_[size_t(k)].def.param_type == PF_Param_LAYER) maskIndex = k;
  const PF_LayerDef savedInput = params_[0].def.u.ld;
  const std::optional<PF_LayerDef> savedMask =
      maskIndex > 0 ? std::optional(params_[size_t(maskIndex)].def.u.ld) : std::nullopt;
  params_[0].def.u.ld = rq.input ? layerPixels : PF_LayerDef{};
  if (maskIndex > 0) params_[size_t(maskIndex)].def.u.ld = rq.mask ? maskPixels : PF_LayerDef{};
  struct Restore {
    Host* host;
    PF_ParamIndex maskIndex;
    const PF_LayerDef& input;
    const std::optional<PF_LayerDef>& mask;
    ~Restore() {
      host->params_[0].def.u.ld = input;
      if (mask) host->params_[size_t(maskIndex)].def.u.ld = *mask;
      host->impl_->frame = nullptr;
    }
  } restore{this, maskIndex, savedInput, savedMask};
  timings.prepareMs = Ms(start, Clock::now());

  // Smart pre-render asks for the composition's rectangle, in layer coordinates.
  PF_RenderRequest request{};
  request.rect = {A_long(compRect[0]), A_long(compRect[1]), A_long(compRect[2]),
                  A_long(compRect[3])};
  request.field = PF_Field_FRAME;
  request.channel_mask = 0xF;
  PF_PreRenderOutput pre{};
  PreRenderData preData{pre};
  Clock::time_point t = Clock::now();
  result.err = SmartPreRender(request, pre, bitdepth);
  timings.preRenderMs = Ms(t, Clock::now());
  result.resultRect = pre.result_rect;
  if (result.err) {
    timings.totalMs = Ms(start, Clock::now());
    return result;
  }

  const LayerCheckout* inputCheckout = nullptr;
  for (const LayerCheckout& c : layer_checkouts_)
    if (c.index == 0 && rq.input && !EmptyRect(c.result.result_rect)) {
      inputCheckout = &c;
      break;
    }
  const bool makesOutput = !rq.withoutOutput && !EmptyRect(pre.result_rect);
  // Beyond the driver's limits the effect's framebuffers are incomplete and
  // it returns the source alone, reporting success: refused before anything
  // is allocated or drawn.
  if (options_.checkDriverLimits && (makesOutput || inputCheckout)) {
    const DriverLimits limits = GetDriverLimits();
    const bool scaled = rq.downsampleX.num != A_long(rq.downsampleX.den) ||
                        rq.downsampleY.num != A_long(rq.downsampleY.den);
    const std::string at = scaled ? " at this resolution" : "";
    if (makesOutput)
      CheckDriverLimits(
          limits, Width(pre.result_rect), Height(pre.result_rect),
          (rq.adjustmentLayer ? "the output (the adjustment layer's composition)" : "the output") +
              at)
          .orThrow();
    if (inputCheckout)
      CheckDriverLimits(limits, Width(inputCheckout->result.result_rect),
                        Height(inputCheckout->result.result_rect), "the input layer" + at)
          .orThrow();
  }

  // The input as checked out: the part of the layer in the check-out's result.
  Frame frame;
  frame.timings = &timings;
  World croppedInput;
  t = Clock::now();
  if (inputCheckout) {
    const PF_LRect& r = inputCheckout->result.result_rect;
    PF_EffectWorld* world = &layerPixels;
    if (r.left != 0 || r.top != 0 || r.right != layerW || r.bottom != layerH) {
      croppedInput = FrameWorld(Width(r), Height(r), format, "input");
      const PF_Rect from{r.left, r.top, r.right, r.bottom};
      CopyWorld(&layerPixels, croppedInput.get(), &from, nullptr);
      world = croppedInput.get();
    }
    world->origin_x = r.left;
    world->origin_y = r.top;
    frame.input = world;
  }
  if (makesOutput) {
    frame.output = FrameWorld(Width(pre.result_rect), Height(pre.result_rect), format, "output");
    frame.output.def().origin_x = pre.result_rect.left;
    frame.output.def().origin_y = pre.result_rect.top;
  }
  timings.prepareMs += Ms(t, Clock::now());

  PF_SmartRenderInput input{request, bitdepth, pre.pre_render_data};
  PF_SmartRenderCallbacks callbacks{&CheckoutLayerPixels, &CheckinLayerPixels, &CheckoutOutput};
  PF_SmartRenderExtra extra{&input, &callbacks};
  i.frame = &frame;
  t = Clock::now();
  result.err = Call(PF_Cmd_SMART_RENDER, &extra);
  timings.renderMs = Ms(t, Clock::now());
  i.frame = nullptr;

  result.output = std::move(frame.output);
  timings.totalMs = Ms(start, Clock::now());
  return result;
}

}  // namespace sorvanel::host
