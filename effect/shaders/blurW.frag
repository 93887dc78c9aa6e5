#version 330

in vec2 out_uvs;
out vec4 FragColour;

uniform sampler2D videoTexture;

uniform int stepsW;
uniform int stepsH;
uniform float xStride;
uniform float yStride;

float getWeight(float t)
{
    return exp(-0.5 * t * t / 0.06);
}

void main()
{
    int n = stepsW;
    vec2 d = vec2(xStride, 0.0);
    vec4 sum = vec4(0.0);
    float total = 0.0;
    for (int i = -n; i <= n; ++i) {
        float w = getWeight(float(i) / float(n));
        sum += w * texture(videoTexture, out_uvs + float(i) * d);
        total += w;
    }
    FragColour = sum / total;
}
