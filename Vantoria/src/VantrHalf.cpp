// Half-precision conversions for the vertex positions in primitive records.
#include "Vantoria/Vantoria.h"

#include <cmath>
#include <cstring>
#include <limits>

float Vantr_HalfToFloat(const uint16_t* half)
{
    const uint16_t h = *half;
    const uint32_t sign = (h >> 15) & 1u;
    const uint32_t exponent = (h >> 10) & 31u;
    const uint32_t fraction = h & 1023u;
    float value;
    if (exponent == 0)
        value = std::ldexp(static_cast<float>(fraction), -24);
    else if (exponent == 31)
        value = fraction ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    else
        value = std::ldexp(static_cast<float>(fraction | 1024u), static_cast<int>(exponent) - 25);
    return sign ? -value : value;
}

uint16_t Vantr_FloatToHalf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t magnitudeBits = bits & 0x7FFFFFFFu;
    if (magnitudeBits >= 0x7F800000u) {
        // Infinities keep their sign; any NaN becomes a quiet half NaN.
        return static_cast<uint16_t>(sign | (magnitudeBits == 0x7F800000u ? 0x7C00u : 0x7E00u));
    }
    float magnitude;
    std::memcpy(&magnitude, &magnitudeBits, 4);
    if (magnitude > 65536.0f) magnitude = 65536.0f;
    // Rebias the exponent by multiplying; the fraction is truncated.
    magnitude *= 0x1p-112f;
    uint32_t scaled;
    std::memcpy(&scaled, &magnitude, 4);
    return static_cast<uint16_t>(sign | (scaled >> 13));
}

void Vantr_StoreHalf(uint16_t* destination, float value) { *destination = Vantr_FloatToHalf(value); }
