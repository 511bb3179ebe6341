// How the tool stores media packets in records, shared by `record` and `export`. One access unit
// per record, in its first Section1 entry:
//   entry byte 0  1 (a media packet)      value at 4  the packet's flags (1 key, 2 corrupt)
//   bytes 8..15   i64 presentation minus decoding time, in the stream's time base
//   bytes 16..23  i64 duration, in the stream's time base
//   bytes 24..31  i64 the decoding time the source gave, in its time base (kept for diagnosis)
//   bytes 52..53  frame kind: 2 key frame, 1 other
//   payload       the packet's bytes, unchanged
// Every key frame record carries a second Section1 entry with the codec parameters, so that any
// range exported from a key frame is self-contained:
//   entry byte 0  2 (codec parameters)    value at 4  1 (this layout)
//   bytes 8..51   eleven i32: media type, codec id, time base numerator and denominator, width,
//                 height, sample rate, channels, sample or pixel format, codec tag, profile
//   payload       the codec's extradata
// All integers little-endian. The record's time is the decoding time in milliseconds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/Database/Client.h"

namespace Drovik::Corvane::Tool {

constexpr uint8_t kEntryPacket = 1;
constexpr uint8_t kEntryCodec = 2;
constexpr uint32_t kPacketFlagKey = 1;

struct CodecInfo {
    int32_t mediaType = -1;
    int32_t codecId = 0;
    int32_t timeBaseNum = 1;
    int32_t timeBaseDen = 1000;
    int32_t width = 0;
    int32_t height = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t format = -1;
    int32_t codecTag = 0;
    int32_t profile = 0;
    std::vector<uint8_t> extradata;

    // The same stream as far as both know it: a field one of them does not know yet (0, or no
    // extradata; a live source may open before its first picture is decoded) does not differ.
    bool SameStream(const CodecInfo& o) const {
        auto same = [](int32_t a, int32_t b) { return a == 0 || b == 0 || a == b; };
        return mediaType == o.mediaType && codecId == o.codecId && same(width, o.width) && same(height, o.height) &&
               same(sampleRate, o.sampleRate) && same(channels, o.channels) &&
               (extradata.empty() || o.extradata.empty() || extradata == o.extradata);
    }
    // Takes over what `o` knows and this does not.
    void Complete(const CodecInfo& o) {
        if (width == 0) width = o.width, height = o.height;
        if (sampleRate == 0) sampleRate = o.sampleRate;
        if (channels == 0) channels = o.channels;
        if (format < 0) format = o.format;
        if (extradata.empty()) extradata = o.extradata;
    }
    std::string Describe() const;
};

struct PacketInfo {
    uint32_t flags = 0;
    int64_t ptsOffset = 0;  // pts - dts, time base units
    int64_t duration = 0;
    int64_t sourceDts = 0;
};

// The Section1 entries of a packet record: the packet entry, and the codec entry when `codec`.
Section1Entry PacketEntry(const PacketInfo& packet, bool key);
Section1Entry CodecEntry(const CodecInfo& codec);

// Reads a record written that way. False when its first entry is not a media packet.
struct StoredPacket {
    int64_t time = 0;
    bool key = false;
    PacketInfo packet;
    std::span<const uint8_t> data;
    bool hasCodec = false;
    CodecInfo codec;
};
bool ReadStoredPacket(const Client::RecordReader& record, StoredPacket& out);

}  // namespace Drovik::Corvane::Tool
