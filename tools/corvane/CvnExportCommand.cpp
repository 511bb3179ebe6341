// corvane export DIR --stream NAME --from T --to T OUT.{mp4,mkv,ts}
#if defined(CORVANE_VIDEO)
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
}

#include "CvnMediaRecord.h"
#include "CvnToolArgs.h"
#include "CvnToolPlayback.h"
#include "CvnToolStore.h"
#include "CvnToolStreams.h"
#include "CvnVideoCommands.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

constexpr const char* kUsage =
    "usage: corvane export DIR --stream NAME --from T --to T OUT [--video-only] [--read-only] [--raw]\n"
    "  Writes the stream's records from the key frame at or before --from up to --to into OUT, a\n"
    "  .mp4, .mkv or .ts file (by its extension), without re-encoding: the packets are the bytes that\n"
    "  were recorded, their timestamps follow the stored times. The camera's audio (NAME.audio, as\n"
    "  corvane record names it) goes into the same file. A codec the container cannot carry is\n"
    "  refused with the name of one that can. Damage met on the way is left out and named (exit 1).\n"
    "  --video-only    only NAME, not NAME.audio\n";

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

const char* MuxerOf(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const std::string ext = dot == std::string::npos ? "" : path.substr(dot);
    if (ext == ".mp4") return "mp4";
    if (ext == ".mkv") return "matroska";
    if (ext == ".ts") return "mpegts";
    return nullptr;
}

const char* const kExtensions[][2] = {{".mkv", "matroska"}, {".mp4", "mp4"}, {".ts", "mpegts"}};

// Codecs an MPEG transport stream carries (its muxer cannot be asked).
bool TransportStreamCarries(AVCodecID codec) {
    switch (codec) {
        case AV_CODEC_ID_H264: case AV_CODEC_ID_HEVC: case AV_CODEC_ID_MPEG1VIDEO: case AV_CODEC_ID_MPEG2VIDEO:
        case AV_CODEC_ID_MPEG4: case AV_CODEC_ID_VC1: case AV_CODEC_ID_DIRAC: case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_AAC_LATM: case AV_CODEC_ID_MP2: case AV_CODEC_ID_MP3: case AV_CODEC_ID_AC3:
        case AV_CODEC_ID_EAC3: case AV_CODEC_ID_DTS: case AV_CODEC_ID_TRUEHD: case AV_CODEC_ID_OPUS:
        case AV_CODEC_ID_S302M:
            return true;
        default:
            return false;
    }
}

bool Carries(const char* muxer, int32_t codecId) {
    const AVCodecID codec = static_cast<AVCodecID>(codecId);
    if (std::strcmp(muxer, "mpegts") == 0) return TransportStreamCarries(codec);
    const AVOutputFormat* format = av_guess_format(muxer, nullptr, nullptr);
    return format != nullptr && avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) == 1;
}

std::string CodecName(int32_t codecId) {
    const char* name = avcodec_get_name(static_cast<AVCodecID>(codecId));
    return name != nullptr ? name : "codec " + std::to_string(codecId);
}

// One stream of the export: its name, what its first record told of the codec, the output stream.
struct Track {
    std::string name;
    StreamId id;
    int64_t first = 0;  // the stream's first record
    CodecInfo codec;
    AVStream* out = nullptr;
    AVRational source{1, 1000};
    uint64_t packets = 0, keys = 0;
    int64_t firstTime = 0, lastTime = 0;
};

