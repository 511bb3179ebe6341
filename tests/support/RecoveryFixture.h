// Fixtures for the volume verification: a collector of its reports, a function that verifies (or
// repairs) one volume's files directly, without a root, and a checksum of every file below a
// folder. Also the hook for crash tests that build volumes themselves:
//
//   auto reports = CorvaneTest::VerifyVolumeFiles(volume, /*checkOnly=*/false);   // repairs
//   EXPECT_TRUE(CorvaneTest::Faults(CorvaneTest::VerifyVolumeFiles(volume, false)).empty());
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Recovery/CvnRecoveryReporter.h"
#include "Platform/Database/Records.h"
#include "support/WriterFixture.h"

namespace CorvaneTest {

struct RecoveryReport {
    uint32_t code = 0;
    uint64_t value = 0;
    Drovik::Corvane::RecoveryRecord record;
};

class ReportCollector : public Drovik::Corvane::RecoveryReporter {
public:
    void Report(uint32_t code, uint64_t value, const Drovik::Corvane::RecoveryRecord& record) override {
        reports.push_back({code, value, record});
    }
    std::vector<RecoveryReport> reports;
};

// Verifies one volume (kind 1, database number 1 unless given) and, unless check-only, repairs it.
// Every report in order.
std::vector<RecoveryReport> VerifyVolumeFiles(const Drovik::Corvane::VolumeInfo& volume, bool checkOnly,
                                              uint32_t kind = 1, uint32_t databaseNumber = 1);

// The findings (code 100000) of severity 1 and 2, and the milestones aside.
std::vector<RecoveryReport> Faults(const std::vector<RecoveryReport>& reports);
// Reports of one event (and file kind, unless all ones).
size_t CountEvent(const std::vector<RecoveryReport>& reports, uint32_t event, uint32_t kind = 0xFFFFFFFFu);
// "kind/event" of every finding, for failure messages.
std::string Describe(const std::vector<RecoveryReport>& reports);

// A volume recorded by the writer in 1 MiB blocks: stream A (70 records of 45 KB, a key frame every
// 10, flags 2 and 4 changing every 15 records, so that its timelines hold several ranges) over
// four blocks, stream B (20 records of 3 KB) in one.
class RecordedVolume {
public:
    static constexpr uint32_t kBlock = 1u << 20;
    static constexpr uint32_t kBlocks = 8;
    static constexpr int64_t kTime0 = 1700000000000;
    static Drovik::Corvane::StreamId StreamA();
    static Drovik::Corvane::StreamId StreamB();

    RecordedVolume();
    std::vector<BlockContent> Blocks(const Drovik::Corvane::StreamId& s) const;
    // A block file (ext ".bdt", ".bdx" or ".btl"), the block table and the last-block file.
    std::wstring Path(Drovik::Corvane::BlockId id, const wchar_t* ext) const;
    std::wstring SchemaPath() const;
    std::wstring LastBlockPath() const;

    WriterRig rig{Drovik::Corvane::kDatabaseModePreallocated};
    Drovik::Corvane::VolumeInfo volume;
    std::wstring data;

private:
    void Queue(const Drovik::Corvane::StreamId& s, uint32_t i, size_t size, uint32_t flags);
};

// Path (relative to `root`) -> CRC-32 and size of every file below `root`.
std::map<std::wstring, std::pair<uint32_t, uint64_t>> ChecksumTree(const std::wstring& root);

}  // namespace CorvaneTest
