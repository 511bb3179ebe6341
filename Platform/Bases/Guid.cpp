/*
 * Creates random identifiers and converts them to and from text and a 16-byte form. Generate fills
 * raw bytes, stamps the version and variant bits into them and hands them to FromBytes, so its bit
 * positions depend on that byte layout. ToString and FromString share one text layout, with dashes
 * at 8, 13, 18 and 23 once the braces are off.
 */
#include "Guid.h"

#include <random>

#include "Backend.h"

namespace Drovik {

namespace {

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[pos].
bool ReadHex(const std::wstring& text, size_t pos, int digits, uint64_t& value) {
    // The caller must make sure that pos + digits lies within text, as nothing here checks it;
    // FromString does so by requiring 36 characters first.
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int v = HexValue(text[pos + static_cast<size_t>(i)]);
        if (v < 0) return false;
        value = (value << 4) | static_cast<uint64_t>(v);
    }
    return true;
}

}  // namespace

const Guid& Guid::None() {
    static const Guid none;
    return none;
}

Guid Guid::Generate() {
    uint8_t bytes[16];
    for (;;) {
        if (!Backend::FillRandom(bytes, sizeof bytes)) {
            std::random_device device;
            for (auto& b : bytes) b = static_cast<uint8_t>(device());
        }
        // Version 4, variant 10xx (RFC 4122), in the byte layout of FromBytes.
        bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
        // Byte 8 becomes Data4[0]. Keeping the low six bits and setting the top one turns 0xFF
        // into 0xBF, so the fourth text group starts with 8, 9, A or B.
        bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
        Guid g = FromBytes(bytes);
        if (!g.IsNull()) return g;
    }
}

std::wstring Guid::ToString(int format) const {
    wchar_t text[40];
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    size_t n = 0;
    auto put = [&](uint64_t v, int digits) {
        // Highest digit first, with leading zeros kept: 0x1A over 8 digits gives "0000001A".
        for (int i = digits - 1; i >= 0; --i) text[n++] = kDigits[(v >> (4 * i)) & 0xF];
    };
    const bool braces = format != 0;
    if (braces) text[n++] = L'{';
    put(Data1, 8);
    text[n++] = L'-';
    put(Data2, 4);
    text[n++] = L'-';
    put(Data3, 4);
    text[n++] = L'-';
    put(Data4[0], 2);
    put(Data4[1], 2);
    text[n++] = L'-';
    for (int i = 2; i < 8; ++i) put(Data4[i], 2);
    if (braces) text[n++] = L'}';
    return std::wstring(text, n);
}

bool Guid::FromString(const std::wstring& text) {
    std::wstring body = text;
    if (body.size() == 38) {
        if (body.front() != L'{' || body.back() != L'}') return false;
        body = body.substr(1, 36);
    }
    if (body.size() != 36) return false;
    if (body[8] != L'-' || body[13] != L'-' || body[18] != L'-' || body[23] != L'-') return false;
    uint64_t d1, d2, d3, b;
    if (!ReadHex(body, 0, 8, d1) || !ReadHex(body, 9, 4, d2) || !ReadHex(body, 14, 4, d3)) return false;
    // Parsing goes into a local, so bad digits in the last groups leave *this unchanged.
    Guid g;
    g.Data1 = static_cast<uint32_t>(d1);
    g.Data2 = static_cast<uint16_t>(d2);
    g.Data3 = static_cast<uint16_t>(d3);
    // Text offsets of the Data4 bytes; the step from 21 to 24 skips the dash at 23.
    static const size_t kByteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(body, kByteAt[i], 2, b)) return false;
        g.Data4[i] = static_cast<uint8_t>(b);
    }
    *this = g;
    return true;
}

// Shifts make the result independent of the host's byte order: Data1 0x01020304 is written as 04
// 03 02 01.
void Guid::ToBytes(uint8_t out[16]) const {
    out[0] = static_cast<uint8_t>(Data1);
    out[1] = static_cast<uint8_t>(Data1 >> 8);
    out[2] = static_cast<uint8_t>(Data1 >> 16);
    out[3] = static_cast<uint8_t>(Data1 >> 24);
    out[4] = static_cast<uint8_t>(Data2);
    out[5] = static_cast<uint8_t>(Data2 >> 8);
    out[6] = static_cast<uint8_t>(Data3);
    out[7] = static_cast<uint8_t>(Data3 >> 8);
    std::memcpy(out + 8, Data4, 8);
}

Guid Guid::FromBytes(const uint8_t in[16]) {
    Guid g;
    g.Data1 = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
              (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
    g.Data2 = static_cast<uint16_t>(in[4] | (in[5] << 8));
    g.Data3 = static_cast<uint16_t>(in[6] | (in[7] << 8));
    std::memcpy(g.Data4, in + 8, 8);
    return g;
}

}  // namespace Drovik
