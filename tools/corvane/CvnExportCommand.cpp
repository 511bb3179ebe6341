// corvane export DIR --stream NAME --from T --to T OUT.{mp4,mkv,ts}
#if defined(CORVANE_VIDEO)
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
}

#include "CvnMediaRecord.h"
#include "CvnToolArgs.h"
#include "CvnToolStore.h"
#include "CvnToolStreams.h"
#include "CvnVideoCommands.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

// Copies one stream's recorded packets out of a store into a media container without re-encoding
// them. RunExport checks the arguments, finds the stream, runs a read query over the wanted range
// and walks it record by record, handing each one to Muxer as a packet. Muxer is opened late, by
// the first packet, because the codec parameters come from the recording itself; that packet's
// time also becomes the zero point of the output's timestamps. The order is Open, then Write per
// packet, then Finish, which is reached only when the loop ended without an error. Exit codes are
// 2 for bad arguments, 1 for a later failure and 0 for success.
constexpr const char* kUsage =
    "usage: corvane export DIR --stream NAME --from T --to T OUT [--read-only] [--raw]\n"
    "  Writes the stream's records from the key frame at or before --from up to --to into OUT, a\n"
    "  .mp4, .mkv or .ts file (by its extension), without re-encoding: the packets are the bytes that\n"
    "  were recorded, their timestamps follow the stored times.\n";

// The text is built in a local buffer of the size libav asks for and returned as a copy.
// av_strerror writes a generic message for a code it does not know, so there is text either way.
std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// Takes the text from the last dot on and matches it exactly: clip.v2.mp4 gives mp4, while
// clip.MP4 or a name without a dot gives null, which RunExport rejects before it opens the store.
const char* MuxerOf(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const std::string ext = dot == std::string::npos ? "" : path.substr(dot);
    if (ext == ".mp4") return "mp4";
    if (ext == ".mkv") return "matroska";
    if (ext == ".ts") return "mpegts";
    return nullptr;
}

