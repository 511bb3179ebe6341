// The wide formatter of the log, with the Windows meaning of the conversions on every platform
// (vswprintf differs between C libraries in what %s takes, so it is not used).
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "SysLog.h"
#include "System.h"

namespace Drovik {

namespace {

// ReadSigned and ReadUnsigned have no case for kNone, kI32 and kW, so those read a plain int. kW
// matters to EmitChar and EmitString, where it turns %C and %S wide.
enum class Length { kNone, kHH, kH, kL, kLL, kI64, kI32, kZ, kW };

// One parsed conversion. FormatWV makes a fresh Field for each one, because the parsers set only
// what they find and ParseWidth adds its digits onto the starting 0.
struct Field {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool zero = false;
    bool alt = false;
    int width = 0;
    // -1 means no precision was given. That differs from 0, which prints no digits for an integer
    // zero and no characters of a string.
    int precision = -1;
    Length length = Length::kNone;
};

void Pad(std::wstring& out, size_t count, wchar_t c) { out.append(count, c); }

// Emits body (already converted) with sign/prefix, padding by width.
void EmitNumber(std::wstring& out, const Field& field, const std::wstring& prefix, std::wstring digits) {
    // Precision is a minimum digit count here, not counting the prefix: %.3d of -5 turns "5" into
    // "005" and prints "-005".
    if (field.precision >= 0 && digits.size() < static_cast<size_t>(field.precision))
        digits.insert(0, static_cast<size_t>(field.precision) - digits.size(), L'0');
    size_t len = prefix.size() + digits.size();
    size_t width = field.width > 0 ? static_cast<size_t>(field.width) : 0;
    if (len >= width) {
        out += prefix;
        out += digits;
    } else if (field.left) {
        out += prefix;
        out += digits;
        Pad(out, width - len, L' ');
    } else if (field.zero && field.precision < 0) {
        // The zeros go between sign and digits: %+08d of 42 has len 3, so five zeros give
        // "+0000042". A given precision turns zero padding off, and '-' wins over '0' because it
        // is tested first.
        out += prefix;
        Pad(out, width - len, L'0');
        out += digits;
    } else {
        Pad(out, width - len, L' ');
        out += prefix;
        out += digits;
    }
}

// For text, precision is a maximum: %5.2s of "abc" cuts len to 2, then puts three spaces in front
// of "ab". The copy is bounded by len alone, so a zero character from %c is appended too. The '0'
// flag has no effect.
void EmitText(std::wstring& out, const Field& field, const wchar_t* text, size_t len) {
    if (field.precision >= 0 && len > static_cast<size_t>(field.precision)) len = static_cast<size_t>(field.precision);
    size_t width = field.width > 0 ? static_cast<size_t>(field.width) : 0;
    if (!field.left && len < width) Pad(out, width - len, L' ');
    out.append(text, len);
    if (field.left && len < width) Pad(out, width - len, L' ');
}

// Digits are produced lowest first and then reversed: 26 in base 16 stores 'a', '1' and returns
// "1a". The do-while makes zero come out as "0". The longest result, 64 bits in octal, is 22
// digits and fits buf.
std::wstring ToDigits(unsigned long long value, unsigned base, bool upper) {
    const wchar_t* digits = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
    wchar_t buf[72];
    size_t n = 0;
    do {
        buf[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    std::wstring s;
    s.reserve(n);
    while (n > 0) s += buf[--n];
    return s;
}

// Types narrower than int arrive promoted to int, so hh and h read an int and then cut it: %hd of
// 70000 gives 4464. args is a reference, so the read advances the caller's list for the next
// conversion.
long long ReadSigned(va_list& args, Length length) {
    switch (length) {
        case Length::kHH: return static_cast<signed char>(va_arg(args, int));
        case Length::kH: return static_cast<short>(va_arg(args, int));
        case Length::kL: return va_arg(args, long);
        case Length::kLL:
        case Length::kI64: return va_arg(args, long long);
        case Length::kZ: return va_arg(args, ptrdiff_t);
        default: return va_arg(args, int);
    }
}

// The cut for hh and h also removes sign extension: %hx of a short -1 prints ffff, not ffffffff.
unsigned long long ReadUnsigned(va_list& args, Length length) {
    switch (length) {
        case Length::kHH: return static_cast<unsigned char>(va_arg(args, unsigned));
        case Length::kH: return static_cast<unsigned short>(va_arg(args, unsigned));
        case Length::kL: return va_arg(args, unsigned long);
        case Length::kLL:
        case Length::kI64: return va_arg(args, unsigned long long);
        case Length::kZ: return va_arg(args, size_t);
        default: return va_arg(args, unsigned);
    }
}

// Rebuilds the conversion as a narrow format for snprintf, passing width and precision through
// '*'. The length prefix is left out because value is already a double. fmt holds at most 11
// characters: '%', five flags, "*.*", the conversion and the terminator.
void FormatFloat(std::wstring& out, const Field& field, wchar_t conv, double value) {
    char fmt[32];
    size_t n = 0;
    fmt[n++] = '%';
    if (field.left) fmt[n++] = '-';
    if (field.plus) fmt[n++] = '+';
    if (field.space) fmt[n++] = ' ';
    if (field.zero) fmt[n++] = '0';
    if (field.alt) fmt[n++] = '#';
    fmt[n++] = '*';
    fmt[n++] = '.';
    fmt[n++] = '*';
    fmt[n++] = static_cast<char>(conv);
    fmt[n] = 0;
    char buf[512];
    // A missing precision becomes 6. The caps here and on width keep the text within buf: the
    // longest %f result has a sign, 309 digits, a point and 100 decimals, 411 characters in all.
    int precision = field.precision < 0 ? 6 : (field.precision > 100 ? 100 : field.precision);
    int width = field.width > 300 ? 300 : field.width;
    int len = std::snprintf(buf, sizeof buf, fmt, width, precision, value);
    if (len < 0) return;
    if (static_cast<size_t>(len) >= sizeof buf) len = static_cast<int>(sizeof buf) - 1;
    for (int i = 0; i < len; ++i) out += static_cast<wchar_t>(static_cast<unsigned char>(buf[i]));
}

// Flags: '-', '+', ' ', '0' and '#', in any order.
const wchar_t* ParseFlags(const wchar_t* p, Field& field) {
    // A leading 0 is taken here as a flag, not as a width digit: in %08d it sets zero, and
    // ParseWidth then starts at the 8.
    for (;; ++p) {
        if (*p == L'-') field.left = true;
        else if (*p == L'+') field.plus = true;
        else if (*p == L' ') field.space = true;
        else if (*p == L'0') field.zero = true;
        else if (*p == L'#') field.alt = true;
        else return p;
    }
}

// The width: digits, or '*' taken from the arguments (a negative one means left-aligned).
const wchar_t* ParseWidth(const wchar_t* p, va_list& args, Field& field) {
    if (*p == L'*') {
        int w = va_arg(args, int);
        if (w < 0) {
            field.left = true;
            // Negating the lowest int would overflow, so that one value becomes width 0.
            w = w == -2147483647 - 1 ? 0 : -w;
        }
        field.width = w;
        return p + 1;
    }
    while (*p >= L'0' && *p <= L'9') {
        // Testing before multiplying keeps the value at 999999 or less, so it cannot overflow.
        // Further digits are still stepped over, or they would be taken for the conversion
        // character.
        if (field.width < 100000) field.width = field.width * 10 + (*p - L'0');
        ++p;
    }
    return p;
}

// The precision: '.' with digits, or '.*' taken from the arguments (a negative one means none).
const wchar_t* ParsePrecision(const wchar_t* p, va_list& args, Field& field) {
    if (*p != L'.') return p;
    ++p;
    // A '.' with no digits after it therefore means precision 0.
    field.precision = 0;
    if (*p == L'*') {
        int prec = va_arg(args, int);
        field.precision = prec < 0 ? -1 : prec;
        return p + 1;
    }
    while (*p >= L'0' && *p <= L'9') {
        if (field.precision < 100000) field.precision = field.precision * 10 + (*p - L'0');
        ++p;
    }
    return p;
}

// The length: hh, h, ll, l, I64, I32, z or I, w.
const wchar_t* ParseLength(const wchar_t* p, Field& field) {
    // Longer prefixes must be tested before their own beginnings: hh before h, ll before l, I64
    // and I32 before I. Each && stops at the first mismatch, so the look-ahead does not pass the
    // terminator.
    if (p[0] == L'h' && p[1] == L'h') {
        field.length = Length::kHH;
        return p + 2;
    }
    if (p[0] == L'h') {
        field.length = Length::kH;
        return p + 1;
    }
    if (p[0] == L'l' && p[1] == L'l') {
        field.length = Length::kLL;
        return p + 2;
    }
    if (p[0] == L'l') {
        field.length = Length::kL;
        return p + 1;
    }
    if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
        field.length = Length::kI64;
        return p + 3;
    }
    if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
        field.length = Length::kI32;
        return p + 3;
    }
    if (p[0] == L'z' || p[0] == L'I') {
        field.length = Length::kZ;
        return p + 1;
    }
    if (p[0] == L'w') {
        field.length = Length::kW;
        return p + 1;
    }
    return p;
}

// Everything between '%' and the conversion character; returns the conversion's position.
const wchar_t* ParseField(const wchar_t* p, va_list& args, Field& field) {
    // The order follows the syntax and also the argument list: %*.*f takes the width, then the
    // precision, and EmitConversion takes the value last.
    p = ParseFlags(p, field);
    p = ParseWidth(p, args, field);
    p = ParsePrecision(p, args, field);
    return ParseLength(p, field);
}

void EmitSigned(std::wstring& out, const Field& field, va_list& args) {
    long long v = ReadSigned(args, field.length);
    // Negating in unsigned arithmetic also works for the lowest long long, whose magnitude does
    // not fit the signed type.
    unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                   : static_cast<unsigned long long>(v);
    std::wstring prefix = v < 0 ? L"-" : (field.plus ? L"+" : (field.space ? L" " : L""));
    std::wstring digits = (field.precision == 0 && v == 0) ? std::wstring() : ToDigits(mag, 10, false);
    EmitNumber(out, field, prefix, digits);
}

void EmitUnsigned(std::wstring& out, const Field& field, wchar_t conv, va_list& args) {
    unsigned long long v = ReadUnsigned(args, field.length);
    unsigned base = conv == L'u' ? 10 : (conv == L'o' ? 8 : 16);
    std::wstring digits = (field.precision == 0 && v == 0) ? std::wstring() : ToDigits(v, base, conv == L'X');
    std::wstring prefix;
    // '#' adds nothing to a zero value: %#x prints 255 as "0xff" but 0 as "0".
    if (field.alt && v != 0) {
        if (conv == L'x') prefix = L"0x";
        else if (conv == L'X') prefix = L"0X";
        else if (conv == L'o' && (digits.empty() || digits[0] != L'0')) prefix = L"0";
    }
    EmitNumber(out, field, prefix, digits);
}

void EmitPointer(std::wstring& out, const Field& field, va_list& args) {
    auto v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
    Field pointerField = field;
    // Fixes the digit count at two per byte, 16 on a 64-bit platform, so leading zeros show. With
    // a precision set, EmitNumber pads any larger width with spaces, even under the '0' flag.
    pointerField.precision = static_cast<int>(sizeof(void*) * 2);
    EmitNumber(out, pointerField, L"", ToDigits(v, 16, true));
}

void EmitChar(std::wstring& out, const Field& field, wchar_t conv, va_list& args) {
    int v = va_arg(args, int);
    // %c is a wide character, %C and %hc a narrow one (Windows wide-printf rules).
    bool narrow = field.length == Length::kH || (conv == L'C' && field.length != Length::kL &&
                                                field.length != Length::kW);
    wchar_t c = narrow ? static_cast<wchar_t>(static_cast<unsigned char>(v)) : static_cast<wchar_t>(v);
    Field charField = field;
    // Otherwise EmitText would apply a precision such as %.0c and drop the character.
    charField.precision = -1;
    EmitText(out, charField, &c, 1);
}

void EmitString(std::wstring& out, const Field& field, wchar_t conv, va_list& args) {
    // %s is a wide string, %S and %hs a narrow (UTF-8) one; %ls and %ws are wide.
    bool narrow = field.length == Length::kH || (conv == L'S' && field.length != Length::kL &&
                                                field.length != Length::kW);
    if (narrow) {
        const char* s = va_arg(args, const char*);
        // Decoding comes before EmitText, so width and precision count wide characters, not UTF-8
        // bytes.
        std::wstring w = FromUtf8(s != nullptr ? std::string(s) : std::string("(null)"));
        EmitText(out, field, w.c_str(), w.size());
    } else {
        const wchar_t* s = va_arg(args, const wchar_t*);
        if (s == nullptr) s = L"(null)";
        // The length is measured before precision cuts it, so the string must be terminated even
        // for %.3s.
        EmitText(out, field, s, std::wcslen(s));
    }
}

// One conversion with its argument; false for a conversion it does not know (no argument taken).
bool EmitConversion(std::wstring& out, const Field& field, wchar_t conv, va_list& args) {
    switch (conv) {
        case L'd':
        case L'i':
            EmitSigned(out, field, args);
            return true;
        case L'u':
        case L'x':
        case L'X':
        case L'o':
            EmitUnsigned(out, field, conv, args);
            return true;
        case L'p':
            EmitPointer(out, field, args);
            return true;
        case L'c':
        case L'C':
            EmitChar(out, field, conv, args);
            return true;
        case L's':
        case L'S':
            EmitString(out, field, conv, args);
            return true;
        case L'f':
        case L'F':
        case L'e':
        case L'E':
        case L'g':
        case L'G':
        case L'a':
        case L'A':
            // A float argument arrives promoted to double, so %f and %lf read the same type.
            FormatFloat(out, field, conv, va_arg(args, double));
            return true;
        default:
            return false;
    }
}

}  // namespace

// The arguments must match the format in order and type, since each conversion reads its own type
// straight from the list.
std::wstring FormatW(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring s = FormatWV(format, args);
    va_end(args);
    return s;
}

std::wstring FormatWV(const wchar_t* format, va_list argsIn) {
    std::wstring out;
    if (format == nullptr) return out;
    va_list args;
    // The parsers and emitters advance this copy, so the caller's list stays where it was and the
    // caller still ends it.
    va_copy(args, argsIn);
    const wchar_t* p = format;
    while (*p != 0) {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        const wchar_t* start = p++;
        // Only an adjacent "%%" is an escape; "%5%" goes through ParseField and is copied out as
        // an unknown conversion.
        if (*p == L'%') {
            out += L'%';
            ++p;
            continue;
        }
        Field field;
        p = ParseField(p, args, field);
        const wchar_t conv = *p;
        // This test must come before p steps over conv, or the loop would run past the terminator.
        // A cut-off field such as "%-5" is copied whole.
        if (conv == 0) {
            out.append(start);  // a lone '%' at the end is kept as written
            break;
        }
        ++p;
        // Unknown conversions (and %n, which writes through a pointer) are copied as written and
        // consume no argument.
        if (!EmitConversion(out, field, conv, args)) out.append(start, static_cast<size_t>(p - start));
    }
    va_end(args);
    return out;
}

}  // namespace Drovik
