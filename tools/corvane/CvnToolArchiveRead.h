// Reading across tiers on the command line: info, play, export, timeline and stats take
// --archive URL [--archive-keys FILE] (CvnToolArchive) and then read what the archive holds as
// well as the local blocks: the read queries continue into archived blocks, and the streams'
// spans include the archived ones.
#pragma once

#include <map>
#include <string>

#include "CvnToolArchive.h"
#include "CvnToolArgs.h"
#include "CvnToolStore.h"

namespace Drovik::Corvane::Tool {

// What the archive holds of one stream (its archive status), by stream.
struct ArchivedSpan {
    int64_t first = 0;
    int64_t last = 0;
    uint64_t blocks = 0;
    uint64_t bytes = 0;
};

// Without --archive: true, nothing changes. With it: sets the target on the open store's root (a
// reading root uploads nothing) and widens the store's stream spans by what is archived; false
// with `error` (the archive's sentence: unreachable, refused keys, missing bucket, ...).
bool UseArchive(const Args& args, Store& store, std::string& error, std::map<StreamId, ArchivedSpan>* spans = nullptr);
// The same with the options read before (ParseArchiveOptions).
bool UseArchive(const ArchiveOptions& options, Store& store, std::string& error,
                std::map<StreamId, ArchivedSpan>* spans = nullptr);
// "archived FROM .. TO, N blocks, B bytes" for a stream's archived span (empty without one).
std::string ArchivedText(const std::map<StreamId, ArchivedSpan>& spans, const StreamId& stream, bool raw);

}  // namespace Drovik::Corvane::Tool
