/*
 * Turns the list of volumes into XML and back. Read checks the two outer elements strictly but
 * treats each volume on its own: ReadVolume either fills a fresh record or rejects it, and a
 * rejected one is dropped without failing the document. Numbers go through ParseUnsigned, which
 * takes the largest value of the target field as its limit, so no value is cut short when stored.
 * Attribute names appear once in ReadVolume and once in Write and must be changed together. No
 * state is kept between calls.
 */
#include "Platform/Database/Impl/Volume/CvnVolumeList.h"

#include <cstdint>
#include <limits>

#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/System.h"
#include "Platform/Bases/Xml.h"

namespace Drovik::Corvane {

namespace {

constexpr unsigned kDocumentVersion = 1;

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// The text without surrounding white space.
std::wstring Trimmed(const std::wstring& text) {
    // Text of white space alone leaves begin equal to end and gives an empty string, which the
    // number parsers reject.
    size_t begin = 0, end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Decimal digits only (no sign), at most `limit`.
bool ParseUnsigned(const std::wstring& text, uint64_t limit, uint64_t& out) {
    // The largest 64-bit value has 20 digits. Longer text is refused even when the extra digits
    // are leading zeros.
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - L'0');
        // Tests before multiplying, so value never wraps. With a limit of 65535 and value 6553,
        // the digit 5 passes, as (65535 - 5) / 10 = 6553, while 6 fails, as 65529 / 10 = 6552. The
        // limit must be at least 9, or limit - digit would itself wrap.
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// An optional '-' followed by decimal digits, within int32.
bool ParseInt32(const std::wstring& text, int32_t& out) {
    const bool negative = !text.empty() && text[0] == L'-';
    const std::wstring digits = negative ? text.substr(1) : text;
    // The negative range reaches one further than the positive, so -2147483648 is accepted and
    // 2147483648 is not. A lone minus sign leaves no digits and fails.
    const uint64_t limit = negative ? uint64_t{1} << 31 : uint64_t{std::numeric_limits<int32_t>::max()};
    uint64_t magnitude = 0;
    if (!ParseUnsigned(digits, limit, magnitude)) return false;
    // Negated in 64 bits, because the magnitude 2147483648 does not fit an int32.
    out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

// Reads one unsigned attribute into `field`; a missing attribute leaves it as it is (0).
template <typename T>
bool ReadUnsignedAttribute(const XmlElement& element, const wchar_t* name, T& field) {
    std::wstring text;
    // A missing attribute is a success; only text that is present and malformed or too large makes
    // the volume fail.
    if (!element.GetAttribute(name, text)) return true;
    uint64_t value = 0;
    if (!ParseUnsigned(Trimmed(text), std::numeric_limits<T>::max(), value)) return false;
    field = static_cast<T>(value);
    return true;
}

// Fills `volume` from a "Volume" element. False when an attribute holds an absurd value.
bool ReadVolume(const XmlElement& element, VolumeInfo& volume) {
    std::wstring text;
    // Only an identifier that is present but unreadable rejects the volume; without the attribute
    // the field keeps its initial value.
    if (element.GetAttribute(L"VolumeId", text) && !volume.VolumeId.FromString(text)) return false;
    element.GetAttribute(L"Path", volume.Path);
    if (!ReadUnsignedAttribute(element, L"Size", volume.Size)) return false;
    if (!ReadUnsignedAttribute(element, L"RecType", volume.RecType)) return false;
    if (element.GetAttribute(L"AllAvs", text) && !ParseInt32(Trimmed(text), volume.AllAvs)) return false;
    if (!ReadUnsignedAttribute(element, L"MaxBlobDataSizeBytes", volume.MaxBlobDataSizeBytes)) return false;

    for (XmlElement child = element.ChildElement(); child.IsValid(); child = child.NextElement()) {
        std::wstring name;
        if (!child.GetName(name) || name != L"Av") continue;
        Guid source;
        // A bad source costs only itself: the loop goes on and the volume is kept with its other
        // sources.
        if (!child.GetAttribute(L"AvId", text) || !source.FromString(text) || source.IsNull()) continue;
        volume.AvId.insert(source);
    }
    return true;
}

}  // namespace

std::wstring VolumeList::DefaultPath() { return JoinPath(GetModuleDir(), kFileName); }

bool VolumeList::Read(const std::wstring& path, std::vector<VolumeInfo>& out) {
    out.clear();
    DrovikXmlReader reader;
    if (!reader.Load(path)) return false;

    XmlElement root = reader.GetRootElement();
    std::wstring name;
    if (!root.IsValid() || !root.GetName(name) || name != L"Corvane") return false;
    std::wstring version;
    root.GetAttribute(L"Version", version);  // read, not checked

    XmlElement list = root.ChildElement();
    // Only the first child of the root is looked at, so an element placed before the list makes
    // the read fail.
    if (!list.IsValid() || !list.GetName(name) || name != L"MountedVolumes") return false;

    for (XmlElement element = list.ChildElement(); element.IsValid(); element = element.NextElement()) {
        if (!element.GetName(name) || name != L"Volume") continue;
        // Declared inside the loop so that fields filled before a rejection cannot carry over into
        // the next volume.
        VolumeInfo volume;
        if (!ReadVolume(element, volume)) continue;
        out.push_back(std::move(volume));
    }
    return true;
}

// EndElement is called only after its BeginElement succeeded, which keeps the nesting balanced
// when an element is left out. The result is that of Save alone, so a volume left out does not
// make it false.
bool VolumeList::Write(const std::wstring& path, const std::vector<const VolumeInfo*>& volumes) {
    DrovikXmlWriter writer;
    writer.BeginDocument();
    if (writer.BeginElement(L"Corvane")) {
        writer.WriteAttribute(L"Version", kDocumentVersion);
        if (writer.BeginElement(L"MountedVolumes")) {
            for (const VolumeInfo* volume : volumes) {
                // Null pointers in the list are passed over, and the volumes after them are still
                // written.
                if (volume == nullptr || !writer.BeginElement(L"Volume")) continue;
                writer.WriteAttribute(L"VolumeId", volume->VolumeId.ToString(1));
                writer.WriteAttribute(L"Path", volume->Path);
                writer.WriteAttribute(L"Size", volume->Size);
                writer.WriteAttribute(L"RecType", static_cast<unsigned>(volume->RecType));
                writer.WriteAttribute(L"AllAvs", static_cast<int>(volume->AllAvs));
                writer.WriteAttribute(L"MaxBlobDataSizeBytes", static_cast<unsigned>(volume->MaxBlobDataSizeBytes));
                for (const Guid& source : volume->AvId) {
                    if (!writer.BeginElement(L"Av")) continue;
                    writer.WriteAttribute(L"AvId", source.ToString(1));
                    writer.EndElement();
                }
                writer.EndElement();
            }
            writer.EndElement();
        }
        writer.EndElement();
    }
    writer.EndDocument();
    return writer.Save(path);
}

}  // namespace Drovik::Corvane
