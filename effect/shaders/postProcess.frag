#version 330

in vec2 out_uvs;
out vec4 FragColour;

uniform sampler2D videoTexture;

uniform float exposure;
uniform int gammaCorrect;
uniform int dither;
uniform int monoDither;
uniform float ditherAmount;
uniform int tint;
uniform int tintMode;
uniform float tintRed;
uniform float tintGreen;
uniform float tintBlue;
uniform float tintMix;
uniform float exponent;
uniform int unmult;
uniform int blendMode;

float rand(vec2 p)
{
    return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453) * 0.0035;
}

float overlay(float bg, float fg)
{
    return bg < 0.5 ? 2.0 * bg * fg : 1.0 - 2.0 * (1.0 - bg) * (1.0 - fg);
}

vec3 softLightV(vec3 base, vec3 blend)
{
    // Pegtop soft light.
    return (1.0 - 2.0 * blend) * base * base + 2.0 * blend * base;
}

void main()
{
    vec2 uv = out_uvs;
    vec4 c = texture(videoTexture, uv);
    c.a = min(c.a, 1.0);

    if (blendMode == 1) {
        c.rgb *= exposure;
    }

    if (gammaCorrect == 1) {
        c = pow(c, vec4(0.45454545));
    }

    if (dither == 1) {
        vec3 noise;
        if (monoDither == 0) {
            noise = vec3(rand(uv), rand(uv + vec2(0.33, 0.33)), rand(uv + vec2(0.66, 0.66)));
        } else {
            noise = vec3(rand(uv));
        }
        c.rgb = mix(c.rgb, c.rgb + noise, ditherAmount);
    }

    if (tint == 1) {
        vec3 k = vec3(tintRed, tintGreen, tintBlue);
        vec4 tinted;
        if (tintMode == 1) {
            tinted.rgb = c.rgb * k;
        } else if (tintMode == 2) {
            // Overlay works on gamma-encoded values whatever the gamma setting.
            float e = 1.0 / exponent;
            vec3 a = pow(c.rgb, vec3(e));
            vec3 b = pow(k, vec3(e));
            tinted.rgb = vec3(overlay(a.r, b.r), overlay(a.g, b.g), overlay(a.b, b.b));
            tinted.rgb = pow(tinted.rgb, vec3(1.0 / e));
        } else {
            c.rgb = min(c.rgb, vec3(1.0));
            tinted.rgb = softLightV(c.rgb, k);
        }
        tinted.a = c.a;
        c = mix(c, tinted, tintMix);
    }

    if (unmult == 1) {
        float m = min(max(c.r, max(c.g, c.b)), 1.0);
        // Black has no colour to recover: leave it fully transparent, not 0/0.
        c = m != 0.0 ? vec4(c.rgb / m, m) : vec4(0.0);
    } else {
        c.a = min(c.a, 1.0);
    }

    if (blendMode == 1) {
        c.rgb = min(c.rgb, vec3(1.0));
    }

    FragColour = c;
}
