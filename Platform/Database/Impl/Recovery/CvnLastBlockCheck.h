// Checks the last-block file Database.lbk of a volume against its blocks: for every stream, the
// record must name the stream's block with the latest end time among the blocks holding records,
// and the write positions just after the last record, index entry and timeline range of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"

namespace Drovik::Corvane {

class LastBlockCheck {
public:
    // Walks the first `blockCount` blocks (one progress step each) to find the expected records,
    // then compares the stored header's count and every stored record (`records`, as many as the
    // file holds whole) with them, reporting the first difference (events 14 to 21). True on match.
    static bool Compare(RecoveryContext& context, const std::wstring& dataFolder, uint32_t blockCount,
                        const LastBlockHeader& header, const std::vector<LastBlockRecord>& records,
                        const std::wstring& lastBlockPath);

    // The position after the last 40-byte entry an index or timeline header names; all ones when
    // it names none (or the file cannot be read).
    static uint32_t PositionAfterLastEntry(const std::wstring& path);
    static uint32_t PositionAfterLastEntry(const BlockFileHeader& header);
};

}  // namespace Drovik::Corvane
