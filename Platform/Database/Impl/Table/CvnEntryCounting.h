// EntryCounting: how records count into a block-table entry (times, flags, used bytes and the
// typed byte counters), and the realignment of a block's entry with what its data-file header names.
//
// Recording counts a batch's records into the entry of the stream's newest block before their
// headers are written (a batch that fails is taken back, RestoreEntry); a table saved then, and a
// crash before the headers, leave an entry that counts records no header names. Loading a table
// whose volume was open for writing therefore realigns the entry of every stream's newest block
// with that block's .bdt header: the records the header names, and nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"

namespace Drovik::Corvane {

class EntryCounting {
public:
    // The size a record counts with: 0 for a record without payload, else header plus sections.
    static uint32_t CountedRecordSize(const RecordHeader& record);
    // Adds (sign +1) or subtracts (sign -1) `size` to every typed counter the flags select; a record
    // with several bits of one counter's group counts once per bit. Counters wrap as u32.
    static void ApplyTypedCounters(SchemaEntry& entry, uint32_t flags, uint32_t size, int sign);
    // Counts one record into the entry: begin time (when 0), end time, used and overhead bytes
    // (89 when 0), the typed counters and the flags.
    static void CountRecord(SchemaEntry& entry, const RecordHeader& record);

    // Makes the entry of block `entry.blockId` count exactly the records the header of its data
    // file `dataPath` names for the entry's stream: none when the header names none or another
    // stream (times, flags and counters then as for a block just handed out); otherwise, when the
    // entry's times differ from the header's, the named records walked and counted anew. An entry
    // whose data file cannot be read, or whose record chain does not walk, keeps its counters
    // (only its times are taken from the header). True when the entry changed.
    static bool AlignWithDataHeader(const std::wstring& dataPath, uint32_t blockSize, SchemaEntry& entry);
};

}  // namespace Drovik::Corvane
