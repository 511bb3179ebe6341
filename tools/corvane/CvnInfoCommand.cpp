// corvane info DIR [--json] [--read-only] [--raw]
#include <cstdio>
#include <algorithm>
#include <map>
#include <vector>

#include "CvnStoreCommands.h"
#include "CvnToolArchiveRead.h"
#include "CvnToolArgs.h"
#include "CvnToolJson.h"
#include "CvnToolPlayback.h"
#include "CvnToolStore.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

// Reports what a store holds, volume by volume and stream by stream, as text or JSON. RunInfo
// first copies the block tables, then opens the store, applies the archive options, lists the
// volumes and plays each stream through CountRecords, since the record and key-frame counts come
// from playback. Both forms of the report are built side by side and one is printed at the end.
// Problems met while listing are printed at once and turn the exit status to 1, but the listing
// goes on.
constexpr const char* kUsage =
    "usage: corvane info DIR [--json] [--read-only] [--raw]\n"
    "  Each volume in DIR (DIR itself and its top-level folders): path, id, capacity, usage, blocks\n"
    "  free and used, whether its last stop was unclean. Each stream: first and last time, bytes,\n"
    "  records and key frames (counted by playing the stream back).\n"
    "  --read-only  accepted for older scripts: every reading command opens the store read-only\n"
    "  --json       one JSON object instead of text\n"
    "  --raw        times as milliseconds since 1970 UTC\n"
    "  --archive URL [--archive-keys FILE]  reads what the archive tier (an S3 bucket) holds as well\n";

// Result of one playback. The counts cover the records delivered before it ended, so they describe
// the whole stream only when end carries kResultOk and no gaps.
struct Counted {
    uint64_t records = 0;
    uint64_t keyFrames = 0;
    PlaybackEnd end;
};

// Plays a stream through from its first record to its last and counts.
Counted CountRecords(Store& store, const StreamId& stream, int64_t first, int64_t last) {
    Counted c;
    ReadCondition cond;
    cond.Streams.insert(stream);
    cond.BeginTime = first;
    // One past the last time, so that records at last itself fall inside the range. With last 5000
    // the end is 5001.
    cond.EndTime = last + 1;
    cond.Options = 1;
    // Returning false ends the playback, here at the first record later than last, which is not
    // counted. The code and the gaps are kept in c.end for the caller to report.
    c.end = Play(store, cond, [&](const Client::RecordReader& r) {
        if (r.Time() > last) return false;
        ++c.records;
        if (r.IsKeyFrame()) ++c.keyFrames;
        return true;
    });
    return c;
}

// The volume's last stop, or its recorder when one holds it now.
std::string LastStop(const BlockTableView& t, const std::wstring& path, DatabaseMode mode) {
    uint64_t writer = 0;
    // The recorder test comes first: a volume in use is described as such even when its table is
    // marked open for writing, which would otherwise read as an unclean stop. A writer number of 0
    // is left out of the text.
    if (GetVolumeWriter(path, mode, writer) == 1)
        return "in use by a recorder" + (writer != 0 ? " (process " + std::to_string(writer) + ")" : std::string());
    if (!t.openForWriting) return "clean";
    return "UNCLEAN (the volume was open for writing; run corvane repair)";
}

}  // namespace

