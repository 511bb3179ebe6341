/*
 * Looks a stream up in freshly read block tables, so a name that was listed but owns no blocks is
 * reported as not found.
 */
#include "CvnToolStreams.h"

#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

bool FindStream(const Store& store, const std::string& name, StreamId& id, Store::StreamSpan& span,
                std::string& error) {
    std::string tableError;
    const auto streams = store.Streams(tableError);
    // Set even when the function then returns false.
    id = store.Names().Resolve(name);
    const auto it = streams.find(id);
    if (it != streams.end()) {
        span = it->second;
        return true;
    }
    error = "no stream named " + name + " in " + ToUtf8(store.Dir());
    if (streams.empty()) {
        error += " (it holds no records)";
    } else {
        error += " (streams:";
        for (const auto& [other, s] : streams) error += " " + store.Names().NameOf(other);
        error += ")";
    }
    // An unreadable table may be the reason the stream is missing.
    if (!tableError.empty()) error += "; " + tableError;
    return false;
}

}  // namespace Drovik::Corvane::Tool
