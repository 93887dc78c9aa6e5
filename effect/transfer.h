#pragma once

// Moves pixels between the host's ARGB worlds (8-bit, 16-bit with full scale
// 32768, 32-bit float) and the glow passes' 32-bit float RGBA textures,
// through a packed RGBA staging buffer in the OpenGL type of the host's depth.
// Host row r is texture and framebuffer row r: nothing is flipped.

#include <cstdint>

#include <glbinding/gl/types.h>

#include "ae_suites.h"

class SuiteHandler;

// Handed to the host's iterate as its refcon and passed back to each pixel function.
struct PixelCopyRefcon {
  void* buffer;        // the staging buffer's first element
  PF_LayerDef* world;  // its width is the staging buffer's row length
  double multiplier;   // 16-bit only: 65535 / 32768
};

// 65535 / 32768: stretches the host's 16-bit range onto the full unsigned range,
// so that OpenGL's normalisation turns the host's 32768 into exactly 1.0.
constexpr double kMultiplier16 = 65535.0 / 32768.0;

// Returns a new GL_RGBA32F texture of the source's size holding its pixels, and
// the staging layout for the read-back. Throws a PF_Err on failure (an unknown
// format 516, a failed iterate its code) and then leaves no texture behind.
gl::GLuint UploadWorldToTexture(SuiteHandler& suites, PF_PixelFormat format, PF_LayerDef* source,
                                PF_InData* in_data, uint64_t& bytesPerPixel, gl::GLenum& pixelType);

// Reads colour attachment 0 of the bound framebuffer over the world's size into
// the world, converting to its format. Throws a PF_Err on failure (no handle 4).
void DownloadFramebufferToWorld(SuiteHandler& suites, PF_LayerDef* world, PF_InData* in_data,
                                PF_PixelFormat format, uint64_t bytesPerPixel,
                                gl::GLenum pixelType);

PF_Err CopyPixel8ToBuffer(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);
PF_Err CopyPixel16ToBuffer(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out);
PF_Err CopyPixelFloatToBuffer(void* refcon, A_long x, A_long y, PF_PixelFloat* in,
                              PF_PixelFloat* out);
PF_Err CopyBufferToPixel8(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);
PF_Err CopyBufferToPixel16(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out);
PF_Err CopyBufferToPixelFloat(void* refcon, A_long x, A_long y, PF_PixelFloat* in,
                              PF_PixelFloat* out);
