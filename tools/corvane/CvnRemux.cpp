/*
 * Copies recorded packets into a Matroska, MP4 or MPEG-TS container with FFmpeg, without decoding
 * them, in builds that define CORVANE_VIDEO. PlanRemux finds the stream, clips the window, adds
 * the audio stream when it overlaps and checks that the container carries each codec. RunRemux
 * then plays the tracks back, calls the caller's open function at the first video key frame and
 * passes the packets to RemuxOutput::Write. RemuxOutput holds the muxer state and writes to a file
 * or a sink; its order is Open, Write, Finish, with Flush between the rounds of a followed
 * recording.
 */
#if defined(CORVANE_VIDEO)
#include "CvnRemux.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
}

#include "CvnToolArgs.h"
#include "CvnToolStreams.h"

namespace Drovik::Corvane::Tool {

namespace {

// Muxer output for a sink gathers in a buffer of this size before WriteToSink gets it; avio_flush
// hands on a partly filled one.
constexpr int kSinkBuffer = 64 * 1024;

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    // The result can be ignored, because av_strerror fills in a generic text for a code it does
    // not know.
    av_strerror(code, text, sizeof text);
    return text;
}

// The order matters: when a container cannot carry a codec, PlanRemux suggests the first other
// entry here that can, so .mkv comes before .mp4 and .mp4 before .ts.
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
    // avformat_query_codec gives 1 for yes, 0 for no and a negative value when it cannot tell.
    // Only 1 counts, so a doubtful codec is refused before anything is written.
    return format != nullptr && avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) == 1;
}

std::string CodecName(int32_t codecId) {
    const char* name = avcodec_get_name(static_cast<AVCodecID>(codecId));
    return name != nullptr ? name : "codec " + std::to_string(codecId);
}

// The reverse of MuxerOfExtension, for messages; a muxer outside the table is shown under its own
// name.
std::string ExtensionOf(const char* muxer) {
    for (const auto& [ext, other] : kExtensions)
        if (std::strcmp(other, muxer) == 0) return ext;
    return muxer;
}

// The codec parameters of `id` in force at `at`: the nearest record at or before it that carries
// them (video: the key frame playback starts at; audio: stored at most a second apart). Looks at
// most 600 records back.
bool CodecAt(Store& store, const StreamId& id, int64_t at, int64_t first, CodecInfo& codec) {
    ReadCondition c;
    c.Streams.insert(id);
    c.BeginTime = at + 1;  // backward, the first record delivered lies before BeginTime
    // The read runs backward, so this is its lower bound: one before the stream's first record,
    // but at least 1.
    c.EndTime = std::max<int64_t>(first - 1, 1);
    c.Forward = 0;
    c.Options = 1;
    bool found = false;
    int looked = 0;
    auto look = [&](const Client::RecordReader& r) {
        StoredPacket p;
        if (ReadStoredPacket(r, p) && p.hasCodec) {
            codec = p.codec;
            found = true;
            return false;
        }
        // Counts records that are unreadable or carry no parameters; the 600th of them ends the
        // read with found still false.
        return ++looked < 600;
    };
    (void)Play(store, c, look);
    if (!found) {
        // Nothing before: the first record after that carries them.
        c.Forward = 1;
        c.BeginTime = at;
        c.EndTime = INT64_MAX;
        // The forward read gets its own 600 records, whatever the backward one used up.
        looked = 0;
        (void)Play(store, c, look);
    }
    return found;
}

}  // namespace

// Compares exactly, with the dot and in lower case: "mp4" and ".MP4" both give nullptr.
const char* MuxerOfExtension(const std::string& extension) {
    for (const auto& [ext, muxer] : kExtensions)
        if (extension == ext) return muxer;
    return nullptr;
}

// The allocation can fail; Open tests packet_ before it is used.
RemuxOutput::RemuxOutput() : packet_(av_packet_alloc()) {}

// Releases whatever Open obtained, also when it stopped halfway.
RemuxOutput::~RemuxOutput() {
    av_packet_free(&packet_);
    if (out_ != nullptr) {
        if (io_ != nullptr) {
            // FFmpeg may have replaced the buffer given to avio_alloc_context, so it is freed
            // through io_ and not through a pointer kept from Open.
            av_freep(&io_->buffer);
            avio_context_free(&io_);
            out_->pb = nullptr;
        } else if (out_->pb != nullptr) {
            // A file is still open here only when Finish did not get as far as closing it, since
            // avio_closep sets the pointer to null.
            avio_closep(&out_->pb);
        }
        avformat_free_context(out_);
    }
}