// The output file with one stream per track; packets are interleaved by the muxer.
class Muxer {
public:
    Muxer() : packet_(av_packet_alloc()) {}
    ~Muxer() {
        av_packet_free(&packet_);
        if (out_ != nullptr) {
            if (out_->pb != nullptr) avio_closep(&out_->pb);
            avformat_free_context(out_);
        }
    }
    bool Open(const std::string& path, const char* muxer, std::vector<Track>& tracks, std::string& error) {
        int rc = avformat_alloc_output_context2(&out_, nullptr, muxer, path.c_str());
        if (rc < 0 || out_ == nullptr || packet_ == nullptr) {
            error = path + ": " + (rc < 0 ? AvError(rc) : std::string("out of memory"));
            return false;
        }
        for (Track& t : tracks) {
            const CodecInfo& c = t.codec;
            AVStream* st = avformat_new_stream(out_, nullptr);
            if (st == nullptr) {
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
                p->extradata = static_cast<uint8_t*>(av_mallocz(c.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
                if (p->extradata == nullptr) {
                    error = "out of memory";
                    return false;
                }
                std::memcpy(p->extradata, c.extradata.data(), c.extradata.size());
                p->extradata_size = static_cast<int>(c.extradata.size());
            }
            t.source = AVRational{c.timeBaseNum > 0 ? c.timeBaseNum : 1, c.timeBaseDen > 0 ? c.timeBaseDen : 1000};
            st->time_base = t.source;
            t.out = st;
        }
        if ((rc = avio_open(&out_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0 ||
            (rc = avformat_write_header(out_, nullptr)) < 0) {
            error = path + ": " + AvError(rc);
            return false;
        }
        return true;
    }
    // Writes one packet of `track`; its bytes are copied (the muxer may keep them to interleave).
    bool Write(const Track& track, const StoredPacket& p, int64_t origin, std::string& error) {
        AVPacket* pkt = packet_;
        av_packet_unref(pkt);
        if (av_new_packet(pkt, static_cast<int>(p.data.size())) < 0) {
            error = "out of memory";
            return false;
        }
        if (!p.data.empty()) std::memcpy(pkt->data, p.data.data(), p.data.size());
        pkt->dts = av_rescale_q(p.time - origin, AVRational{1, 1000}, track.source);
        pkt->pts = pkt->dts + p.packet.ptsOffset;
        pkt->duration = p.packet.duration;
        pkt->flags = p.key ? AV_PKT_FLAG_KEY : 0;
        pkt->stream_index = track.out->index;
        av_packet_rescale_ts(pkt, track.source, track.out->time_base);
        const int rc = av_interleaved_write_frame(out_, pkt);
        if (rc < 0) {
            error = AvError(rc);
            return false;
        }
        return true;
    }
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
};

// The codec parameters of `id` in force at `at`: the nearest record at or before it that carries
// them (video: the key frame playback starts at; audio: stored at most a second apart). Looks at
// most 600 records back.
bool CodecAt(Store& store, const StreamId& id, int64_t at, int64_t first, CodecInfo& codec) {
    ReadCondition c;
    c.Streams.insert(id);
    c.BeginTime = at + 1;  // backward, the first record delivered lies before BeginTime
    c.EndTime = std::max<int64_t>(first - 1, 1);
    c.Forward = 0;
    c.Options = 1;
    bool found = false;
    int looked = 0;
    (void)Play(store, c, [&](const Client::RecordReader& r) {
        StoredPacket p;
        if (ReadStoredPacket(r, p) && p.hasCodec) {
            codec = p.codec;
            found = true;
            return false;
        }
        return ++looked < 600;
    });
    if (!found) {
        // Nothing before: the first record after that carries them.
        c.Forward = 1;
        c.BeginTime = at;
        c.EndTime = INT64_MAX;
        looked = 0;
        (void)Play(store, c, [&](const Client::RecordReader& r) {
            StoredPacket p;
            if (ReadStoredPacket(r, p) && p.hasCodec) {
                codec = p.codec;
                found = true;
                return false;
            }
            return ++looked < 600;
        });
    }
    return found;
}

// What the command line asks for.
struct ExportRequest {
    std::wstring dir;
    std::string name;
    std::string outPath;
    const char* muxer = nullptr;
    int64_t from = 0, to = 0;
    bool raw = false, videoOnly = false, readOnly = false;
};

// Reads the command line. -1 to go on, else the exit status.
int ParseExport(int argc, char** argv, ExportRequest& request) {
    Args args;
    std::string error;
    if (!args.Parse(argc, argv,
                    {{"--stream", true}, {"--from", true}, {"--to", true}, {"--video-only", false},
                     {"--read-only", false}, {"--raw", false}},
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
    request.raw = args.Has("--raw");
    request.videoOnly = args.Has("--video-only");
    request.readOnly = args.Has("--read-only");
    request.dir = FromUtf8(args.Positional()[0]);
    request.name = args.Value("--stream");
    request.outPath = args.Positional()[1];
    request.muxer = MuxerOf(request.outPath);
    if (request.muxer == nullptr) {
        PrintError("export", request.outPath + ": the file name must end in .mp4, .mkv or .ts");
        return 2;
    }
    if (!ParseTime(args.Value("--from"), request.raw, request.from) || !ParseTime(args.Value("--to"), request.raw, request.to)) {
        PrintError("export", "--from and --to take times" + std::string(request.raw ? " (milliseconds)" : " (ISO 8601)"));
        return 2;
    }
    if (request.to < request.from) {
        PrintError("export", "--to lies before --from");
        return 2;
    }
    return -1;
}

// What an export takes from the store: the stream and, unless --video-only, its audio, with the
// codec parameters of each, and the window clipped to what they hold.
struct ExportPlan {
    std::vector<Track> tracks;
    int64_t from = 0, to = 0;
    std::string nothing;  // the message for a window that holds nothing of the stream
};

bool PlanExport(Store& store, const ExportRequest& request, ExportPlan& plan, std::string& error) {
    StreamId id;
    Store::StreamSpan span;
    if (!FindStream(store, request.name, id, span, error)) return false;
    plan.from = request.from;
    plan.to = request.to;
    plan.nothing = NothingRecorded(request.name, request.from, request.to, span.first, span.last, request.raw) +
                   "; nothing was written";
    if (!ClipWindow(plan.from, plan.to, span.first, span.last)) {
        error = plan.nothing;
        return false;
    }
    plan.tracks.push_back({request.name, id, span.first, {}});
    if (!request.videoOnly) {
        std::string ignored;
        const auto streams = store.Streams(ignored);
        const StreamId audio = StreamNames::IdOfName(request.name + ".audio");
        const auto it = streams.find(audio);
        if (it != streams.end() && it->second.last >= plan.from && it->second.first <= request.to) {
            plan.tracks.push_back({request.name + ".audio", audio, it->second.first, {}});
            plan.to = std::max(plan.to, std::min(request.to, it->second.last));  // the audio may end after the video
        }
    }
    for (Track& t : plan.tracks) {
        if (!CodecAt(store, t.id, std::max(plan.from, t.first), t.first, t.codec)) {
            error = t.name + ": no record with codec parameters (not recorded by corvane record?); nothing was written";
            return false;
        }
        if (!Carries(request.muxer, t.codec.codecId)) {
            std::string instead;
            for (const auto& [ext, other] : kExtensions)
                if (instead.empty() && std::strcmp(other, request.muxer) != 0 && Carries(other, t.codec.codecId)) instead = ext;
            error = request.outPath + ": a " + request.outPath.substr(request.outPath.find_last_of('.')) +
                    " file cannot carry " + CodecName(t.codec.codecId) + " (" + t.name + ")" +
                    (instead.empty() ? std::string("") : "; a " + instead + " file can") + "; nothing was written";
            return false;
        }
    }
    return true;
}

// Writes the plan's window into the file: from the video's key frame at or before the window's
// start; audio from that key frame on. Returns the playback's end; `status` 1 when the file could
// not be written (it is removed then).
PlaybackEnd WriteExport(Store& store, const ExportRequest& request, ExportPlan& plan, int& status) {
    ReadCondition c;
    for (const Track& t : plan.tracks) c.Streams.insert(t.id);
    c.BeginTime = plan.from;
    c.EndTime = plan.to + 1;
    c.Options = 1;
    Muxer out;
    bool opened = false;
    uint64_t inRange = 0;
    int64_t origin = 0;
    std::string error;
    std::vector<Track>& tracks = plan.tracks;
    const bool raw = request.raw;
    PlaybackEnd end = Play(store, c, [&](const Client::RecordReader& r) {
        if (r.Time() > plan.to) return tracks.size() > 1;  // the other stream may still have records
        Track* track = nullptr;
        for (Track& t : tracks)
            if (t.id == r.Stream()) track = &t;
        if (track == nullptr) return true;
        StoredPacket p;
        if (!ReadStoredPacket(r, p)) {
            PrintError("export", track->name + ": the record at " + FormatTime(r.Time(), raw) +
                                     " is not a media packet stored by corvane record");
            status = 1;
            return false;
        }
        if (!opened) {
            if (track != &tracks[0] || !p.key) return true;  // everything starts at the video's key frame
            if (!out.Open(request.outPath, request.muxer, tracks, error)) {
                PrintError("export", error);
                status = 1;
                return false;
            }
            opened = true;
            origin = p.time;
        }
        if (p.time < origin) return true;
        if (!out.Write(*track, p, origin, error)) {
            PrintError("export", request.outPath + ": the packet of " + track->name + " at " + FormatTime(p.time, raw) +
                                     ": " + error);
            status = 1;
            return false;
        }
        if (track->packets++ == 0) track->firstTime = p.time;
        if (p.key) ++track->keys;
        track->lastTime = p.time;
        if (p.time >= plan.from) ++inRange;
        return true;
    });
    if (end.code != kResultOk) {
        PrintError("export", request.name + ": playback stopped: " + end.what + ": " + CodeText(end.code));
        status = 1;
    }
    if (status == 0 && inRange == 0) {
        PrintError("export", plan.nothing);
        status = 1;
    }
    if (opened && status == 0 && !out.Finish(error)) {
        PrintError("export", request.outPath + ": " + error);
        status = 1;
    }
    if (status != 0 && opened) {
        std::error_code ec;
        std::filesystem::remove(request.outPath, ec);
    }
    return end;
}

}  // namespace

int RunExport(int argc, char** argv) {
    ExportRequest request;
    if (const int parsed = ParseExport(argc, argv, request); parsed >= 0) return parsed;
    av_log_set_level(AV_LOG_ERROR);

    Store store;
    std::string error;
    ExportPlan plan;
    if (!store.Open(request.dir, request.readOnly ? StoreAccess::kReadOnly : StoreAccess::kRead, error) ||
        !PlanExport(store, request, plan, error)) {
        PrintError("export", error);
        return 1;
    }
    int status = 0;
    const PlaybackEnd end = WriteExport(store, request, plan, status);
    if (status != 0) return status;

    for (const Track& t : plan.tracks)
        std::printf("exported %" PRIu64 " packets (%" PRIu64 " key frames) of %s, %s .. %s, to %s\n", t.packets, t.keys,
                    t.name.c_str(), FormatTime(t.firstTime, request.raw).c_str(), FormatTime(t.lastTime, request.raw).c_str(),
                    request.outPath.c_str());
    // What the file holds is written; the damage that left gaps in it is named.
    for (const PlaybackGap& gap : end.gaps)
        PrintError("export", request.name + ": a gap in " + request.outPath + " " + DescribeGap(gap, request.raw));
    return end.gaps.empty() ? 0 : 1;
}

}  // namespace Drovik::Corvane::Tool
#endif
