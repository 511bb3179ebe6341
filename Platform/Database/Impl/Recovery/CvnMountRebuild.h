// MountRebuild: what a mount does with a volume whose block table or last-block file does not
// check out (SchemaCheck). A power cut in the middle of a save can tear either file; used as it
// stands, a torn table lists blocks as free whose headers name records, and the writer would hand
// them out and reset them. So before such a volume is used, both files are rebuilt from the block
// files by the volume verification in repair mode (the data files are the authority), and checked
// again. A volume whose files check out is not touched: the check reads the two files only.
//
// Threading: runs on the mounting thread; no lock of the library is taken. REQUIRES: nothing
// records on or plays back from the volume (it is not mounted yet).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class ErrorHandler;

class MountRebuild {
public:
    // A read-only root checks this many times, this far apart, before it calls the files damaged.
    static constexpr int kReadOnlyAttempts = 5;
    static constexpr unsigned kReadOnlyPauseMs = 100;

    struct Outcome {
        // kResultOk: the files check out (as they were, or after the rebuild);
        // kResultVolumeDamaged: they do not, and were not (or could not be) rebuilt.
        int code = 0;
        bool checkedOut = false;        // sound without a rebuild
        bool tableRebuilt = false;      // Database.scm written by the rebuild
        bool lastBlockRebuilt = false;  // Database.lbk written by the rebuild
        std::wstring problem;           // what the check found, in words ("its digest does not match ...")
        std::wstring problemPath;       // the file it found it in
        std::wstring tablePath, lastBlockPath;
    };

    // Checks the files of the database (`kind`, `databaseNumber`) on `volume` and, when they do not
    // check out and `mayWrite`, rebuilds them. A volume of the on-demand kind takes its block count
    // from its data folder.
    static Outcome Run(StorageKind kind, uint32_t databaseNumber, const VolumeInfo& volume, bool mayWrite);

    // Run, told as a mount tells it: a level-2 log line for files that do not check out and for
    // the outcome, and OnError kResultVolumeRebuilt through `errors` (may be null) for each file
    // the rebuild wrote (context: a pointer to its path). kResultOk or kResultVolumeDamaged.
    static int Admit(StorageKind kind, uint32_t databaseNumber, const VolumeInfo& volume, bool mayWrite,
                     ErrorHandler* errors);
};

}  // namespace Drovik::Corvane
