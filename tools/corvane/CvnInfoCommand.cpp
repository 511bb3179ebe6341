// corvane info DIR [--json] [--read-only] [--raw]
#include <cstdio>
#include <map>

#include "CvnStoreCommands.h"
#include "CvnToolArgs.h"
#include "CvnToolStore.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

// Reports what a directory holds, volumes first and then streams, as text or as one JSON object.
// RunInfo copies the block tables before it opens the store, then combines those copies with the
// figures the mounted volumes give. Record and key-frame counts are not looked up but found by
// CountRecords, which plays each stream through. The report is collected in one string and printed
// at the end; a problem with a single volume or stream is printed, sets exit code 1 and does not
// stop the rest.
constexpr const char* kUsage =
    "usage: corvane info DIR [--json] [--read-only] [--raw]\n"
    "  Each volume in DIR (DIR itself and its top-level folders): path, id, capacity, usage, blocks\n"
    "  free and used, whether its last stop was unclean. Each stream: first and last time, bytes,\n"
    "  records and key frames (counted by playing the stream back).\n"
    "  --read-only  open the on-demand store read-only (beside a running corvane record --on-demand)\n"
    "  --json       one JSON object instead of text\n"
    "  --raw        times as milliseconds since 1970 UTC\n";

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else out += c;
    }
    return out + "\"";
}

// When code is not kResultOk, the two counts cover just the part that was played before the
// failure.
struct Counted {
    uint64_t records = 0;
    uint64_t keyFrames = 0;
    int code = kResultOk;
};

// Plays a stream through from its first record to its last and counts.
Counted CountRecords(Store& store, const StreamId& stream, int64_t first, int64_t last) {
    Counted c;
    StoreReader reader(store);
    ReadCondition cond;
    cond.Streams.insert(stream);
    cond.BeginTime = first;
    // One past the last record, so that the record stamped exactly last is included.
    cond.EndTime = last + 1;
    cond.Options = 1;
    ReadQueryResult* result = reader.Run(cond, c.code);
    // Run has put its reason into c.code, so the caller sees the failure together with zero
    // counts.
    if (result == nullptr) return c;
    SerialBuffer buffer;
    Client::RecordReader r;
    for (;;) {
        // A record that cannot be fetched or opened is left out of the counts, and playback moves
        // on to the next one.
        if (result->GetRecord(buffer) == kResultOk && r.Open(buffer) == kResultOk) {
            // Records later than the span the caller passed in are not counted, so the counts
            // match the first and last times printed beside them.
            if (r.Time() > last) break;
            ++c.records;
            if (r.IsKeyFrame()) ++c.keyFrames;
        }
        const int next = result->Next();
        if (next == kResultEndOfData) break;
        if (next != kResultOk) {
            c.code = next;
            break;
        }
    }
    return c;
}

}  // namespace

