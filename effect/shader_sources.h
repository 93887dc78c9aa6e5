#pragma once

// GLSL 330 sources of the glow passes, embedded at build time from effect/shaders/.
// They live from module load to unload and never change.
extern const char* const vertexShaderSource;
extern const char* const glowInputShaderSource;
extern const char* const blurHShaderSource;
extern const char* const blurWShaderSource;
extern const char* const postProcessShaderSource;
extern const char* const blurAngleHShaderSource;
extern const char* const blurAngleWShaderSource;