// The output file: opened at the first packet, from the codec parameters it carries.
class Muxer {
public:
    // A failed allocation cannot be reported from here, so a null packet_ is left for Open to
    // find.
    Muxer() : packet_(av_packet_alloc()) {}
    // avformat_free_context does not close the I/O handle, so that has to happen first. After a
    // good Finish pb is already null, because avio_closep clears it, and the file is not closed
    // twice. The stream and its extradata are freed with the context.
    ~Muxer() {
        av_packet_free(&packet_);
        if (out_ != nullptr) {
            if (out_->pb != nullptr) avio_closep(&out_->pb);
            avformat_free_context(out_);
        }
    }
    // The codec parameters and the file must be in place before avformat_write_header, which uses
    // both. A failure returns at once and leaves what was allocated to the destructor; stream_ is
    // then still null, so Write must not be called.
    bool Open(const std::string& path, const char* muxer, const CodecInfo& c, std::string& error) {
        int rc = avformat_alloc_output_context2(&out_, nullptr, muxer, path.c_str());
        if (rc < 0 || out_ == nullptr) {
            error = path + ": " + AvError(rc);
            return false;
        }
        AVStream* st = avformat_new_stream(out_, nullptr);
        if (st == nullptr || packet_ == nullptr) {
            error = "out of memory";
            return false;
        }
        AVCodecParameters* p = st->codecpar;
        p->codec_type = static_cast<AVMediaType>(c.mediaType);
        p->codec_id = static_cast<AVCodecID>(c.codecId);
        p->width = c.width;
        p->height = c.height;
        p->sample_rate = c.sampleRate;
        if (c.channels > 0) av_channel_layout_default(&p->ch_layout, c.channels);
        p->format = c.format;
        p->profile = c.profile;
        p->codec_tag = 0;  // the container picks its own tag for the codec
        if (!c.extradata.empty()) {
            // libav may read a little past the end of extradata, hence the zeroed padding, which
            // extradata_size does not count. The memory has to come from libav's allocator because
            // the codec parameters release it with av_free.
            p->extradata = static_cast<uint8_t*>(av_mallocz(c.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (p->extradata == nullptr) {
                error = "out of memory";
                return false;
            }
            std::memcpy(p->extradata, c.extradata.data(), c.extradata.size());
            p->extradata_size = static_cast<int>(c.extradata.size());
        }
        // Each half falls back on its own: 0/90000 becomes 1/90000, and 1/0 becomes 1/1000.
        source_ = AVRational{c.timeBaseNum > 0 ? c.timeBaseNum : 1, c.timeBaseDen > 0 ? c.timeBaseDen : 1000};
        // This is only a request: avformat_write_header may replace it with a time base that suits
        // the container. That is why source_ is kept separately and Write rescales.
        st->time_base = source_;
        if ((rc = avio_open(&out_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
            error = path + ": " + AvError(rc);
            return false;
        }
        if ((rc = avformat_write_header(out_, nullptr)) < 0) {
            error = path + ": " + AvError(rc);
            return false;
        }
        stream_ = st;
        return true;
    }
    // Writes one packet. Its bytes are handed to the muxer where they lie (the record's buffer,
    // valid until the next GetRecord): one stream needs no interleaving, so nothing keeps them.
    bool Write(const StoredPacket& p, int64_t origin, std::string& error) {
        AVPacket* pkt = packet_;
        // Clears the fields of the previous packet. buf stays null, so unreferencing the packet
        // does not free the record's bytes that data points to.
        av_packet_unref(pkt);
        pkt->data = const_cast<uint8_t*>(p.data.data());
        pkt->size = static_cast<int>(p.data.size());
        // Stored times are milliseconds; they are converted to source_, the unit that ptsOffset
        // and duration are used in. With source_ 1/90000, a record 40 ms after origin gets dts
        // 3600, and a ptsOffset of 3600 makes pts 7200. If the output stream counts in 1/1000, the
        // rescale below turns these into 40 and 80.
        pkt->dts = av_rescale_q(p.time - origin, AVRational{1, 1000}, source_);
        pkt->pts = pkt->dts + p.packet.ptsOffset;
        pkt->duration = p.packet.duration;
        pkt->flags = p.key ? AV_PKT_FLAG_KEY : 0;
        pkt->stream_index = 0;
        av_packet_rescale_ts(pkt, source_, stream_->time_base);
        const int rc = av_write_frame(out_, pkt);
        av_packet_unref(pkt);
        if (rc < 0) {
            error = AvError(rc);
            return false;
        }
        return true;
    }
    // Needs a successful Open before it, since a trailer may only follow a written header. The
    // result of closing is checked as well, because buffered bytes can still fail to reach the
    // disk at that point.
    bool Finish(std::string& error) {
        const int rc = av_write_trailer(out_);
        if (rc < 0) {
            error = AvError(rc);
            return false;
        }
        if (avio_closep(&out_->pb) < 0) {
            error = "the file could not be closed";
            return false;
        }
        return true;
    }

private:
    AVPacket* packet_ = nullptr;
    AVFormatContext* out_ = nullptr;
    // Owned by out_, and set only once the header has been written.
    AVStream* stream_ = nullptr;
    AVRational source_{1, 1000};
};

}  // namespace

int RunExport(int argc, char** argv) {
    Args args;
    std::string error;
    if (!args.Parse(argc, argv,
                    {{"--stream", true}, {"--from", true}, {"--to", true}, {"--read-only", false}, {"--raw", false}},
                    error)) {
        PrintError("export", error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args.Help()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.Positional().size() != 2 || !args.Has("--stream") || !args.Has("--from") || !args.Has("--to")) {
        PrintError("export", "needs DIR, --stream, --from, --to and OUT");
        std::fputs(kUsage, stderr);
        return 2;
    }
    const bool raw = args.Has("--raw");
    const std::string outPath = args.Positional()[1];
    const char* muxer = MuxerOf(outPath);
    if (muxer == nullptr) {
        PrintError("export", outPath + ": the file name must end in .mp4, .mkv or .ts");
        return 2;
    }
    int64_t from = 0, to = 0;
    if (!ParseTime(args.Value("--from"), raw, from) || !ParseTime(args.Value("--to"), raw, to)) {
        PrintError("export", "--from and --to take times" + std::string(raw ? " (milliseconds)" : " (ISO 8601)"));
        return 2;
    }
    if (to < from) {
        PrintError("export", "--to lies before --from");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    Store store;
    if (!store.Open(FromUtf8(args.Positional()[0]), args.Has("--read-only") ? StoreAccess::kReadOnly : StoreAccess::kRead,
                    error)) {
        PrintError("export", error);
        return 1;
    }
    const std::string name = args.Value("--stream");
    StreamId id;
    Store::StreamSpan span;
    if (!FindStream(store, name, id, span, error)) {
        PrintError("export", error);
        return 1;
    }
    // Built ahead because two places use it: the check just below, when the range misses the
    // stream altogether, and the one after the loop, when the range falls into a gap between
    // records.
    const std::string nothing = "no records of " + name + " from " + FormatTime(from, raw) + " to " +
                                FormatTime(to, raw) + " (the stream has records from " + FormatTime(span.first, raw) +
                                " to " + FormatTime(span.last, raw) + "); nothing was written";
    if (to < span.first || from > span.last) {
        PrintError("export", nothing);
        return 1;
    }
    ReadCondition c;
    c.Streams.insert(id);
    c.BeginTime = from;
    // One past --to, so that a record stamped exactly --to is still asked for. The loop itself
    // stops at the first later record.
    c.EndTime = to + 1;
    c.Options = 1;
    StoreReader reader(store);
    int code = kResultOk;
    ReadQueryResult* result = reader.Run(c, code);
    if (result == nullptr) {
        PrintError("export", ToUtf8(store.Dir()) + ": the read query did not run: " + CodeText(code));
        return 1;
    }
    Muxer out;
    bool opened = false;
    int status = 0;
    // packets counts what was written, inRange only what lies at or after --from. With a key frame
    // at 1000 and --from 1500, the records from 1000 to 1499 are written so that decoding can
    // start, but they do not count as a find.
    uint64_t packets = 0, keys = 0, inRange = 0;
    int64_t origin = 0, firstTime = 0, lastTime = 0;
    SerialBuffer buffer;
    Client::RecordReader r;
    for (;;) {
        // Having no current record is not an error here: the code goes on to Next, whose answer
        // decides whether playback continues.
        const int got = result->GetRecord(buffer);
        if (got == kResultOk) {
            if (r.Open(buffer) != kResultOk) {
                PrintError("export", "a record of " + name + " does not fit its buffer: " + CodeText(kResultBadHeader));
                status = 1;
                break;
            }
            if (r.Time() > to) break;
            StoredPacket p;
            if (!ReadStoredPacket(r, p)) {
                PrintError("export", name + ": the record at " + FormatTime(r.Time(), raw) +
                                         " is not a media packet stored by corvane record");
                status = 1;
                break;
            }
            if (!opened) {
                // The first record played is the key frame at or before --from, with the codec.
                if (!p.key || !p.hasCodec) {
                    PrintError("export", name + ": the first record at " + FormatTime(p.time, raw) +
                                             " is not a key frame with codec parameters");
                    status = 1;
                    break;
                }
                // Nothing has touched outPath before this call, so a query that fails or begins
                // with an unusable record leaves an existing file of that name as it was.
                if (!out.Open(outPath, muxer, p.codec, error)) {
                    PrintError("export", error);
                    status = 1;
                    break;
                }
                opened = true;
                // The zero point is the key frame, not --from, so the first packet gets dts 0 even
                // when it lies before the requested start.
                origin = p.time;
                firstTime = p.time;
            }
            if (!out.Write(p, origin, error)) {
                PrintError("export", outPath + ": the packet at " + FormatTime(p.time, raw) + ": " + error);
                status = 1;
                break;
            }
            ++packets;
            if (p.key) ++keys;
            if (p.time >= from) ++inRange;
            lastTime = p.time;
        } else if (got != kResultNoCurrentRecord && got != kResultEndOfData) {
            PrintError("export", "GetRecord: " + CodeText(got));
            status = 1;
            break;
        }
        const int next = result->Next();
        if (next == kResultEndOfData) break;
        if (next != kResultOk) {
            PrintError("export", "playback stopped: " + CodeText(next));
            status = 1;
            break;
        }
    }
    if (status == 0 && inRange == 0) {
        PrintError("export", nothing);
        status = 1;
    }
    // The trailer completes the file (an MP4 gets its index here), so it is written only after a
    // run without errors.
    if (opened && status == 0 && !out.Finish(error)) {
        PrintError("export", outPath + ": " + error);
        status = 1;
    }
    if (status != 0) {
        if (opened) {
            std::error_code ec;
            std::filesystem::remove(outPath, ec);
        }
        return status;
    }
    std::printf("exported %" PRIu64 " packets (%" PRIu64 " key frames) of %s, %s .. %s, to %s\n", packets, keys,
                name.c_str(), FormatTime(firstTime, raw).c_str(), FormatTime(lastTime, raw).c_str(), outPath.c_str());
    return 0;
}

}  // namespace Drovik::Corvane::Tool
#endif
