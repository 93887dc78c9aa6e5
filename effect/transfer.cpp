/*
 * Moves pixels between host worlds and OpenGL through a tightly packed RGBA staging buffer. On
 * upload, the host iterate suite for the world's format calls a per-pixel copy into staging, and
 * the staging buffer then fills a new RGBA32F texture. On download, the first colour attachment of
 * the bound read framebuffer is read into a host handle, and the matching iterate suite writes it
 * back into the world. PixelCopyRefcon carries the buffer, the world and the 16-bit multiplier
 * into each callback. UploadWorldToTexture reports the bytes per pixel and the GL type that
 * DownloadFramebufferToWorld takes.
 */
#include "transfer.h"

#include <cmath>
#include <memory>

#include <glbinding/gl/gl.h>

#include "suite_handler.h"

using namespace gl;

namespace {

// Channels are stored red first, the order GL_RGBA expects. Host pixels start with alpha, so every
// copy reorders them.
template <class Channel>
struct StagingRGBA {
  Channel red, green, blue, alpha;
};
using Staging8 = StagingRGBA<A_u_char>;
using Staging16 = StagingRGBA<A_u_short>;
using StagingFloat = StagingRGBA<float>;

template <class Element>
Element& StagingAt(void* refcon, A_long x, A_long y) {
  auto* copy = static_cast<PixelCopyRefcon*>(refcon);
  // The index uses the world's width, not its row bytes, so row y starts at y*width. For example,
  // x=3, y=2, width=10 gives 23. The 64-bit arithmetic keeps large frames from overflowing.
  const int64_t index = int64_t(x) + int64_t(y) * copy->world->width;
  return static_cast<Element*>(copy->buffer)[index];
}

// Host values above the 16-bit full scale are not valid pixels; saturating them
// keeps them from wrapping round to dark values in the 16-bit staging element.
A_u_short Scale16(A_u_short v, double multiplier) {
  // std::trunc drops the fraction before the compare, so any product at or above full scale
  // saturates.
  const double scaled = std::trunc(double(v) * multiplier);
  return scaled >= 65535.0 ? A_u_short(65535) : A_u_short(scaled);
}

// NaN and negative colour would poison the blur; alpha passes as it is.
float ClampColour(float v) { return v > 0.0f ? v : 0.0f; }

struct Layout {
  uint64_t bytesPerPixel;
  GLenum pixelType;
};

// bytesPerPixel is the size of one staging element: four channels of float, 16-bit or 8-bit. Any
// other format throws before anything is allocated or copied.
Layout LayoutOf(PF_PixelFormat format) {
  switch (format) {
    case PF_PixelFormat_ARGB128: return {sizeof(StagingFloat), GL_FLOAT};
    case PF_PixelFormat_ARGB64: return {sizeof(Staging16), GL_UNSIGNED_SHORT};
    case PF_PixelFormat_ARGB32: return {sizeof(Staging8), GL_UNSIGNED_BYTE};
    default: throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
  }
}

// Runs the format's copy function over every pixel of `world`; throws its result.
void IterateCopy(SuiteHandler& suites, PF_PixelFormat format, PF_InData* in_data,
                 PF_LayerDef* world, PixelCopyRefcon& refcon, bool toBuffer) {
  PF_Err err = PF_Err_NONE;
  switch (format) {
    case PF_PixelFormat_ARGB128:
      err = suites.IterateFloatSuite()->iterate(
          in_data, 0, world->height, world, nullptr, &refcon,
          toBuffer ? CopyPixelFloatToBuffer : CopyBufferToPixelFloat, world);
      break;
    case PF_PixelFormat_ARGB64:
      // Only the 16-bit path sets the multiplier; the 8-bit and float callbacks never read it.
      refcon.multiplier = kMultiplier16;
      err = suites.Iterate16Suite()->iterate(in_data, 0, world->height, world, nullptr, &refcon,
                                             toBuffer ? CopyPixel16ToBuffer : CopyBufferToPixel16,
                                             world);
      break;
    case PF_PixelFormat_ARGB32:
      err = suites.Iterate8Suite()->iterate(in_data, 0, world->height, world, nullptr, &refcon,
                                            toBuffer ? CopyPixel8ToBuffer : CopyBufferToPixel8,
                                            world);
      break;
    default: throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
  }
  // The host's error is thrown as it is, so the command boundary returns it unchanged.
  if (err != PF_Err_NONE) throw err;
}

int64_t PixelCount(const PF_LayerDef* world) {
  return int64_t(world->width) * int64_t(world->height);
}

}  // namespace

PF_Err CopyPixel8ToBuffer(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel*) {
  StagingAt<Staging8>(refcon, x, y) = {in->red, in->green, in->blue, in->alpha};
  return PF_Err_NONE;
}

PF_Err CopyPixel16ToBuffer(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16*) {
  const double m = static_cast<PixelCopyRefcon*>(refcon)->multiplier;
  StagingAt<Staging16>(refcon, x, y) = {Scale16(in->red, m), Scale16(in->green, m),
                                        Scale16(in->blue, m), Scale16(in->alpha, m)};
  return PF_Err_NONE;
}