int RemuxOutput::WriteToSink(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<RemuxOutput*>(opaque);
    // After the first refusal the sink is not called again. sinkClosed_ stays set, so the methods
    // can report that the reader went away instead of the broken-pipe code.
    if (self->sinkClosed_ || !(*self->sink_)(data, static_cast<size_t>(size))) {
        self->sinkClosed_ = true;
        return AVERROR(EPIPE);
    }
    return size;
}

// Creates one output stream per track, connects the file or the sink and writes the header. It
// also fills in each track's out pointer and source time base, which Write depends on. After a
// failure the destructor frees what was allocated.
bool RemuxOutput::Open(const std::string& path, const RemuxSink* sink, const char* muxer, bool fragmented,
                       std::vector<RemuxTrack>& tracks, std::string& error) {
    int rc = avformat_alloc_output_context2(&out_, nullptr, muxer, sink != nullptr ? nullptr : path.c_str());
    if (rc < 0 || out_ == nullptr || packet_ == nullptr) {
        error = path + ": " + (rc < 0 ? AvError(rc) : std::string("out of memory"));
        return false;
    }
    for (RemuxTrack& t : tracks) {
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
            // FFmpeg frees this memory itself, so it has to come from its own allocator, and it
            // requires zeroed padding behind the data because its readers may run past the end.
            p->extradata = static_cast<uint8_t*>(av_mallocz(c.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (p->extradata == nullptr) {
                error = "out of memory";
                return false;
            }
            std::memcpy(p->extradata, c.extradata.data(), c.extradata.size());
            p->extradata_size = static_cast<int>(c.extradata.size());
        }
        // Each half falls back on its own; a track without a recorded time base counts in
        // milliseconds, 1/1000.
        t.sourceNum = c.timeBaseNum > 0 ? c.timeBaseNum : 1;
        t.sourceDen = c.timeBaseDen > 0 ? c.timeBaseDen : 1000;
        // This is only a proposal: avformat_write_header may choose another base, which is why
        // Write rescales to the stream's actual one.
        st->time_base = AVRational{t.sourceNum, t.sourceDen};
        t.out = st;
    }
    if (sink != nullptr) {
        // Only the pointer is kept, so the caller's sink has to live as long as data is written.
        sink_ = sink;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kSinkBuffer));
        io_ = buffer != nullptr ? avio_alloc_context(buffer, kSinkBuffer, 1, this, nullptr, &WriteToSink, nullptr) : nullptr;
        if (io_ == nullptr) {
            // av_free accepts null, so this covers a failed buffer as well as a failed context.
            av_free(buffer);
            error = "out of memory";
            return false;
        }
        out_->pb = io_;
        out_->flags |= AVFMT_FLAG_CUSTOM_IO;
        // The sink has no seek function, and a plain MP4 goes back to fill in sizes, so MP4 to a
        // sink is always fragmented.
        fragmented = fragmented || std::strcmp(muxer, "mp4") == 0;
    } else if ((rc = avio_open(&out_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        error = path + ": " + AvError(rc);
        return false;
    }
    AVDictionary* options = nullptr;
    if (fragmented && std::strcmp(muxer, "mp4") == 0)
        av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    rc = avformat_write_header(out_, &options);
    // Drops the options the muxer did not consume, and has to run whether or not the header was
    // written.
    av_dict_free(&options);
    if (rc < 0) {
        error = path + ": " + (sinkClosed_ ? std::string("the reader went away") : AvError(rc));
        return false;
    }
    return true;
}

bool RemuxOutput::Write(const RemuxTrack& track, const StoredPacket& p, int64_t origin, std::string& error) {
    AVPacket* pkt = packet_;
    av_packet_unref(pkt);
    if (av_new_packet(pkt, static_cast<int>(p.data.size())) < 0) {
        error = "out of memory";
        return false;
    }
    if (!p.data.empty()) std::memcpy(pkt->data, p.data.data(), p.data.size());
    const AVRational source{track.sourceNum, track.sourceDen};
    // Record times are milliseconds, and origin becomes zero. With a source base of 1/90000, a
    // packet 40 ms after origin gets dts 3600; ptsOffset and duration go in unscaled, as they
    // already count in source units.
    pkt->dts = av_rescale_q(p.time - origin, AVRational{1, 1000}, source);
    pkt->pts = pkt->dts + p.packet.ptsOffset;
    pkt->duration = p.packet.duration;
    pkt->flags = p.key ? AV_PKT_FLAG_KEY : 0;
    pkt->stream_index = track.out->index;
    // A value of 40 in a source base of 1/1000 becomes 3600 when the muxer chose 1/90000.
    av_packet_rescale_ts(pkt, source, track.out->time_base);
    // Takes over the packet's data and leaves packet_ blank for the next call. FFmpeg may hold the
    // packet back to order the tracks by dts.
    const int rc = av_interleaved_write_frame(out_, pkt);
    if (rc < 0) {
        error = sinkClosed_ ? "the reader went away" : AvError(rc);
        return false;
    }
    return true;
}

bool RemuxOutput::Finish(std::string& error) {
    // Also writes out the packets still held back for interleaving, so it must come after the last
    // Write.
    const int rc = av_write_trailer(out_);
    if (rc < 0 || sinkClosed_) {
        error = sinkClosed_ ? "the reader went away" : AvError(rc);
        return false;
    }
    if (io_ != nullptr) {
        // The last bytes may reach the sink only now, so its refusal has to be tested once more
        // afterwards.
        avio_flush(io_);
        if (sinkClosed_) {
            error = "the reader went away";
            return false;
        }
        return true;
    }
    // Closing writes out the rest of the buffer, so a full disk can show up only here.
    if (avio_closep(&out_->pb) < 0) {
        error = "the file could not be closed";
        return false;
    }
    return true;
}

bool RemuxOutput::Flush(std::string& error) {
    // Empties the stages in the order data passes through them: the interleaving queue, then the
    // muxer's own buffer where it allows that, then the I/O buffer.
    int rc = av_interleaved_write_frame(out_, nullptr);
    if (rc >= 0 && (out_->oformat->flags & AVFMT_ALLOW_FLUSH) != 0) rc = av_write_frame(out_, nullptr);
    if (rc >= 0 && out_->pb != nullptr) avio_flush(out_->pb);
    if (rc < 0 || sinkClosed_) {
        error = sinkClosed_ ? "the reader went away" : AvError(rc);
        return false;
    }
    return true;
}

bool PlanRemux(Store& store, const RemuxRequest& request, RemuxPlan& plan, std::string& error) {
    StreamId id;
    Store::StreamSpan span;
    if (!FindStream(store, request.name, id, span, error)) {
        plan.refusal = RemuxRefusal::kUnknownStream;
        return false;
    }
    plan.from = request.from;
    plan.to = request.to;
    // Kept in the plan because RunRemux reports the same text when the window meets the recording
    // but no packet falls inside it.
    plan.nothing = NothingRecorded(request.name, request.from, request.to, span.first, span.last, request.raw) +
                   "; nothing was written";
    if (!ClipWindow(plan.from, plan.to, span.first, span.last)) {
        error = plan.nothing;
        plan.refusal = RemuxRefusal::kNothingStored;
        return false;
    }
    // The video has to be the first track: RunRemux waits for a key frame of tracks[0].
    plan.tracks.push_back({request.name, id, span.first, {}});
    if (!request.videoOnly) {
        std::string ignored;
        const auto streams = store.Streams(ignored);
        const StreamId audio = StreamNames::IdOfName(request.name + ".audio");
        const auto it = streams.find(audio);
        // Audio that does not exist or does not overlap the window is left out without an error.
        if (it != streams.end() && it->second.last >= plan.from && it->second.first <= request.to) {
            plan.tracks.push_back({request.name + ".audio", audio, it->second.first, {}});
            // With a requested end of 10000, video ending at 9000 and audio at 9400, plan.to
            // becomes 9400; audio ending at 12000 would give 10000.
            plan.to = std::max(plan.to, std::min(request.to, it->second.last));  // the audio may end after the video
        }
    }
    for (RemuxTrack& t : plan.tracks) {
        // A track that begins after plan.from is looked up from its own first record.
        if (!CodecAt(store, t.id, std::max(plan.from, t.first), t.first, t.codec)) {
            error = t.name + ": no record with codec parameters (not recorded by corvane record?); nothing was written";
            plan.refusal = RemuxRefusal::kNoCodec;
            return false;
        }
        if (!Carries(request.muxer, t.codec.codecId)) {
            std::string instead;
            for (const auto& [ext, other] : kExtensions)
                if (instead.empty() && std::strcmp(other, request.muxer) != 0 && Carries(other, t.codec.codecId)) instead = ext;
            error = request.target + ": a " + ExtensionOf(request.muxer) + " file cannot carry " +
                    CodecName(t.codec.codecId) + " (" + t.name + ")" +
                    (instead.empty() ? std::string("") : "; a " + instead + " file can") + "; nothing was written";
            plan.refusal = RemuxRefusal::kContainer;
            return false;
        }
    }
    return true;
}

// Plays the tracks in one round, or with follow in further rounds until it returns false. open is
// called at most once, so tracks and origin stay the same over the rounds.
RemuxEnd RunRemux(Store& store, const RemuxRequest& request, RemuxPlan& plan, RemuxOutput& out,
                  const std::function<bool(std::vector<RemuxTrack>&, std::string&)>& open, const RemuxFollow& follow) {
    ReadCondition c;
    for (const RemuxTrack& t : plan.tracks) c.Streams.insert(t.id);
    c.Options = 1;
    RemuxEnd result;
    int64_t origin = 0;
    std::vector<RemuxTrack>& tracks = plan.tracks;
    const bool raw = request.raw;
    auto each = [&](const Client::RecordReader& r) {
        if (r.Time() > plan.to) return tracks.size() > 1;  // the other stream may still have records
        RemuxTrack* track = nullptr;
        for (RemuxTrack& t : tracks)
            if (t.id == r.Stream()) track = &t;
        if (track == nullptr) return true;
        // A following round starts at the key frame before what was sent: that much is sent already.
        if (track->packets != 0 && r.Time() <= track->lastTime) return true;
        StoredPacket p;
        if (!ReadStoredPacket(r, p)) {
            result.error = track->name + ": the record at " + FormatTime(r.Time(), raw) +
                           " is not a media packet stored by corvane record";
            result.failed = true;
            return false;
        }
        if (!result.opened) {
            // The output is opened from inside the playback, so nothing is opened when no video
            // key frame turns up.
            if (track != &tracks[0] || !p.key) return true;  // everything starts at the video's key frame
            if (!open(tracks, result.error)) {
                result.failed = true;
                return false;
            }
            result.opened = true;
            // Playback starts at the key frame at or before plan.from, so the output can begin
            // earlier than asked: with from 5000 and a key frame at 4200, the packet at 5000 lands
            // at 800 ms.
            origin = p.time;
        }
        // Audio from before the key frame would get a negative time.
        if (p.time < origin) return true;
        std::string error;
        if (!out.Write(*track, p, origin, error)) {
            result.error = request.target + ": the packet of " + track->name + " at " + FormatTime(p.time, raw) + ": " + error;
            result.failed = true;
            return false;
        }
        if (track->packets++ == 0) track->firstTime = p.time;
        if (p.key) ++track->keys;
        track->lastTime = p.time;
        // Packets between the key frame and plan.from are written so that decoding can start, but
        // they do not count as part of the window.
        if (p.time >= plan.from) ++result.inRange;
        return true;
    };
    c.BeginTime = plan.from;
    for (;;) {
        c.EndTime = plan.to + 1;
        result.end = Play(store, c, each);
        if (result.failed || result.end.code != kResultOk || !follow || !result.opened) break;
        std::string error;
        // What this round wrote is passed on before follow is asked for another one.
        if (!out.Flush(error)) {
            result.error = request.target + ": " + error;
            result.failed = true;
            break;
        }
        if (!follow(plan.to)) break;
        // The next round begins after the earliest track's last packet sent.
        c.BeginTime = plan.to;
        // With plan.to 10020, video sent up to 10000 and audio up to 9960, the next round begins
        // at 9961; the video records read again are skipped by their lastTime.
        for (const RemuxTrack& t : tracks)
            if (t.packets != 0) c.BeginTime = std::min(c.BeginTime, t.lastTime + 1);
    }
    if (result.end.code != kResultOk) {
        result.error = request.name + ": playback stopped: " + result.end.what + ": " + CodeText(result.end.code);
        result.failed = true;
    }
    if (!result.failed && result.inRange == 0) {
        result.error = plan.nothing;
        result.failed = true;
    }
    // The trailer is written only when nothing failed; otherwise the destructor just releases the
    // output.
    if (result.opened && !result.failed) {
        std::string error;
        if (!out.Finish(error)) {
            result.error = request.target + ": " + error;
            result.failed = true;
        }
    }
    return result;
}

}  // namespace Drovik::Corvane::Tool
#endif
