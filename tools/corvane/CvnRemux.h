// The remux of a stored range into a container, shared by `export` (into a file) and `serve` (into
// an HTTP response, while it is produced): the stream and its audio planned against the store, the
// codec parameters of each, and the packets from the video's key frame at or before the window's
// start, unchanged, with timestamps that follow the stored times.
#pragma once
#if defined(CORVANE_VIDEO)

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CvnMediaRecord.h"
#include "CvnToolPlayback.h"
#include "CvnToolStore.h"

struct AVStream;
struct AVFormatContext;
struct AVPacket;
struct AVIOContext;

namespace Drovik::Corvane::Tool {

// The libavformat muxer of a file extension (".mp4", ".mkv", ".ts"); null for others.
const char* MuxerOfExtension(const std::string& extension);

// One stream of a remux: its name, what its first record told of the codec, the output stream.
struct RemuxTrack {
    std::string name;
    StreamId id;
    int64_t first = 0;  // the stream's first record
    CodecInfo codec;
    AVStream* out = nullptr;
    int32_t sourceNum = 1, sourceDen = 1000;
    uint64_t packets = 0, keys = 0;
    int64_t firstTime = 0, lastTime = 0;
};

// Where the container's bytes go when it is not a file: false stops the remux (the reader left).
using RemuxSink = std::function<bool(const uint8_t* data, size_t size)>;

// The output container with one stream per track; packets are interleaved by the muxer.
class RemuxOutput {
public:
    RemuxOutput();
    ~RemuxOutput();
    RemuxOutput(const RemuxOutput&) = delete;
    RemuxOutput& operator=(const RemuxOutput&) = delete;

    // Into the file `path`, or into `sink` when one is given (`path` then only names it in errors).
    // `fragmented` writes MP4 as fragments behind an empty header, which a reader can play while it
    // arrives and which needs no seek back (an MP4 into a sink is always fragmented).
    bool Open(const std::string& path, const RemuxSink* sink, const char* muxer, bool fragmented,
              std::vector<RemuxTrack>& tracks, std::string& error);
    // Writes one packet of `track`; its bytes are copied (the muxer may keep them to interleave).
    bool Write(const RemuxTrack& track, const StoredPacket& p, int64_t origin, std::string& error);
    bool Finish(std::string& error);
    // Sends what the muxer holds so far (the packets waiting to be interleaved, the fragment begun)
    // to the sink: a reader that follows a recording gets what is stored without waiting for the
    // next key frame. False when the output could not be written.
    bool Flush(std::string& error);
    // True when the sink refused bytes (the reader went away).
    bool SinkClosed() const { return sinkClosed_; }

private:
    static int WriteToSink(void* opaque, uint8_t* data, int size);

    AVPacket* packet_ = nullptr;
    AVFormatContext* out_ = nullptr;
    AVIOContext* io_ = nullptr;  // the sink's context, when one is used
    const RemuxSink* sink_ = nullptr;
    bool sinkClosed_ = false;
};

// What a remux is asked for.
struct RemuxRequest {
    std::string name;    // the stream, as record named it
    std::string target;  // what errors name as the output: the file's path, "the download"
    const char* muxer = nullptr;
    int64_t from = 0, to = 0;
    bool raw = false, videoOnly = false;
};

// Why a plan could not be made.
enum class RemuxRefusal { kNone, kUnknownStream, kNothingStored, kNoCodec, kContainer };

// What a remux takes from the store: the stream and, unless videoOnly, its audio, with the codec
// parameters of each, and the window clipped to what they hold.
struct RemuxPlan {
    std::vector<RemuxTrack> tracks;
    int64_t from = 0, to = 0;
    std::string nothing;  // the message for a window that holds nothing of the stream
    RemuxRefusal refusal = RemuxRefusal::kNone;
};

// False with `error` (and plan.refusal) set when the stream is unknown, the window holds nothing
// of it, no record carries codec parameters, or the container cannot carry a codec.
bool PlanRemux(Store& store, const RemuxRequest& request, RemuxPlan& plan, std::string& error);

struct RemuxEnd {
    PlaybackEnd end;       // the playback and the damage met on the way
    bool failed = false;   // the output could not be written (or the reader left): `error` tells
    bool opened = false;   // the output was opened (its header written)
    uint64_t inRange = 0;  // packets at or after the window's start
    std::string error;
};

// Asked when playback reached the end of what is stored up to `to`, while following a recording:
// waits until the store holds records of the plan's streams after `to` and answers true with `to`
// moved to the newest of them, or answers false to end the output.
using RemuxFollow = std::function<bool(int64_t& to)>;

// Plays the plan's window into `out`, opened at the video's first key frame with `open`; audio
// from that key frame on. With `follow`, playback goes on after the window's end for as long as
// `follow` finds more stored (each round a new read, from the last packet sent on). Finishes the
// output when everything went in and something was in the window.
RemuxEnd RunRemux(Store& store, const RemuxRequest& request, RemuxPlan& plan, RemuxOutput& out,
                  const std::function<bool(std::vector<RemuxTrack>&, std::string&)>& open,
                  const RemuxFollow& follow = nullptr);

}  // namespace Drovik::Corvane::Tool
#endif
