// corvane record DIR SOURCE... [--stream NAME]... [--duration T] [--start T] [--on-demand]
#if defined(CORVANE_VIDEO)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>

#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "CvnMediaRecord.h"
#include "CvnToolArchive.h"
#include "CvnToolArgs.h"
#include "CvnToolPlayback.h"
#include "CvnToolStore.h"
#include "CvnMetrics.h"
#include "CvnRecordFigures.h"
#include "CvnVideoCommands.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

constexpr const char* kUsage =
    "usage: corvane record DIR SOURCE... [--stream NAME]... [--duration T] [--start T] [--on-demand]\n"
    "                      [--no-audio] [--realtime] [--stall SECONDS] [--raw] [--metrics ADDR:PORT]\n"
    "  Records from anything libavformat opens (a file, an rtsp:// rtp:// http:// URL, a device), one\n"
    "  stream per source, several sources at once; one access unit per record, key frames from the\n"
    "  packet flags, the codec parameters stored with every video key frame (audio: at most once a\n"
    "  second, and whenever they change). Ctrl-C (SIGINT, SIGTERM) stops within 2 s, writing what is\n"
    "  queued where it can. The summary counts what was stored (read back); a stream that stored\n"
    "  less than it was given is named with the reason, and the exit status is 1.\n"
    "  --stream NAME   the name of the stream of each source, in order (default: the source's file\n"
    "                  name); further streams of a source are NAME.audio, NAME.audio2, NAME.video2\n"
    "  --duration T    stop after T seconds (suffixes ms, s, m, h): of a file's time, of the wall\n"
    "                  clock for a live source (which ends on time even when it never comes back)\n"
    "  --start T       record time of a file's first packet (default: now); live sources (URLs,\n"
    "                  /dev/...) are timed by the wall clock when their packets arrive\n"
    "  --on-demand     record into an on-demand store (made in DIR when there is none); readers may\n"
    "                  open it beside the recorder with --read-only\n"
    "  --no-audio      skip audio streams\n"
    "  --realtime      read files at the pace of their timestamps, as a camera would send them\n"
    "  --stall SECONDS a live source silent this long is reopened (default 10)\n"
    "  --timing        print where the time went: demuxing, QueryStream, waiting for the writer\n"
    "  --metrics ADDR:PORT  serves /metrics (Prometheus text) while recording, on a loopback address\n"
    "                  (port 0 picks one; \"metrics on http://ADDR:PORT/metrics\" names it)\n"
    "  --archive URL   copies every block to the object store http[s]://HOST:PORT/BUCKET before it\n"
    "                  is reused (with --archive-keys FILE: access key and secret, one per line, a\n"
    "                  file only its owner may read); a block reused before it was archived is named\n"
    "  Live sources that fail or stall are reopened with growing pauses (0.5 s up to 10 s).\n";

// The one stop request for the whole command. It is polled wherever a source thread can wait for
// long: in libavformat's interrupt callback, the pacing sleep, the pause before reopening and the
// read loop.
std::atomic<bool> g_stop{false};

// Does nothing but set the flag, because very little is allowed inside a signal handler. The
// source threads notice it and return, and RunRecord then flushes and closes as after a normal
// end.
extern "C" void OnStopSignal(int) { g_stop.store(true); }

// A packet lent to the writer (HandOverRecord): one more reference to the packet's buffer and, when
// the record carries the codec entry, a copy of the extradata; the writer gives it back through
// ReturnPacket once it has stored the record (or refused or dropped it).
struct LentPacket {
    AVPacket* packet = nullptr;
    std::vector<uint8_t> extradata;
};

void ReturnPacket(void* context) {
    auto* lent = static_cast<LentPacket*>(context);
    av_packet_free(&lent->packet);  // unrefs the buffer
    delete lent;
}

