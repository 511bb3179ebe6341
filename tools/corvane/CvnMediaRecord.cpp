/*
 * Converts media packets and codec parameters to the fixed byte layout of Section1 entries, and
 * back. Both directions go through the same little-endian helpers, so an offset changed on the
 * writing side has to change on the reading side too. PacketEntry and CodecEntry fill only the
 * entry itself; the caller attaches the payload when it adds the entry to a record.
 * ReadStoredPacket takes the packet from the first entry and then searches the others for codec
 * parameters.
 */
#include "CvnMediaRecord.h"

#include <cstring>

namespace Drovik::Corvane::Tool {

namespace {

// Shifting an unsigned copy gives the same byte order on any host: 0x01020304 is stored as 04 03
// 02 01, and -1 as four FF bytes.
void Put32(uint8_t* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
void Put64(uint8_t* p, int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
int32_t Get32(const uint8_t* p) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(u);
}
int64_t Get64(const uint8_t* p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<int64_t>(u);
}

}  // namespace

std::string CodecInfo::Describe() const {
    std::string s = "codec " + std::to_string(codecId);
    if (width > 0) s += ", " + std::to_string(width) + "x" + std::to_string(height);
    if (sampleRate > 0) s += ", " + std::to_string(sampleRate) + " Hz x " + std::to_string(channels);
    s += ", " + std::to_string(extradata.size()) + " bytes of extradata";
    return s;
}

Section1Entry PacketEntry(const PacketInfo& packet, bool key) {
    Section1Entry e = Client::FrameEntry(key ? kFrameKindKey : 1);
    e.byte0 = kEntryPacket;
    e.value4 = packet.flags;
    Put64(e.bytes8 + 0, packet.ptsOffset);
    Put64(e.bytes8 + 8, packet.duration);
    Put64(e.bytes8 + 16, packet.sourceDts);
    return e;
}

Section1Entry CodecEntry(const CodecInfo& c) {
    Section1Entry e = Client::FrameEntry(0);
    e.byte0 = kEntryCodec;
    e.value4 = 1;
    // The order here is the stored layout: field i goes to bytes8 + 4 * i, and ReadStoredPacket
    // unpacks f[0] to f[10] in the same order.
    const int32_t fields[] = {c.mediaType, c.codecId,  c.timeBaseNum, c.timeBaseDen, c.width,  c.height,
                              c.sampleRate, c.channels, c.format,      c.codecTag,    c.profile};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) Put32(e.bytes8 + 4 * i, fields[i]);
    return e;
}

bool ReadStoredPacket(const Client::RecordReader& record, StoredPacket& out) {
    const auto entries = record.Section1();
    if (entries.empty() || entries[0].byte0 != kEntryPacket) return false;
    const Section1Entry& p = entries[0];
    // Clears what a reused StoredPacket held, so hasCodec cannot survive from an earlier record.
    out = StoredPacket{};
    out.time = record.Time();
    out.key = FrameKindOf(p) == kFrameKindKey;
    out.packet.flags = p.value4;
    out.packet.ptsOffset = Get64(p.bytes8 + 0);
    out.packet.duration = Get64(p.bytes8 + 8);
    out.packet.sourceDts = Get64(p.bytes8 + 16);
    // The packet bytes remain a view, while the extradata below is copied.
    out.data = Client::PayloadOf(p);
    for (size_t i = 1; i < entries.size(); ++i) {
        const Section1Entry& c = entries[i];
        if (c.byte0 != kEntryCodec || c.value4 != 1) continue;
        int32_t f[11];
        for (int k = 0; k < 11; ++k) f[k] = Get32(c.bytes8 + 4 * k);
        out.codec.mediaType = f[0];
        out.codec.codecId = f[1];
        out.codec.timeBaseNum = f[2];
        out.codec.timeBaseDen = f[3];
        out.codec.width = f[4];
        out.codec.height = f[5];
        out.codec.sampleRate = f[6];
        out.codec.channels = f[7];
        out.codec.format = f[8];
        out.codec.codecTag = f[9];
        out.codec.profile = f[10];
        const auto extra = Client::PayloadOf(c);
        out.codec.extradata.assign(extra.begin(), extra.end());
        out.hasCodec = true;
        break;
    }
    return true;
}

}  // namespace Drovik::Corvane::Tool
