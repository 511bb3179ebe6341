// The verification of one volume's database files, and their repair: the block table
// Database.scm, the last-block file Database.lbk and the three files of every block. The data
// files are the authority; everything else is checked against them and, unless the context is
// check-only, rebuilt or repaired from them.
//
// Order of the writes of a repair, and what a crash between them leaves (every whole-file write
// goes through a temporary file and a rename, R4):
//   1. links of the neighbours of broken data files (89-byte headers, in place, flushed);
//   2. per block: a regenerated index and timeline, or the reset of the block;
//   3. the block table (only once the block loop reached the last block);
//   4. the last-block file (likewise).
// A verification run again after a crash at any point finds what is still damaged and ends in a
// volume whose files agree with its data files, as an uninterrupted repair does.
//
// Threading: runs on the caller's thread; uses no lock. REQUIRES: nothing records on or plays
// back from the volume while it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class TimelineManager;

class VolumeVerifier {
public:
    // `timelines` (may be null) is told to forget the volume's timeline, given every block's
    // timeline file and told when the volume is complete.
    VolumeVerifier(RecoveryContext& context, TimelineManager* timelines);

    // Verifies (and, unless check-only, repairs) the volume. A Size of 0 is replaced by the size the
    // blocks of the data folder take. True when, in repair mode, a block was regenerated or reset.
    bool Verify(VolumeInfo& volume);

    // A volume whose blocks are created while it grows (the on-demand store): its block count is
    // that of the data folder whatever its Size, and Size (its limit, 0 = none) stays as it is.
    void SetGrowing(bool growing) { growing_ = growing; }

    // One block's footprint on the disk: data, index and timeline file.
    static uint64_t Footprint(uint32_t blockSize);

    // Orders by begin time: every stream's entries (the null stream's too) get 1, 2, 3 ... in
    // ascending begin time (equal times keep their sequence).
    static void RenumberOrders(std::vector<SchemaEntry*>& entries);

    // The orders of every stream renumbered across the block tables of all `volumes` together.
    // Nothing is written unless every table can be read and passes its header and digest checks.
    // True when the tables were written.
    static bool RenumberAcrossVolumes(const RecoveryContext& context, const std::vector<VolumeInfo>& volumes);

    // The file image of a block table: header, entries, digest trailer.
    static std::vector<uint8_t> TableImage(const SchemaHeader& header, const std::vector<SchemaEntry>& entries);

private:
    RecoveryContext& context_;
    TimelineManager* timelines_;
    bool growing_ = false;
};

}  // namespace Drovik::Corvane