// Builds the packet's record from what `lent` holds and hands it over; the writer owns `lent`
// from here on, whatever the answer.
int HandOverPacket(WriteQuery& writer, Client::RecordBuilder& builder, LentPacket* lent, const Section1Entry& packetEntry,
                   const Section1Entry* codecEntry) {
    builder.ClearSections();
    builder.AddSection1(packetEntry, std::span<const uint8_t>(lent->packet->data, static_cast<size_t>(lent->packet->size)));
    if (codecEntry != nullptr) builder.AddSection1(*codecEntry, std::span<const uint8_t>(lent->extradata));
    return writer.HandOverRecord(&builder.Record(), ReturnPacket, lent);
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

bool IsLive(const std::string& source) {
    const size_t scheme = source.find("://");
    if (scheme != std::string::npos) return source.compare(0, scheme, "file") != 0;
    return source.compare(0, 5, "/dev/") == 0;
}

// "/media/front.door.mp4" gives "front.door", since only the last extension is cut. A leading dot
// is kept, so ".ts" stays ".ts", and a path ending in a slash falls back to "source1" for index 0.
std::string DefaultName(const std::string& source, size_t index) {
    if (IsLive(source)) return "source" + std::to_string(index + 1);
    std::string base = source.substr(source.find_last_of("/\\") == std::string::npos ? 0 : source.find_last_of("/\\") + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base.empty() ? "source" + std::to_string(index + 1) : base;
}

// The time base is taken from the stream, the rest from its codec parameters. Missing extradata
// leaves the vector empty, which SameStream treats as not known yet rather than as a difference.
CodecInfo CodecOf(const AVStream* st) {
    const AVCodecParameters* p = st->codecpar;
    CodecInfo c;
    c.mediaType = p->codec_type;
    c.codecId = p->codec_id;
    c.timeBaseNum = st->time_base.num;
    c.timeBaseDen = st->time_base.den;
    c.width = p->width;
    c.height = p->height;
    c.sampleRate = p->sample_rate;
    c.channels = p->ch_layout.nb_channels;
    c.format = p->format;
    c.codecTag = static_cast<int32_t>(p->codec_tag);
    c.profile = p->profile;
    if (p->extradata != nullptr && p->extradata_size > 0) c.extradata.assign(p->extradata, p->extradata + p->extradata_size);
    return c;
}

// The sequence parameter set a key frame carries in band (H.264 and HEVC in Annex B form, as MPEG-TS
// and RTP sources send them); empty when it carries none. A change of it is a change of the codec
// parameters that the container does not announce.
std::vector<uint8_t> InBandSequenceParameters(AVCodecID codec, const uint8_t* data, size_t size) {
    // For other codecs the result is empty, and Store does not take an empty result for a change.
    if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) return {};
    size_t i = 0;
    // Matches the three-byte form 00 00 01. The four-byte form is found through its last three
    // bytes, and its leading zero is trimmed from the unit before it. The bounds test comes first
    // so that the reads stay inside the packet.
    auto startCode = [&](size_t at) { return at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1; };
    while (i + 3 <= size) {
        if (!startCode(i)) {
            ++i;
            continue;
        }
        const size_t begin = i + 3;
        size_t end = begin;
        while (end + 3 <= size && !startCode(end)) ++end;
        // With fewer than three bytes left no start code can follow, so the last unit runs to the
        // end of the data.
        if (end + 3 > size) end = size;
        size_t last = end;
        while (last > begin && data[last - 1] == 0) --last;  // trailing zeros belong to the next start code
        if (begin < size) {
            const uint8_t header = data[begin];
            // H.264 keeps the unit type in the low five bits of the first byte: 0x67 & 0x1F is 7.
            // HEVC keeps it in the six bits above the lowest one: (0x42 >> 1) & 0x3F is 33.
            const bool sps = codec == AV_CODEC_ID_H264 ? (header & 0x1F) == 7 : ((header >> 1) & 0x3F) == 33;
            // The copy includes the unit's header byte but neither start code nor trailing zeros,
            // so two copies of the same set compare equal whichever start code form surrounds
            // them.
            if (sps) return std::vector<uint8_t>(data + begin, data + last);
        }
        i = end;
    }
    return {};
}

// What every source thread shares.
struct Shared {
    WriteQuery* writer = nullptr;
    uint32_t blockSize = kBlockSize32MiB;
    int64_t start = 0;       // record time of a file's first packet
    double duration = 0;     // seconds; 0 = until the end (or Ctrl-C)
    bool noAudio = false;
    bool realtime = false;   // files are read at the pace of their timestamps
    int64_t stallMs = 10000;
    bool raw = false;
    std::mutex print;
    std::atomic<int> failures{0};
    // Where the time goes, summed over the sources (nanoseconds): reading packets from the
    // sources, and handing records to the writer.
    std::atomic<int64_t> demuxNs{0};
    std::atomic<int64_t> queryStreamNs{0};
    std::atomic<int64_t> queueFullNs{0};  // waiting because the writer's queues were full
    std::atomic<uint64_t> packets{0};
    int64_t wallStart = 0;   // when recording began (wall clock, ms)
    std::atomic<int64_t> queueStuckMs{10000};  // queues full this long: the store takes no records
    // Saves a stream name in the directory's list as soon as the stream starts.
    std::function<void(const std::string&)> remember;
    RecordFigures* figures = nullptr;  // with --metrics

    // The lock keeps lines from different source threads from running into each other.
    void Say(const std::string& line) {
        std::lock_guard<std::mutex> hold(print);
        std::fprintf(stderr, "corvane record: %s\n", line.c_str());
    }
};

// One stored stream of a source.
struct Output {
    int index = -1;  // the input stream
    StreamId id;
    std::string name;
    AVRational timeBase{1, 1000};
    CodecInfo codec;
    bool haveCodec = false;
    std::vector<uint8_t> sequenceParameters;  // in band, from the first key frame that carried them
    bool waitKey = true;  // a record starts at a key frame (and again after a refused one)
    bool stopped = false;
    int64_t lastTime = 0;
    int64_t firstTime = 0;
    uint64_t records = 0, keyFrames = 0, bytes = 0;  // accepted by QueryStream
    bool codecStored = false;   // codec parameters stored at least once
    int64_t codecTime = 0;      // record time they were last stored at
    CodecInfo storedCodec;      // as they were stored then
    std::string stopReason;     // why the stream stopped before its source ended
    // The stream's queue in the writer held its limit of records: the record was not taken, and
    // the stream starts again only at a key frame. The packets until then are lost.
    bool afterFullQueue = false;
    uint64_t lostToFullQueue = 0;
};

class SourceRecorder {
public:
    SourceRecorder(Shared& shared, std::string source, std::string name)
        : shared_(shared), source_(std::move(source)), name_(std::move(name)), live_(IsLive(source_)) {}

    void Run();
    const std::vector<Output>& Outputs() const { return outputs_; }
    const std::string& Name() const { return name_; }

private:
    static int Interrupt(void* self) {
        const auto* r = static_cast<const SourceRecorder*>(self);
        if (g_stop.load() || r->DurationOver()) return 1;
        return r->live_ && NowMs() - r->lastActivity_.load() > r->shared_.stallMs ? 1 : 0;
    }
    bool Open(std::string& error);
    void Close() { avformat_close_input(&in_); }
    // Reads until the source ends, fails or the recording stops. False when it failed.
    bool ReadAll(std::string& error);
    void Store(Output& out, AVPacket* pkt);
    int64_t RecordTime(Output& out, const AVPacket* pkt);
    bool Finished() const;
    // A live source records for --duration of wall time from the start.
    bool DurationOver() const {
        return live_ && shared_.duration > 0 && static_cast<double>(NowMs() - shared_.wallStart) >= shared_.duration * 1000;
    }
    bool CodecDue(const Output& out, int64_t time, bool key) const;
    void Pause(int64_t ms);

    Shared& shared_;
    std::string source_;
    std::string name_;
    bool live_;
    AVFormatContext* in_ = nullptr;
    // Built at the first successful opening and kept over later ones, so that names, counters and
    // last record times carry on after a reconnect.
    std::vector<Output> outputs_;
    std::vector<int> outputOf_;  // input stream -> output, -1 skipped
    std::atomic<int64_t> lastActivity_{0};
    // Time anchors: a file's first timestamp goes to --start; a live source's first packet (after
    // every reopening, and after a jump of its clock) to the wall clock.
    bool anchored_ = false;
    // One anchor pair serves all streams of the source, which keeps audio and video in step. With
    // anchorRecord_ 1000000 and anchorSource_ 5000, a packet at source time 5040 gets record time
    // 1000040.
    int64_t anchorRecord_ = 0;
    int64_t anchorSource_ = 0;  // ms
    int64_t paceStart_ = 0, paceOrigin_ = 0;  // --realtime: wall clock and record time of the first packet
    Client::RecordBuilder builder_;
};

bool SourceRecorder::Open(std::string& error) {
    lastActivity_ = NowMs();
    in_ = avformat_alloc_context();
    if (in_ == nullptr) {
        error = "out of memory";
        return false;
    }
    in_->interrupt_callback.callback = &SourceRecorder::Interrupt;
    in_->interrupt_callback.opaque = this;
    AVDictionary* options = nullptr;
    if (source_.compare(0, 7, "rtsp://") == 0) av_dict_set(&options, "rtsp_transport", "tcp", 0);
    int rc = avformat_open_input(&in_, source_.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        error = source_ + ": " + AvError(rc);
        return false;
    }
    rc = avformat_find_stream_info(in_, nullptr);
    if (rc < 0) {
        error = source_ + ": " + AvError(rc);
        Close();
        return false;
    }
    // The streams are named once, at the first opening; a reopened source must have the same.
    const bool first = outputs_.empty() && outputOf_.empty();
    if (!first && in_->nb_streams != outputOf_.size()) {
        error = source_ + ": came back with " + std::to_string(in_->nb_streams) + " streams instead of " +
                std::to_string(outputOf_.size());
        Close();
        return false;
    }
    if (first) {
        outputOf_.assign(in_->nb_streams, -1);
        int videos = 0, audios = 0;
        for (unsigned i = 0; i < in_->nb_streams; ++i) {
            const AVMediaType type = in_->streams[i]->codecpar->codec_type;
            std::string name;
            if (type == AVMEDIA_TYPE_VIDEO) {
                name = ++videos == 1 ? name_ : name_ + ".video" + std::to_string(videos);
            } else if (type == AVMEDIA_TYPE_AUDIO && !shared_.noAudio) {
                name = ++audios == 1 ? name_ + ".audio" : name_ + ".audio" + std::to_string(audios);
            } else {
                const char* kind = av_get_media_type_string(type);
                shared_.Say(name_ + ": stream #" + std::to_string(i) + " (" + (kind ? kind : "unknown") +
                            ") of " + source_ + " is skipped");
                continue;
            }
            Output out;
            out.index = static_cast<int>(i);
            out.name = name;
            out.id = StreamNames::IdOfName(name);
            if (shared_.remember) shared_.remember(name);
            outputOf_[i] = static_cast<int>(outputs_.size());
            outputs_.push_back(out);
        }
        if (outputs_.empty()) {
            error = source_ + ": has no video or audio stream to record";
            Close();
            return false;
        }
    }
    for (Output& out : outputs_) {
        out.timeBase = in_->streams[out.index]->time_base;
        out.waitKey = true;
    }
    anchored_ = false;
    return true;
}

bool SourceRecorder::Finished() const {
    if (g_stop.load() || DurationOver()) return true;
    for (const Output& out : outputs_)
        if (!out.stopped) return false;
    return true;
}

// Record time of a packet, always later than the stream's last one.
int64_t SourceRecorder::RecordTime(Output& out, const AVPacket* pkt) {
    // How far a packet lies after the one before: its duration, else one frame of the stream's rate.
    int64_t step = pkt->duration > 0 ? av_rescale_q(pkt->duration, out.timeBase, AVRational{1, 1000}) : 0;
    // A stream at 25 frames per second gives 40 ms here; with no known rate the step is 1 ms.
    if (step <= 0) {
        const AVRational rate = in_->streams[out.index]->avg_frame_rate;
        step = rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), AVRational{1, 1000}) : 1;
    }
    // A rate above 1000 per second can still round down to 0, and the step has to move time
    // forward.
    step = std::max<int64_t>(step, 1);
    // Decoding times rise in the order packets are delivered. Presentation times do not when
    // frames are reordered, so they are only the substitute.
    const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    int64_t time = 0;
    if (ts == AV_NOPTS_VALUE) {
        // No timestamp (an RTP source before its first sender report): the clock gives one.
        time = live_ ? NowMs() : out.lastTime + step;
    } else {
        const int64_t ms = av_rescale_q(ts, out.timeBase, AVRational{1, 1000});
        const int64_t now = NowMs();
        // Anchoring: the wall clock for a live source, --start for a file; never before the
        // stream's last record (packets timed by the clock may have come first).
        auto anchor = [&](int64_t at) {
            anchored_ = true;
            // With a last record at 20000 and a step of 40, an anchor asked for at 19990 becomes
            // 20040. Before the first record lastTime is 0 and the requested time is used
            // unchanged.
            anchorRecord_ = out.lastTime != 0 ? std::max(at, out.lastTime + step) : at;
            anchorSource_ = ms;
        };
        if (!anchored_) anchor(live_ ? now : shared_.start);
        time = anchorRecord_ + (ms - anchorSource_);
        // Steps back of up to one second are left to the last check below. Beyond that the file is
        // taken to have restarted: after a record at 60000, a packet computed as 10 is moved to
        // 60040 when the step is 40, and the following ones count from there.
        if (!live_ && out.lastTime != 0 && time < out.lastTime - 1000) {
            // A file whose timestamps start again (files put one after the other) goes on after
            // the stream's last record rather than piling up on it.
            anchor(out.lastTime + step);
            time = anchorRecord_;
        } else if (live_ && (time > now + 5000 || time < now - 5000)) {
            // A live source's clock that jumps (or drifts off by seconds) is anchored anew.
            anchor(now);
            time = anchorRecord_;
        }
    }
    // Two packets can fall on the same millisecond, or one slightly before its predecessor. The
    // later one is moved just behind: 1000 after 1000 becomes 1001.
    if (time <= out.lastTime) time = out.lastTime + 1;
    return time;
}