int RunInfo(int argc, char** argv) {
    Args args;
    std::string error;
    if (!args.Parse(argc, argv, {{"--json", false}, {"--read-only", false}, {"--raw", false}, {"--archive", true}, {"--archive-keys", true}}, error)) {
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
    // Both storage kinds are looked for, because nothing has been opened yet that could tell which
    // one the directory holds.
    for (StorageKind k : {1u, 3u})
        for (const std::wstring& path : VolumeDirsIn(dirArg, k)) {
            BlockTableView t;
            std::string e;
            // The key joins path and kind, such as path#1 and path#3, so tables of both kinds in
            // one directory stay apart. A table that cannot be read is passed over silently here;
            // the volume loop tries again and reports the failure.
            if (ReadBlockTable(path, k, t, e)) before[path + L"#" + std::to_wstring(k)] = t;
        }

    Store store;
    ArchiveOptions archiveOptions;
    // Checked before the store is opened, so a bad archive option ends with 2 without mounting
    // anything.
    if (!ParseArchiveOptions(args, archiveOptions, error)) {
        PrintError("info", error);
        return 2;
    }
    if (!store.Open(dirArg, args.Has("--read-only") ? StoreAccess::kReadOnly : StoreAccess::kRead, error)) {
        PrintError("info", error);
        return 1;
    }
    // Filled by UseArchive with the span archived for each stream; the stream loop looks its
    // streams up here.
    std::map<StreamId, ArchivedSpan> archived;
    if (!UseArchive(archiveOptions, store, error, &archived)) {
        PrintError("info", error);
        return 1;
    }
    int status = 0;
    Json doc;
    doc["directory"] = ToUtf8(store.Dir());
    doc["mode"] = store.Mode();
    Json volumes = Json::array(), streamsJson = Json::array();
    std::string text = ToUtf8(store.Dir()) + ": mode " + std::to_string(store.Mode()) + " (" +
                       (store.Mode() == kDatabaseModePreallocated           ? "preallocated"
                        : store.Mode() == kDatabaseModePreallocatedReadOnly ? "preallocated store, read-only"
                        : store.Mode() == kDatabaseModeReadOnly             ? "on-demand store, read-only"
                                                                            : "on demand") +
                       ")\n";
    char line[1024];
    for (const StoreVolume& v : store.VolumeList()) {
        BlockTableView t;
        std::string e;
        // The copy taken before opening is preferred, as it shows how the last user left the
        // volume. It is found only when v.path is spelled as VolumeDirsIn gave it; otherwise the
        // table is read now, and a failure is reported without dropping the volume from the list.
        const auto it = before.find(v.path + L"#" + std::to_wstring(v.kind));
        if (it != before.end()) t = it->second;
        else if (!ReadBlockTable(v.path, v.kind, t, e)) {
            PrintError("info", e);
            status = 1;
        }
        uint32_t used = 0;
        // A block counts as used when its entry names a stream, and the rest are free: 8 entries
        // of which 3 name one give 3 used and 5 free.
        for (const BlockEntryView& b : t.blocks) used += b.stream.IsNull() ? 0 : 1;
        uint64_t capacity = 0, usage = 0;
        const int rcCap = store.Volumes()->GetVolumeCapacity(v.id, &capacity);
        const int rcUse = store.Volumes()->GetVolumeUsage(v.id, &usage);
        // One message covers both calls; when both fail, the capacity code is the one shown.
        if (rcCap != kResultOk || rcUse != kResultOk) {
            PrintError("info", ToUtf8(v.path) + ": capacity and usage: " + CodeText(rcCap != kResultOk ? rcCap : rcUse));
            status = 1;
        }
        const uint32_t total = static_cast<uint32_t>(t.blocks.size());
        volumes.push_back({{"path", ToUtf8(v.path)},
                           {"id", ToUtf8(v.id.ToString())},
                           {"capacity", capacity},
                           {"usage", usage},
                           {"blocksUsed", used},
                           {"blocksFree", total - used},
                           {"uncleanStop", t.openForWriting},
                           {"recorderProcess", [&] {
                                // Without a recorder the member is an empty Json value rather than
                                // 0, because 0 can also come from a recorder, as LastStop allows
                                // for.
                                uint64_t writer = 0;
                                return GetVolumeWriter(v.path, store.Mode(), writer) == 1 ? Json(writer) : Json();
                            }()}});
        std::snprintf(line, sizeof line,
                      "volume %s\n  id %s\n  capacity %llu bytes, usage %llu bytes\n  blocks %u used, %u free\n"
                      "  last stop %s\n",
                      ToUtf8(v.path).c_str(), ToUtf8(v.id.ToString()).c_str(), static_cast<unsigned long long>(capacity),
                      static_cast<unsigned long long>(usage), used, total - used, LastStop(t, v.path, store.Mode()).c_str());
        text += line;
    }
    text += "streams\n";
    // Streams in the order of their names.
    std::vector<std::pair<std::string, std::pair<StreamId, Store::StreamSpan>>> streams;
    // A message that Streams leaves in error is looked at after the loop, so the streams it did
    // return are still listed.
    for (const auto& [id, span] : store.Streams(error)) streams.push_back({store.Names().NameOf(id), {id, span}});
    // Compares names alone; the id and span travel with their name.
    std::sort(streams.begin(), streams.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, entry] : streams) {
        const auto& [id, span] = entry;
        // Plays the stream from end to end, so the command takes longer the more is recorded.
        // Times, bytes and blocks come from the span and need no playback.
        const Counted c = CountRecords(store, id, span.first, span.last);
        // A failed playback is reported, yet the stream stays in the list with the counts reached
        // so far.
        if (c.end.code != kResultOk) {
            PrintError("info", name + ": playback: " + c.end.what + ": " + CodeText(c.end.code));
            status = 1;
        }
        for (const PlaybackGap& gap : c.end.gaps) {
            PrintError("info", name + ": a gap " + DescribeGap(gap, raw));
            status = 1;
        }
        Json s = {{"name", name},
                  {"id", ToUtf8(id.guid.ToString()) + "/" + std::to_string(id.channel)}};
        // These two follow --raw and are formatted text without it, while firstMs and lastMs are
        // numbers in both cases, so a script can rely on those.
        if (raw) s["first"] = span.first, s["last"] = span.last;
        else s["first"] = FormatTime(span.first, false), s["last"] = FormatTime(span.last, false);
        s["firstMs"] = span.first;
        s["lastMs"] = span.last;
        s["bytes"] = span.bytes;
        s["records"] = c.records;
        s["keyFrames"] = c.keyFrames;
        s["blocks"] = span.blocks;
        // The number of gaps, each of them already printed above.
        s["damaged"] = c.end.gaps.size();
        const std::string archivedText = ArchivedText(archived, id, raw);
        // These members exist only for a stream with an archived span, so a script has to test for
        // their presence instead of expecting 0.
        if (auto a = archived.find(id); a != archived.end()) {
            s["archivedFirstMs"] = a->second.first;
            s["archivedLastMs"] = a->second.last;
            s["archivedBlocks"] = a->second.blocks;
            s["archivedBytes"] = a->second.bytes;
        }
        streamsJson.push_back(s);
        // The length is the distance between the first and last record time in milliseconds,
        // divided by 1000: 1000 to 91500 prints 90.5 s.
        std::snprintf(line, sizeof line, "  %s\n    %s .. %s (%.1f s)\n    %llu bytes, %llu records, %llu key frames, %u blocks\n",
                      name.c_str(), FormatTime(span.first, raw).c_str(), FormatTime(span.last, raw).c_str(),
                      static_cast<double>(span.last - span.first) / 1000.0, static_cast<unsigned long long>(span.bytes),
                      static_cast<unsigned long long>(c.records), static_cast<unsigned long long>(c.keyFrames),
                      span.blocks);
        text += line;
        if (!archivedText.empty()) text += "    " + archivedText + "\n";
    }
    if (streams.empty()) text += "  (none)\n";
    // Covers what Streams reported; it changes the exit status but not the report.
    if (!error.empty()) {
        PrintError("info", error);
        status = 1;
    }
    // Both forms come from the same loops, so --json changes the output and not the exit status.
    if (json) {
        doc["volumes"] = volumes;
        doc["streams"] = streamsJson;
        PrintJson(doc);
    } else {
        std::fputs(text.c_str(), stdout);
    }
    return status;
}

}  // namespace Drovik::Corvane::Tool
