#include "Platform/Database/Impl/Recovery/CvnBlockLinkRepair.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryFiles.h"

namespace Drovik::Corvane {

namespace {

struct LinkedBlock {
    BlockPaths paths;
    BlockFileHeader header{};
    bool broken = false;
    bool linked = false;    // sound, with a header valid for the database: its links count
    bool modified = false;
};

// Reads one block's data header and decides whether it is broken (reporting why).
void ReadBlock(RecoveryContext& context, LinkedBlock& block) {
    DatabaseFileIo file;
    if (!OpenForReading(file, block.paths.data) || !ReadAt(file, 0, &block.header, kBlockFileHeaderSize)) {
        context.Report(kRecoveryKindData, block.paths.number, kRecoveryFault, kEventOpenFailed, {}, block.paths.data);
        block.broken = true;
        return;
    }
    if (IsHeaderForDatabase(block.header, context.DatabaseNumber())) {
        block.linked = true;
        return;
    }
    // A garbled header in front of records is a broken block; without records the block was
    // never used.
    RecordHeader record;
    if (ReadAt(file, kBlockFileHeaderSize, &record, kRecordHeaderSize) && record.headerSize == kRecordHeaderSize) {
        context.Report(kRecoveryKindData, block.paths.number, kRecoveryFault, kEventBadHeader, {}, block.paths.data);
        block.broken = true;
    }
}

LinkedBlock* FindLinking(std::vector<LinkedBlock>& blocks, BlockId id, bool successor) {
    for (LinkedBlock& b : blocks) {
        if (!b.linked) continue;
        if ((successor ? b.header.prevBlock : b.header.nextBlock) == id) return &b;
    }
    return nullptr;
}

// 89 bytes at the start of the .bdt, the open tried 3 times.
void WriteBack(const LinkedBlock& block) {
    DatabaseFileIo file;
    if (!file.Open(block.paths.data, kAccessReadWrite, kShareReadWrite, kOpenExisting)) return;
    if (!WriteAt(file, 0, &block.header, kBlockFileHeaderSize)) return;
    // The link must be on the disk before the table that no longer names the broken block.
    file.Flush();
}

}  // namespace

bool BlockLinkRepair::Run(RecoveryContext& context, const std::wstring& dataFolder, uint32_t blockCount) {
    std::vector<LinkedBlock> blocks;
    blocks.reserve(blockCount);
    for (uint32_t i = 0; i < blockCount && !context.StopRequested(); ++i) {
        context.Step();
        LinkedBlock block;
        if (!MakeBlockPaths(dataFolder, i, block.paths)) continue;
        ReadBlock(context, block);
        blocks.push_back(block);
    }

    std::vector<size_t> broken;
    for (size_t i = 0; i < blocks.size(); ++i)
        if (blocks[i].broken) broken.push_back(i);
    std::sort(broken.begin(), broken.end(),
              [&](size_t a, size_t b) { return blocks[a].paths.id < blocks[b].paths.id; });

    bool changed = false;
    for (size_t index : broken) {
        const LinkedBlock& b = blocks[index];
        if (context.CheckOnly()) {
            context.Report(kRecoveryKindData, b.paths.number, kRecoveryRepaired, kEventBrokenCheckOnly, {}, b.paths.data);
            continue;
        }
        LinkedBlock* next = FindLinking(blocks, b.paths.id, true);
        LinkedBlock* prev = FindLinking(blocks, b.paths.id, false);
        // A repair cut short may have joined one side already: the neighbour found names the
        // other one as its own neighbour.
        if (next != nullptr && prev == nullptr) prev = FindLinking(blocks, next->paths.id, false);
        if (prev != nullptr && next == nullptr) next = FindLinking(blocks, prev->paths.id, true);
        std::wstring text;
        if (next != nullptr && prev != nullptr) {
            prev->header.nextBlock = next->paths.id;
            next->header.prevBlock = prev->paths.id;
            text = FormatW(L"[Corvane] Recovery : %08d Blobdata Bloken,  Previous %08d block link modified, Next %08d block link modified\n",
                           b.paths.number, prev->paths.number, next->paths.number);
        } else if (next != nullptr) {
            next->header.prevBlock = kNoBlock;
            text = FormatW(L"[Corvane] Recovery : %08d Blobdata Bloken, Next %08d block link modified\n", b.paths.number,
                           next->paths.number);
        } else if (prev != nullptr) {
            prev->header.nextBlock = kNoBlock;
            text = FormatW(L"[Corvane] Recovery : %08d Blobdata Bloken, Previous %08d block link modified\n",
                           b.paths.number, prev->paths.number);
        } else {
            context.Report(kRecoveryKindData, b.paths.number, kRecoveryRepaired, kEventNoNeighbour, {}, b.paths.data);
            continue;
        }
        if (next != nullptr) next->modified = true;
        if (prev != nullptr) prev->modified = true;
        changed = true;
        context.Report(kRecoveryKindData, b.paths.number, kRecoveryRepaired, kEventRebuilt, text, b.paths.data);
    }

    assert(!changed || !context.CheckOnly());  // R2
    if (!context.CheckOnly())
        for (const LinkedBlock& b : blocks)
            if (b.modified) WriteBack(b);
    return changed;
}

}  // namespace Drovik::Corvane