// Video: with every key frame, so that an export from any key frame is self-contained. Audio,
// where every packet is a key frame: at the first, then at most once a second, and whenever they
// change.
bool SourceRecorder::CodecDue(const Output& out, int64_t time, bool key) const {
    if (!key) return false;
    if (out.codec.mediaType != AVMEDIA_TYPE_AUDIO || !out.codecStored) return true;
    const CodecInfo& a = out.codec;
    const CodecInfo& b = out.storedCodec;
    const bool changed = a.codecId != b.codecId || a.sampleRate != b.sampleRate || a.channels != b.channels ||
                         a.format != b.format || a.profile != b.profile || a.extradata != b.extradata;
    return changed || time - out.codecTime >= 1000;
}

void SourceRecorder::Store(Output& out, AVPacket* pkt) {
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (out.stopped) return;
    if (out.waitKey && !key) {
        if (out.afterFullQueue) {
            ++out.lostToFullQueue;
            if (shared_.figures) shared_.figures->Dropped(out.name, kResultQueueFull);
        }
        return;
    }
    const AVStream* st = in_->streams[out.index];
    if (key || !out.haveCodec) {
        CodecInfo now = CodecOf(st);
        size_t size = 0;
        const uint8_t* extra = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &size);
        if (extra != nullptr && size > 0) now.extradata.assign(extra, extra + size);
        std::vector<uint8_t> sps;
        if (key) sps = InBandSequenceParameters(st->codecpar->codec_id, pkt->data, static_cast<size_t>(pkt->size));
        const bool spsChanged = !sps.empty() && !out.sequenceParameters.empty() && sps != out.sequenceParameters;
        if (out.haveCodec && (!out.codec.SameStream(now) || spsChanged)) {
            shared_.Say(out.name + ": the codec parameters changed at " + FormatTime(out.lastTime, shared_.raw) + " (" +
                        (spsChanged ? std::string("a new sequence parameter set in the stream")
                                    : out.codec.Describe() + " before, " + now.Describe() + " now") +
                        "); the stream stops here, everything before is stored");
            out.stopped = true;
            ++shared_.failures;
            return;
        }
        if (!out.haveCodec) {
            out.codec = now;
            out.haveCodec = true;
        } else {
            out.codec.Complete(now);
        }
        if (out.sequenceParameters.empty()) out.sequenceParameters = sps;
    }
    const int64_t time = RecordTime(out, pkt);
    if (out.firstTime == 0) out.firstTime = time;
    if (!live_ && shared_.duration > 0 && static_cast<double>(time - out.firstTime) >= shared_.duration * 1000) {
        out.stopped = true;
        return;
    }
    if (shared_.realtime && !live_) {
        if (paceStart_ == 0) paceStart_ = NowMs(), paceOrigin_ = time;
        const int64_t due = paceStart_ + (time - paceOrigin_);
        while (!g_stop.load() && NowMs() < due)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(due - NowMs(), 50)));
    }
    PacketInfo info;
    info.flags = static_cast<uint32_t>(pkt->flags);
    info.ptsOffset = pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE ? pkt->pts - pkt->dts : 0;
    info.duration = pkt->duration;
    info.sourceDts = pkt->dts;
    builder_.Stream(out.id).Time(time).Flags(key ? 2 : 1).BlockSize(shared_.blockSize).ClearSections();
    const bool withCodec = CodecDue(out, time, key);
    int rc = kResultQueueFull;
    ++shared_.packets;
    // Back-pressure: a full queue is offered again until the writer takes the record. Queues that
    // stay full mean the store takes nothing (a full disk); a stop request ends the wait at once.
    const int64_t fullSince = NowMs();
    bool full = false;
    while (rc == kResultQueueFull) {
        if (g_stop.load()) return;
        if (NowMs() - fullSince > shared_.queueStuckMs.load()) {
            out.stopReason = "the store took no record for " + std::to_string(shared_.queueStuckMs.load() / 1000) +
                             " s (its queues stayed full: no block could be had for the stream, or the disk is "
                             "full or failing)";
            shared_.Say(out.name + ": " + out.stopReason + "; the stream stops");
            out.stopped = true;
            ++shared_.failures;
            g_stop.store(true);  // nothing else will be taken either
            return;
        }
        const auto queryStart = std::chrono::steady_clock::now();
        // The packet's buffer is handed over (no copy of its bytes); without memory for another
        // reference to it the record is copied instead.
        auto* lent = new (std::nothrow) LentPacket;
        if (lent != nullptr) lent->packet = av_packet_clone(pkt);
        if (lent != nullptr && lent->packet != nullptr) {
            const Section1Entry codecEntry = CodecEntry(out.codec);
            if (withCodec) lent->extradata = out.codec.extradata;
            rc = HandOverPacket(*shared_.writer, builder_, lent, PacketEntry(info, key), withCodec ? &codecEntry : nullptr);
        } else {
            delete lent;
            builder_.ClearSections();
            builder_.AddSection1(PacketEntry(info, key), std::span<const uint8_t>(pkt->data, static_cast<size_t>(pkt->size)));
            if (withCodec) builder_.AddSection1(CodecEntry(out.codec), std::span<const uint8_t>(out.codec.extradata));
            rc = shared_.writer->QueryStream(&builder_.Record());
        }
        full = full || rc == kResultQueueFull;
        shared_.queryStreamNs +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - queryStart).count();
        // The writer's queues are full: it catches up within milliseconds.
        if (rc == kResultQueueFull) {
            const auto waitStart = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            shared_.queueFullNs +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - waitStart).count();
        }
    }
    if (rc == kResultOk) {
        if (withCodec) {
            out.codecStored = true;
            out.codecTime = time;
            out.storedCodec = out.codec;
        }
        out.lastTime = time;
        out.waitKey = false;
        out.afterFullQueue = false;
        ++out.records;
        out.bytes += static_cast<uint64_t>(pkt->size);
        if (key) ++out.keyFrames;
        if (shared_.figures) shared_.figures->Taken(out.name, out.id, time, static_cast<uint64_t>(pkt->size));
        return;
    }
    if (rc == kResultNotStarted) {
        // After a full queue a stream starts again at a key frame: this packet is lost.
        if (full || out.afterFullQueue) {
            out.afterFullQueue = true;
            ++out.lostToFullQueue;
            if (shared_.figures) shared_.figures->Dropped(out.name, kResultQueueFull);
        }
        out.waitKey = true;
        return;
    }
    if (shared_.figures) shared_.figures->Dropped(out.name, rc);
    ++shared_.failures;
    if (rc == kResultInvalidArgument) {
        shared_.Say(out.name + ": the packet at " + FormatTime(time, shared_.raw) + " of " + std::to_string(pkt->size) +
                    " bytes was refused: " + CodeText(rc) + " (a record must stay below a third of the block size, " +
                    std::to_string(shared_.blockSize / 3) + " bytes); recording goes on at the next key frame");
        out.waitKey = true;
        return;
    }
    out.stopReason = "the database refused a record: " + CodeText(rc);
    shared_.Say(out.name + ": QueryStream: " + CodeText(rc) + "; the stream stops");
    out.stopped = true;
}