int RunInfo(int argc, char** argv) {
    Args args;
    std::string error;
    if (!args.Parse(argc, argv, {{"--json", false}, {"--read-only", false}, {"--raw", false}}, error)) {
        PrintError("info", error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args.Help()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.Positional().size() != 1) {
        PrintError("info", "needs DIR");
        std::fputs(kUsage, stderr);
        return 2;
    }
    const bool json = args.Has("--json"), raw = args.Has("--raw");
    const std::wstring dirArg = FromUtf8(args.Positional()[0]);

    // The tables as the last user left them, before this root mounts the volumes.
    std::map<std::wstring, BlockTableView> before;
    // The key joins path and kind, for example rec#1 and rec#3, so a directory that holds both
    // kinds keeps two tables. A table that cannot be read is skipped silently here; the volume
    // loop below tries again and reports the error.
    for (StorageKind k : {1u, 3u})
        for (const std::wstring& path : VolumeDirsIn(dirArg, k)) {
            BlockTableView t;
            std::string e;
            if (ReadBlockTable(path, k, t, e)) before[path + L"#" + std::to_wstring(k)] = t;
        }

    Store store;
    if (!store.Open(dirArg, args.Has("--read-only") ? StoreAccess::kReadOnly : StoreAccess::kRead, error)) {
        PrintError("info", error);
        return 1;
    }
    int status = 0;
    std::string out;
    char line[512];
    // In the text branch a comma operator joins the formatting and the append, which keeps both
    // under the else.
    if (json) out += "{\"directory\":" + Json(ToUtf8(store.Dir())) + ",\"mode\":" + std::to_string(store.Mode()) + ",\"volumes\":[";
    else std::snprintf(line, sizeof line, "%s: mode %u (%s)\n", ToUtf8(store.Dir()).c_str(), store.Mode(),
                       store.Mode() == kDatabaseModePreallocated ? "preallocated"
                       : store.Mode() == kDatabaseModeReadOnly   ? "on-demand store, read-only"
                                                                 : "on demand"),
           out += line;
    bool firstVolume = true;
    for (const StoreVolume& v : store.VolumeList()) {
        BlockTableView t;
        std::string e;
        const auto it = before.find(v.path + L"#" + std::to_wstring(v.kind));
        // The early copy is preferred because the store has the volume mounted by now and its
        // open-for-writing mark may no longer tell how the last user stopped. If both reads fail,
        // t stays empty and the volume is still listed, with 0 blocks used and 0 free.
        if (it != before.end()) t = it->second;
        else if (!ReadBlockTable(v.path, v.kind, t, e)) {
            PrintError("info", e);
            status = 1;
        }
        uint32_t used = 0;
        // A block without a stream counts as free. With 8 blocks, 3 of them assigned to a stream,
        // the report says 3 used and 5 free; used cannot exceed the table size, so the unsigned
        // subtraction does not wrap.
        for (const BlockEntryView& b : t.blocks) used += b.stream.IsNull() ? 0 : 1;
        uint64_t capacity = 0, usage = 0;
        // Both calls are made before either result is checked. If both fail, the message shows the
        // code of the capacity call.
        const int rcCap = store.Volumes()->GetVolumeCapacity(v.id, &capacity);
        const int rcUse = store.Volumes()->GetVolumeUsage(v.id, &usage);
        if (rcCap != kResultOk || rcUse != kResultOk) {
            PrintError("info", ToUtf8(v.path) + ": capacity and usage: " + CodeText(rcCap != kResultOk ? rcCap : rcUse));
            status = 1;
        }
        const uint32_t total = static_cast<uint32_t>(t.blocks.size());
        if (json) {
            out += std::string(firstVolume ? "" : ",") + "{\"path\":" + Json(ToUtf8(v.path)) + ",\"id\":" +
                   Json(ToUtf8(v.id.ToString())) + ",\"capacity\":" + std::to_string(capacity) + ",\"usage\":" +
                   std::to_string(usage) + ",\"blocksUsed\":" + std::to_string(used) + ",\"blocksFree\":" +
                   std::to_string(total - used) + ",\"uncleanStop\":" + (t.openForWriting ? "true" : "false") + "}";
        } else {
            std::snprintf(line, sizeof line,
                          "volume %s\n  id %s\n  capacity %llu bytes, usage %llu bytes\n  blocks %u used, %u free\n"
                          "  last stop %s\n",
                          ToUtf8(v.path).c_str(), ToUtf8(v.id.ToString()).c_str(),
                          static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(usage), used,
                          total - used,
                          !t.openForWriting ? "clean"
                          : store.Mode() == kDatabaseModeReadOnly
                              ? "open for writing (a recorder is running, or it did not stop cleanly)"
                              : "UNCLEAN (the volume was open for writing; run the recovery)");
            out += line;
        }
        firstVolume = false;
    }
    if (json) out += "],\"streams\":[";
    else out += "streams\n";
    // An error from here does not stop the listing: the streams that were returned are shown, and
    // the message follows after the loop.
    const std::map<StreamId, Store::StreamSpan> streams = store.Streams(error);
    bool firstStream = true;
    for (const auto& [id, span] : streams) {
        // This reads the whole stream, so the running time of the command grows with the amount
        // recorded.
        const Counted c = CountRecords(store, id, span.first, span.last);
        if (c.code != kResultOk) {
            PrintError("info", store.Names().NameOf(id) + ": playback: " + CodeText(c.code));
            status = 1;
        }
        const std::string name = store.Names().NameOf(id);
        if (json) {
            // first and last follow --raw: a bare number with it, a quoted time without it.
            // firstMs and lastMs are milliseconds in both cases, so a script can rely on them
            // whatever the option.
            out += std::string(firstStream ? "" : ",") + "{\"name\":" + Json(name) + ",\"id\":" +
                   Json(ToUtf8(id.guid.ToString()) + "/" + std::to_string(id.channel)) + ",\"first\":" +
                   (raw ? std::to_string(span.first) : Json(FormatTime(span.first, false))) + ",\"last\":" +
                   (raw ? std::to_string(span.last) : Json(FormatTime(span.last, false))) + ",\"firstMs\":" +
                   std::to_string(span.first) + ",\"lastMs\":" + std::to_string(span.last) + ",\"bytes\":" +
                   std::to_string(span.bytes) + ",\"records\":" + std::to_string(c.records) + ",\"keyFrames\":" +
                   std::to_string(c.keyFrames) + ",\"blocks\":" + std::to_string(span.blocks) + "}";
        } else {
            // The length is the distance between the first and last record times: 10000 to 12500
            // prints as 2.5 s, and a stream with a single record as 0.0 s.
            std::snprintf(line, sizeof line, "  %s\n    %s .. %s (%.1f s)\n    %llu bytes, %llu records, %llu key frames, %u blocks\n",
                          name.c_str(), FormatTime(span.first, raw).c_str(), FormatTime(span.last, raw).c_str(),
                          static_cast<double>(span.last - span.first) / 1000.0,
                          static_cast<unsigned long long>(span.bytes), static_cast<unsigned long long>(c.records),
                          static_cast<unsigned long long>(c.keyFrames), span.blocks);
            out += line;
        }
        firstStream = false;
    }
    // JSON needs no such line, since an empty array already says it.
    if (streams.empty() && !json) out += "  (none)\n";
    if (json) out += "]}\n";
    if (!error.empty()) {
        PrintError("info", error);
        status = 1;
    }
    // Printed even when status is 1, so the parts that could be read are not lost.
    std::fputs(out.c_str(), stdout);
    return status;
}

}  // namespace Drovik::Corvane::Tool
