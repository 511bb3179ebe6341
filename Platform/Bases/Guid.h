// 16-byte identifier. Memory layout and file layout: Data1, Data2, Data3 little-endian, Data4 as
// bytes. Ordered field by field (Data1, Data2, Data3, then Data4 bytes).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "Export.h"

namespace Drovik {

struct DROVIK_API Guid {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    constexpr Guid() = default;
    constexpr Guid(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
                   uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7)
        : Data1(d1), Data2(d2), Data3(d3), Data4{b0, b1, b2, b3, b4, b5, b6, b7} {}

    // Three-way comparison: negative, 0 or positive. Inline: every map keyed by a stream calls it.
    int Compare(const Guid& other) const {
        if (Data1 != other.Data1) return Data1 < other.Data1 ? -1 : 1;
        if (Data2 != other.Data2) return Data2 < other.Data2 ? -1 : 1;
        if (Data3 != other.Data3) return Data3 < other.Data3 ? -1 : 1;
        const int c = std::memcmp(Data4, other.Data4, sizeof Data4);  // bytes compared unsigned
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    bool operator==(const Guid& other) const {
        return Data1 == other.Data1 && Data2 == other.Data2 && Data3 == other.Data3 &&
               std::memcmp(Data4, other.Data4, sizeof Data4) == 0;
    }
    bool operator!=(const Guid& other) const { return !(*this == other); }
    bool operator<(const Guid& other) const { return Compare(other) < 0; }

    void Clear() { *this = Guid(); }
    bool IsNull() const {
        uint8_t any = 0;
        for (uint8_t b : Data4) any |= b;
        return Data1 == 0 && Data2 == 0 && Data3 == 0 && any == 0;
    }
    // The null identifier.
    static const Guid& None();
    // A new random (version 4) identifier. Never the null identifier.
    static Guid Generate();

    // Format 1: registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case. Format 0: the
    // same without braces. Other formats give format 1.
    std::wstring ToString(int format = 1) const;
    // Reads format 1 (braces optional, any letter case). Returns false (and leaves *this
    // unchanged) for anything else.
    bool FromString(const std::wstring& text);

    // The 16 bytes of the file layout.
    void ToBytes(uint8_t out[16]) const;
    static Guid FromBytes(const uint8_t in[16]);
};

static_assert(sizeof(Guid) == 16, "Guid is 16 bytes");

}  // namespace Drovik