// Returns true when the source ended, was stopped or has no running stream left, and false with
// error set when reading failed. One packet object is reused for all reads.
bool SourceRecorder::ReadAll(std::string& error) {
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr) {
        error = "out of memory";
        return false;
    }
    bool ok = true;
    while (!Finished()) {
        // Set again right before the read, so that time spent in Store, on pacing or on a full
        // queue, is not taken for silence of the source.
        lastActivity_ = NowMs();
        const auto readStart = std::chrono::steady_clock::now();
        const int rc = av_read_frame(in_, pkt);
        shared_.demuxNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - readStart).count();
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            // A stop request also makes the read fail, through the interrupt callback, and that is
            // not an error of the source.
            if (g_stop.load()) break;
            // A stall ends the read the same way as other failures; the time elapsed since the
            // read began is what tells them apart.
            error = source_ + ": " + (live_ && NowMs() - lastActivity_.load() > shared_.stallMs
                                          ? "no packet for " + std::to_string(shared_.stallMs / 1000) + " s"
                                          : AvError(rc));
            ok = false;
            break;
        }
        lastActivity_ = NowMs();
        // Some containers announce further streams while they are being read. Their numbers lie
        // beyond outputOf_, and they are ignored like the streams skipped at opening.
        if (pkt->stream_index >= 0 && static_cast<size_t>(pkt->stream_index) < outputOf_.size() &&
            outputOf_[static_cast<size_t>(pkt->stream_index)] >= 0) {
            if ((pkt->flags & AV_PKT_FLAG_CORRUPT) != 0)
                shared_.Say(name_ + ": " + source_ + " delivered a damaged packet; it is stored as it came");
            Store(outputs_[static_cast<size_t>(outputOf_[static_cast<size_t>(pkt->stream_index)])], pkt);
        }
        // Frees the packet's data before the next read; by now Store has finished with it.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return ok;
}

