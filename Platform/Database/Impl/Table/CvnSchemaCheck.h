// SchemaCheck: whether a volume's block table (Database.scm) and last-block file (Database.lbk)
// can be used as they stand. A save rewrites both files in place, so a power cut in the middle of
// one can leave a table whose digest no longer matches its entries (some written, some not) or a
// last-block header that counts records the file never received. Such files are not mounted as if
// they were sound: the volume's files are rebuilt from its block files first.
//
// The check reads the two files only (never a block file), so it costs a mount one more read of
// the table. What it asks of them:
//   table       header of this database (size 65, version 1, storage kind, database number, 256
//               files per folder or an empty table, a folder count to match); the file
//               holds every entry the header counts and a digest trailer that matches them; every
//               entry is 101 bytes, names the block of its position, and an owned entry has an
//               order and no more used bytes than a block holds;
//   last-block  header of this database (size 24, version 1, storage kind, database number); the
//               file holds every record the header counts; every record is 45 bytes, names a
//               stream once and a block of the table, and its positions lie within the block's
//               size (or are all ones): the index and timeline files grow past their first size.
//
// Threading: none; reads through the calling thread's file environment.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class SchemaCheck {
public:
    // What a check found. `problem` says in words what is wrong with the first unsound file and
    // `path` names it (both empty when the files are sound).
    struct Outcome {
        bool tableSound = false;
        bool lastBlockSound = false;
        std::wstring problem;
        std::wstring path;
        bool Sound() const { return tableSound && lastBlockSound; }
    };

    // Checks the files of the database of `kind` and `databaseNumber` on the volume at
    // `volume.Path`, whose blocks hold `volume.MaxBlobDataSizeBytes`.
    static Outcome Run(StorageKind kind, uint32_t databaseNumber, const VolumeInfo& volume);
};

}  // namespace Drovik::Corvane