// The clamp goes to the staging element only: the source world is the host's
// input, which is composited over the glow later and must stay as it was.
PF_Err CopyPixelFloatToBuffer(void* refcon, A_long x, A_long y, PF_PixelFloat* in, PF_PixelFloat*) {
  StagingAt<StagingFloat>(refcon, x, y) = {ClampColour(in->red), ClampColour(in->green),
                                           ClampColour(in->blue), in->alpha};
  return PF_Err_NONE;
}

PF_Err CopyBufferToPixel8(void* refcon, A_long x, A_long y, PF_Pixel*, PF_Pixel* out) {
  const Staging8& e = StagingAt<Staging8>(refcon, x, y);
  *out = {e.alpha, e.red, e.green, e.blue};
  return PF_Err_NONE;
}

PF_Err CopyBufferToPixel16(void* refcon, A_long x, A_long y, PF_Pixel16*, PF_Pixel16* out) {
  const double m = static_cast<PixelCopyRefcon*>(refcon)->multiplier;
  const Staging16& e = StagingAt<Staging16>(refcon, x, y);
  auto unscale = [m](A_u_short v) { return A_u_short(std::trunc(double(v) / m)); };
  *out = {unscale(e.alpha), unscale(e.red), unscale(e.green), unscale(e.blue)};
  return PF_Err_NONE;
}

PF_Err CopyBufferToPixelFloat(void* refcon, A_long x, A_long y, PF_PixelFloat*,
                              PF_PixelFloat* out) {
  const StagingFloat& e = StagingAt<StagingFloat>(refcon, x, y);
  *out = {e.alpha, e.red, e.green, e.blue};
  return PF_Err_NONE;
}

GLuint UploadWorldToTexture(SuiteHandler& suites, PF_PixelFormat format, PF_LayerDef* source,
                            PF_InData* in_data, uint64_t& bytesPerPixel, GLenum& pixelType) {
  GLuint texture = 0;
  // Storage is allocated before any host call, so the catch below has a name to delete on failure.
  // Mirrored repeat reflects the image at its edges for samples that fall outside it.
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_MIRRORED_REPEAT);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, source->width, source->height, 0, GL_RGBA, GL_FLOAT,
               nullptr);
  // On any throw the texture is unbound and deleted, so the caller only ever receives a filled
  // texture.
  try {
    const Layout layout = LayoutOf(format);
    bytesPerPixel = layout.bytesPerPixel;
    pixelType = layout.pixelType;

    // Row r of the staging buffer is host row r; rows have no gaps whatever
    // the world's row bytes.
    std::unique_ptr<unsigned char[]> staging(
        new unsigned char[size_t(PixelCount(source)) * layout.bytesPerPixel]);
    PixelCopyRefcon refcon{staging.get(), source, 0.0};
    IterateCopy(suites, format, in_data, source, refcon, true);

    // A row length of the world's width matches the gapless staging rows. It is reset to 0
    // afterwards so later uploads are not affected.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, source->width);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, source->width, source->height, GL_RGBA, pixelType,
                    staging.get());
  } catch (...) {
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &texture);
    throw;
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

void DownloadFramebufferToWorld(SuiteHandler& suites, PF_LayerDef* world, PF_InData* in_data,
                                PF_PixelFormat format, uint64_t bytesPerPixel, GLenum pixelType) {
  const PF_HandleSuite2* handles = suites.HandleSuite();
  // The size equals what glReadPixels writes: RGBA rows of 4, 8 or 16 bytes per pixel are always
  // multiples of the default pack alignment of 4, so there is no row padding.
  PF_Handle handle = handles->host_new_handle(uint64_t(PixelCount(world)) * bytesPerPixel);
  if (!handle) throw PF_Err(PF_Err_OUT_OF_MEMORY);

  // It unlocks the handle only if the lock succeeded and disposes of it on every way out,
  // including a throw from IterateCopy.
  struct HandleRelease {
    const PF_HandleSuite2* suite;
    PF_Handle handle;
    void* locked;
    ~HandleRelease() {
      if (locked) suite->host_unlock_handle(handle);
      suite->host_dispose_handle(handle);
    }
  } release{handles, handle, nullptr};

  void* staging = handles->host_lock_handle(handle);
  // Without the handle's memory there is nowhere to read the pixels into.
  if (!staging) throw PF_Err(PF_Err_OUT_OF_MEMORY);
  release.locked = staging;
  // This reads whatever framebuffer is bound for reading; binding the result target is the
  // caller's job.
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  // GL row 0 lands in staging row 0, the same row mapping the upload used.
  glReadPixels(0, 0, world->width, world->height, GL_RGBA, pixelType, staging);

  PixelCopyRefcon refcon{staging, world, 0.0};
  IterateCopy(suites, format, in_data, world, refcon, false);
}