void SourceRecorder::Pause(int64_t ms) {
    const int64_t until = NowMs() + ms;
    while (!g_stop.load() && !DurationOver() && NowMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void SourceRecorder::Run() {
    int64_t backoff = 500;
    bool everOpened = false;
    for (;;) {
        if (g_stop.load() || DurationOver()) return;
        std::string error;
        if (!Open(error)) {
            if (g_stop.load() || DurationOver()) return;
            if (!live_ || !everOpened) {
                // A file that does not open, or a live source never reached, is not retried for ever.
                if (!live_ || backoff > 8000) {
                    shared_.Say(name_ + ": " + error);
                    ++shared_.failures;
                    return;
                }
            }
            shared_.Say(name_ + ": " + error + "; reopening in " + std::to_string(backoff / 1000.0).substr(0, 4) + " s");
            Pause(backoff);
            backoff = std::min<int64_t>(backoff * 2, 10000);
            continue;
        }
        everOpened = true;
        backoff = 500;
        const bool ok = ReadAll(error);
        Close();
        if (Finished()) return;
        if (!live_) {
            if (!ok) {
                shared_.Say(name_ + ": " + error + "; what was read before is stored");
                ++shared_.failures;
            }
            return;
        }
        shared_.Say(name_ + ": " + (ok ? source_ + ": the source ended" : error) + "; reopening in 0.5 s");
        Pause(backoff);
    }
}

// What the command line asks for.
struct RecordRequest {
    std::wstring dir;
    std::vector<std::string> sources;
    std::vector<std::string> names;  // --stream, in the order of the sources
    bool onDemand = false;
    bool timing = false;
    std::string metricsHost;  // --metrics; empty without
    int metricsPort = 0;
    ArchiveOptions archive;  // --archive, --archive-keys
};

// Reads the command line into `request` and `shared`. -1 to go on, else the exit status.
int ParseRecord(int argc, char** argv, RecordRequest& request, Shared& shared) {
    Args args;
    std::string error;
    std::vector<OptionDecl> decls = {{"--stream", true, true}, {"--duration", true}, {"--start", true},
                                     {"--on-demand", false}, {"--no-audio", false}, {"--realtime", false},
                                     {"--stall", true}, {"--raw", false}, {"--timing", false}, {"--metrics", true}};
    for (const OptionDecl& d : ArchiveOptionDecls()) decls.push_back(d);
    if (!args.Parse(argc, argv, decls, error)) {
        PrintError("record", error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args.Help()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.Positional().size() < 2) {
        PrintError("record", "needs DIR and at least one SOURCE");
        std::fputs(kUsage, stderr);
        return 2;
    }
    shared.raw = args.Has("--raw");
    shared.noAudio = args.Has("--no-audio");
    shared.realtime = args.Has("--realtime");
    shared.start = NowMs();
    if (args.Has("--start") && !ParseTime(args.Value("--start"), shared.raw, shared.start)) {
        PrintError("record", "--start " + args.Value("--start") + ": not a time");
        return 2;
    }
    if (args.Has("--duration") && (!ParseSeconds(args.Value("--duration"), shared.duration) || shared.duration <= 0)) {
        PrintError("record", "--duration " + args.Value("--duration") + ": not a positive duration");
        return 2;
    }
    double stall = 10;
    if (args.Has("--stall") && (!ParseSeconds(args.Value("--stall"), stall) || stall <= 0)) {
        PrintError("record", "--stall " + args.Value("--stall") + ": not a positive duration");
        return 2;
    }
    shared.stallMs = static_cast<int64_t>(stall * 1000);
    request.dir = FromUtf8(args.Positional()[0]);
    request.sources.assign(args.Positional().begin() + 1, args.Positional().end());
    request.names = args.Values("--stream");
    request.onDemand = args.Has("--on-demand");
    request.timing = args.Has("--timing");
    if (args.Has("--metrics")) {
        const std::string listen = args.Value("--metrics");
        if (!SplitListen(listen, request.metricsHost, request.metricsPort)) {
            PrintError("record", "--metrics " + listen + ": not ADDR:PORT");
            return 2;
        }
        if (!IsLoopbackHost(request.metricsHost)) {
            PrintError("record", "--metrics " + listen + ": only a loopback address (127.0.0.1, ::1); the figures have no token");
            return 2;
        }
    }
    if (!ParseArchiveOptions(args, request.archive, error)) {
        PrintError("record", error);
        return 2;
    }
    if (request.names.size() > request.sources.size()) {
        PrintError("record", "more --stream names than sources");
        return 2;
    }
    return -1;
}

// Ends the process 2 s after a stop request when the store has not taken what is queued by then
// (a full or failing disk): what could be written is written, and the message says the rest was
// not.
class StopWatchdog {
public:
    StopWatchdog()
        : thread_([this] {
              while (!done_.load() && !g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
              const int64_t deadline = NowMs() + 2000;
              while (!done_.load() && NowMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
              if (done_.load()) return;
              std::fprintf(stderr, "corvane record: stopped before everything queued was written (the store did "
                                   "not take it within 2 s)\n");
              std::fflush(stdout);
              std::_Exit(1);
          }) {}
    // The store is closed: nothing more to watch.
    void Done() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    ~StopWatchdog() { Done(); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// What the database said while recording, kept beyond the store.
struct RecordingEnd {
    std::map<uint32_t, uint64_t> reported;  // codes of OnError / OnFileError
    uint64_t overwritten = 0;
    std::chrono::steady_clock::time_point sourcesDone;
};

// Records every source into the open store until the sources end or a stop, then closes the store
// (which writes what is queued). False with `error` set when recording could not begin.
bool RecordSources(Store& store, const RecordRequest& request, Shared& shared,
                   std::vector<std::unique_ptr<SourceRecorder>>& recorders, RecordingEnd& end, std::string& error) {
    if (store.Mode() == kDatabaseModePreallocated) {
        // A full preallocated store gives up its oldest blocks, as a recording server's does.
        auto cfg = Client::Query<Cfg>(store.Db(), IID_Cfg);
        const int rc = cfg ? cfg->SetOverwriteMode(1) : cfg.code;
        if (rc != kResultOk) {
            error = "SetOverwriteMode: " + CodeText(rc);
            return false;
        }
    }
    std::mutex namesLock;
    shared.remember = [&](const std::string& name) {
        std::lock_guard<std::mutex> hold(namesLock);
        if (!store.Names().Remember(store.Dir(), name))
            shared.Say(ToUtf8(store.Dir()) + "/corvane-streams.txt: cannot be written");
    };
    shared.wallStart = NowMs();
    RecordFigures figures(shared.wallStart);
    MetricsServer metrics;
    if (!request.metricsHost.empty()) {
        shared.figures = &figures;
        const auto text = [&store, &figures, &shared] {
            return RecordMetricsText(store, figures, {shared.packets.load(), static_cast<double>(shared.queueFullNs.load()) / 1e9});
        };
        if (!metrics.Start(request.metricsHost, request.metricsPort, text, error)) {
            error = "--metrics: " + error;
            return false;
        }
        std::printf("metrics on http://%s:%d/metrics\n", request.metricsHost.c_str(), metrics.Port());
    }
    StopWatchdog watchdog;
    {
        auto writer = Client::Query<WriteQuery>(store.Db(), IID_WriteQuery);
        if (!writer) {
            error = "WriteQuery: " + CodeText(writer.code);
            return false;
        }
        shared.writer = writer.ref.get();
        // A record must fit the smallest block of the volumes it may go to.
        uint32_t smallest = 0;
        for (uint64_t i = 0; i < store.Volumes()->GetVolumeCount(); ++i) {
            VolumeInfo v;
            if (store.Volumes()->GetVolumeAt(i, v) == kResultOk && v.MaxBlobDataSizeBytes != 0)
                smallest = smallest == 0 ? v.MaxBlobDataSizeBytes : std::min(smallest, v.MaxBlobDataSizeBytes);
        }
        if (smallest != 0) shared.blockSize = smallest;
        std::signal(SIGINT, OnStopSignal);
        std::signal(SIGTERM, OnStopSignal);
        for (size_t i = 0; i < request.sources.size(); ++i)
            recorders.push_back(std::make_unique<SourceRecorder>(
                shared, request.sources[i], i < request.names.size() ? request.names[i] : DefaultName(request.sources[i], i)));
        std::printf("recording %zu source%s into %s (Ctrl-C stops)\n", request.sources.size(),
                    request.sources.size() == 1 ? "" : "s", ToUtf8(store.Dir()).c_str());
        std::fflush(stdout);
        std::vector<std::thread> threads;
        for (const auto& r : recorders) threads.emplace_back([&r] { r->Run(); });
        for (std::thread& t : threads) t.join();
        std::printf("%s, writing what is queued ...\n", g_stop.load() ? "stopped" : "sources finished");
        std::fflush(stdout);
        shared.writer = nullptr;
    }  // the writer is given back here; Close writes everything queued
    shared.remember = nullptr;
    metrics.Stop();
    shared.figures = nullptr;
    end.sourcesDone = std::chrono::steady_clock::now();
    end.reported = store.Observer().Codes();
    end.overwritten = store.Observer().overwritten.load();
    store.Close();
    watchdog.Done();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return true;
}

// One stream's account: what it was given and what the store holds of it, read back.
struct StreamAccount {
    const Output* out = nullptr;
    uint64_t stored = 0, keys = 0, bytes = 0;
    std::string why;  // why fewer were stored than given; empty when all were
};

std::string LostToFullQueue(const Output& out) {
    return out.name + ": " + std::to_string(out.lostToFullQueue) +
           " packets were not taken: the writer's queue of the stream was full, and a stream starts again only "
           "at a key frame (the writer did not keep up; --realtime paces a file)";
}

// Reads the store back: of each stream the records after what it held before the recording.
std::vector<StreamAccount> ReadBack(const RecordRequest& request, const Shared& shared,
                                    const std::vector<std::unique_ptr<SourceRecorder>>& recorders,
                                    const std::map<StreamId, Store::StreamSpan>& before, const RecordingEnd& end) {
    Store check;
    std::string error;
    const bool readable = check.Open(request.dir, StoreAccess::kRead, error);
    if (!readable) PrintError("record", "what was stored cannot be read back: " + error);
    std::string problems;  // codes the database reported, back-pressure aside
    for (const auto& [code, count] : end.reported)
        if (code != static_cast<uint32_t>(kResultQueueFull))
            problems += (problems.empty() ? "" : ", ") + CodeText(static_cast<int>(code)) + " x" + std::to_string(count);
    std::map<StreamId, Store::StreamSpan> owners;
    size_t totalBlocks = 0;
    if (readable) {
        std::string tableError;
        owners = check.Streams(tableError);
        for (const BlockTableView& t : check.ReadTables(tableError)) totalBlocks += t.blocks.size();
    }
    std::vector<StreamAccount> accounts;
    for (const auto& r : recorders)
        for (const Output& out : r->Outputs()) {
            StreamAccount a;
            a.out = &out;
            const auto old = before.find(out.id);
            const int64_t after = old != before.end() ? old->second.last : 0;
            if (readable && out.records != 0 && std::max(out.firstTime, after + 1) <= out.lastTime) {
                ReadCondition c;
                c.Streams.insert(out.id);
                c.BeginTime = std::max(out.firstTime, after + 1);
                c.EndTime = out.lastTime + 1;
                c.Options = 1;
                (void)Play(check, c, [&](const Client::RecordReader& rec) {
                    if (rec.Time() > out.lastTime) return false;
                    StoredPacket packet;
                    if (rec.Time() > after && rec.Time() >= out.firstTime && ReadStoredPacket(rec, packet)) {
                        ++a.stored;
                        if (packet.key) ++a.keys;
                        a.bytes += packet.data.size();
                    }
                    return true;
                });
            }
            if (a.stored < out.records) {
                if (readable && a.stored == 0 && owners.count(out.id) == 0)
                    a.why = "no block was left for it (every one of the " + std::to_string(totalBlocks) +
                            " blocks of the store holds another stream)";
                if (readable && after >= out.firstTime)
                    a.why = "it was recorded into a time range already recorded (up to " + FormatTime(after, shared.raw) +
                            "), and a record whose time does not advance is dropped";
                if (!out.stopReason.empty() && a.why.empty()) a.why = out.stopReason;
                if (!problems.empty()) a.why += (a.why.empty() ? "the database reported " : "; the database reported ") + problems;
                if (a.why.empty() && !readable) a.why = "the store cannot be read back";
                if (a.why.empty()) a.why = "the store did not keep them (its blocks were reused by newer records)";
            }
            accounts.push_back(std::move(a));
        }
    return accounts;
}

// The summary: per stream what is stored; every stream that stored less, with the reason.
int PrintSummary(const Shared& shared, const std::vector<StreamAccount>& accounts, const RecordingEnd& end) {
    int status = shared.failures.load() != 0 ? 1 : 0;
    uint64_t storedAll = 0;
    for (const StreamAccount& a : accounts) {
        const Output& out = *a.out;
        storedAll += a.stored;
        std::printf("%-20s %8" PRIu64 " records %6" PRIu64 " key frames %12" PRIu64 " bytes  %s .. %s\n", out.name.c_str(),
                    a.stored, a.keys, a.bytes, out.records ? FormatTime(out.firstTime, shared.raw).c_str() : "-",
                    out.records ? FormatTime(out.lastTime, shared.raw).c_str() : "-");
    }
    for (const StreamAccount& a : accounts) {
        if (a.out->lostToFullQueue != 0) {
            PrintError("record", LostToFullQueue(*a.out));
            status = 1;
        }
        if (a.why.empty()) continue;
        PrintError("record", a.out->name + ": " + std::to_string(a.out->records - a.stored) + " of " +
                                 std::to_string(a.out->records) + " records given were not stored: " + a.why);
        status = 1;
    }
    if (end.overwritten != 0)
        std::printf("%llu blocks of older recordings were reused\n", static_cast<unsigned long long>(end.overwritten));
    if (auto lost = end.reported.find(kResultArchiveBlockLost); lost != end.reported.end()) {
        PrintError("record", std::to_string(lost->second) + " blocks were reused before they were archived");
        status = 1;
    }
    if (storedAll == 0) {
        PrintError("record", "nothing was recorded");
        status = 1;
    }
    return status;
}

}  // namespace

int RunRecord(int argc, char** argv) {
    RecordRequest request;
    Shared shared;
    if (const int parsed = ParseRecord(argc, argv, request, shared); parsed >= 0) return parsed;
    const auto started = std::chrono::steady_clock::now();
    av_log_set_level(AV_LOG_ERROR);
    avformat_network_init();

    Store store;
    std::string error;
    if (!store.Open(request.dir, request.onDemand ? StoreAccess::kWriteOnDemand : StoreAccess::kWrite, error)) {
        PrintError("record", error);
        return 1;
    }
    // Archiving while recording: a store that does not answer only makes archiving fall behind;
    // keys it refuses or a bucket that cannot be had end the command before it records.
    if (request.archive.given) {
        const int rc = AttachArchive(store, request.archive, error);
        if (rc == kResultArchiveUnreachable) {
            PrintError("record", error + "; recording goes on and archiving catches up when it answers");
        } else if (rc != kResultOk) {
            PrintError("record", error);
            return 1;
        }
        error.clear();
    }
    // What the streams held before: records at or before their last time are not new.
    const std::map<StreamId, Store::StreamSpan> before = store.Streams(error);
    error.clear();
    std::vector<std::unique_ptr<SourceRecorder>> recorders;
    RecordingEnd end;
    if (!RecordSources(store, request, shared, recorders, end, error)) {
        PrintError("record", error);
        return 1;
    }
    if (request.timing) {
        const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
        std::printf("timing: %.3f s in all, %.3f s writing what was queued at the end; summed over the sources: "
                    "%.3f s demuxing, %.3f s in QueryStream, %.3f s waiting for full queues, %" PRIu64 " packets\n",
                    seconds(std::chrono::steady_clock::now() - started),
                    seconds(std::chrono::steady_clock::now() - end.sourcesDone), static_cast<double>(shared.demuxNs) / 1e9,
                    static_cast<double>(shared.queryStreamNs) / 1e9, static_cast<double>(shared.queueFullNs) / 1e9,
                    shared.packets.load());
    }
    return PrintSummary(shared, ReadBack(request, shared, recorders, before, end), end);
}

}  // namespace Drovik::Corvane::Tool
#endif
