#version 330

in vec2 out_uvs;
out vec4 FragColour;

uniform sampler2D videoTexture;

uniform int isThreshold;
uniform float threshold;
uniform float thresholdSmooth;
uniform int ca;
uniform float redOffset;
uniform float greenOffset;
uniform float blueOffset;
uniform int gammaCorrect;
uniform int blendMode;
uniform float exposure;
uniform int viewSource;

float attenuate(float c)
{
    // Below the threshold a channel falls off with the square of its value.
    return c < threshold ? (c / threshold) * c * thresholdSmooth : c;
}

void main()
{
    vec2 uv = out_uvs;
    vec4 colour;
    if (ca == 1) {
        // Each channel premultiplied by the alpha of its own, shifted sample.
        vec4 r = texture(videoTexture, vec2(uv.x + redOffset, uv.y + redOffset));
        vec4 g = texture(videoTexture, vec2(uv.x + greenOffset, uv.y + greenOffset));
        vec4 b = texture(videoTexture, vec2(uv.x + blueOffset, uv.y + blueOffset));
        colour = vec4(r.r * r.a, g.g * g.a, b.b * b.a, 1.0);
    } else {
        vec4 s = texture(videoTexture, uv);
        colour = vec4(s.rgb * s.a, s.a);
    }

    if (isThreshold == 1) {
        colour.r = attenuate(colour.r);
        colour.g = attenuate(colour.g);
        colour.b = attenuate(colour.b);
    }

    if (viewSource == 0) {
        if (gammaCorrect == 1) {
            colour = pow(colour, vec4(2.222222));
        }
        if (blendMode == 1) {
            // Screen needs inputs within 0..1; exposure comes after the blur.
            colour = min(colour, vec4(1.0));
        } else {
            colour.rgb *= exposure;
        }
    } else {
        colour.a = 1.0;
    }

    FragColour = colour;
}
