/*
 * Extends an open store's stream spans by what the archive holds. UseArchive attaches the target,
 * reads the status of each stream and passes the collected spans to the store, and ArchivedText
 * words the entries that a caller asked to have back.
 */
#include "CvnToolArchiveRead.h"

#include "CvnToolArchive.h"

namespace Drovik::Corvane::Tool {

bool UseArchive(const Args& args, Store& store, std::string& error, std::map<StreamId, ArchivedSpan>* spans) {
    ArchiveOptions options;
    if (!ParseArchiveOptions(args, options, error)) return false;
    return UseArchive(options, store, error, spans);
}

// A missing entry gives an empty text, so callers need no lookup of their own first.
std::string ArchivedText(const std::map<StreamId, ArchivedSpan>& spans, const StreamId& stream, bool raw) {
    const auto it = spans.find(stream);
    if (it == spans.end()) return "";
    const ArchivedSpan& a = it->second;
    return "archived " + FormatTime(a.first, raw) + " .. " + FormatTime(a.last, raw) + ", " + std::to_string(a.blocks) +
           " blocks, " + std::to_string(a.bytes) + " bytes";
}

// Needs an open store. `spans` may be null; otherwise entries are added or replaced, and the map
// is not cleared first.
bool UseArchive(const ArchiveOptions& options, Store& store, std::string& error, std::map<StreamId, ArchivedSpan>* spans) {
    if (!options.given) return true;
    if (AttachArchive(store, options, error) != kResultOk) return false;
    auto archive = Client::Query<Archive>(store.Db(), IID_Archive);
    if (!archive) {
        error = "the archive tier: " + CodeText(archive.code);
        return false;
    }
    std::map<StreamId, Store::StreamSpan> widened;
    const uint64_t count = archive->GetStreamCount();
    for (uint64_t i = 0; i < count; ++i) {
        ArchiveStreamStatus status;
        // A stream with nothing archived is skipped, since its begin and end would widen the span
        // with meaningless times.
        if (archive->GetStreamStatus(i, status) != kResultOk || status.archivedBlocks == 0) continue;
        Store::StreamSpan& s = widened[status.stream];
        s.first = status.archivedBegin;
        s.last = status.archivedEnd;
        if (spans != nullptr)
            (*spans)[status.stream] = {status.archivedBegin, status.archivedEnd, status.archivedBlocks, status.archivedBytes};
    }
    store.AddArchivedSpans(widened);
    return true;
}

}  // namespace Drovik::Corvane::Tool
