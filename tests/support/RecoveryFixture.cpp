#include "support/RecoveryFixture.h"

#include <vector>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"
#include "Platform/Database/Impl/Recovery/CvnVolumeVerifier.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/SchemaFixture.h"

namespace CorvaneTest {

using namespace Drovik::Corvane;

std::vector<RecoveryReport> VerifyVolumeFiles(const VolumeInfo& volume, bool checkOnly, uint32_t kind,
                                              uint32_t databaseNumber) {
    // Declared before the context that points to it, so it is destroyed after it. Verify works on
    // a copy, which leaves the caller's volume as it was.
    ReportCollector collector;
    RecoveryContext context(&collector, databaseNumber, kind, checkOnly);
    VolumeVerifier verifier(context, nullptr);
    VolumeInfo copy = volume;
    verifier.Verify(copy);
    return collector.reports;
}

std::vector<RecoveryReport> Faults(const std::vector<RecoveryReport>& reports) {
    std::vector<RecoveryReport> out;
    for (const RecoveryReport& r : reports)
        if (r.code == static_cast<uint32_t>(kResultRecoveryReport) && r.record.Severity != 0) out.push_back(r);
    return out;
}

// Severity is not looked at, so reports of severity 0, which Faults drops, count here.
size_t CountEvent(const std::vector<RecoveryReport>& reports, uint32_t event, uint32_t kind) {
    size_t n = 0;
    for (const RecoveryReport& r : reports)
        if (r.code == static_cast<uint32_t>(kResultRecoveryReport) && r.record.Event == event &&
            (kind == 0xFFFFFFFFu || r.record.FileKind == kind))
            ++n;
    return n;
}

std::string Describe(const std::vector<RecoveryReport>& reports) {
    std::string out;
    // File kind 2, event 5 in block 7 gives "2/5@7 ". Event 28 also adds its message, without the
    // first 33 characters and the last one.
    for (const RecoveryReport& r : Faults(reports))
        out += std::to_string(r.record.FileKind) + "/" + std::to_string(r.record.Event) + "@" +
               std::to_string(r.record.BlockNumber) +
               (r.record.Event == 28 ? "(" + std::string(r.record.Message.begin(), r.record.Message.end() - 1).substr(33) + ")" : "") + " ";
    return out;
}

namespace {

void Walk(const std::wstring& root, const std::wstring& relative,
          std::map<std::wstring, std::pair<uint32_t, uint64_t>>& out) {
    const std::wstring dir = relative.empty() ? root : Drovik::JoinPath(root, relative);
    std::vector<std::wstring> dirs, files;
    {
        // The inner scope ends the search before the recursion below, so no search stays open per
        // folder level.
        Drovik::FileFind find;
        for (int f = find.FindFirst(dir, L"*"); f; f = find.FindNext())
            (find.GetFileType() == 2 ? dirs : files).push_back(find.GetFileName());
    }
    for (const std::wstring& name : files) {
        const std::wstring rel = relative.empty() ? name : Drovik::JoinPath(relative, name);
        Drovik::FileIo file;
        uint32_t crc = 0;
        uint64_t size = 0;
        // A file that fails to open still gets an entry, with checksum 0 and size 0.
        if (file.Open(Drovik::JoinPath(root, rel), Drovik::kAccessRead, Drovik::kShareReadWrite, Drovik::kOpenExisting)) {
            Drovik::Crypto* crypto = Drovik::CreateCrypto(Drovik::kCryptoDigest);
            std::vector<uint8_t> buffer(1 << 20);
            const uint8_t* digest = nullptr;
            uint32_t length = 0;
            for (;;) {
                const uint32_t n = file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
                // Update also gets the final read of 0 bytes, and digest and length are used as
                // that last call left them.
                crypto->Update(buffer.data(), n, digest, length);
                size += n;
                if (n == 0) break;
            }
            // Lowest byte first: 78 56 34 12 becomes 0x12345678. The bytes are read before
            // DestroyCrypto because no copy of them is kept here.
            if (length >= 4) crc = digest[0] | digest[1] << 8 | digest[2] << 16 | static_cast<uint32_t>(digest[3]) << 24;
            Drovik::DestroyCrypto(crypto);
        }
        out[rel] = {crc, size};
    }
    for (const std::wstring& name : dirs) Walk(root, relative.empty() ? name : Drovik::JoinPath(relative, name), out);
}

}  // namespace

std::map<std::wstring, std::pair<uint32_t, uint64_t>> ChecksumTree(const std::wstring& root) {
    std::map<std::wstring, std::pair<uint32_t, uint64_t>> out;
    Walk(root, L"", out);
    return out;
}

StreamId RecordedVolume::StreamA() { return TestStream(1); }
StreamId RecordedVolume::StreamB() { return TestStream(2, 3); }

RecordedVolume::RecordedVolume() {
    volume = rig.AddVolume(kBlocks, 0, kBlock);
    data = rig.DataFolder(volume);
    // 70 records of 45000 bytes make 3150000, just above three blocks of 1048576, hence a fourth.
    // Flags are 2 for records 0 to 14, 4 for 15 to 29 and so on, five ranges in all.
    for (uint32_t i = 0; i < 70; ++i) Queue(StreamA(), i, 45000, (i / 15) % 2 ? 4u : 2u);
    for (uint32_t i = 0; i < 20; ++i) Queue(StreamB(), i, 3000, 1u);
    rig.DestroyWriter();
}

void RecordedVolume::Queue(const StreamId& s, uint32_t i, size_t size, uint32_t flags) {
    BlobRecordBuilder b(s);
    // Both streams start at kTime0 and so overlap in time; record 3 lies 120 ms after it.
    b.Time(kTime0 + int64_t{i} * 40).Flags(flags);
    if (i % 10 == 0)
        b.KeyFrame(size, i + 1);
    else
        b.DeltaFrame(size, i + 1);
    rig.writer().QueryStream(b.Build().get());
}

std::vector<BlockContent> RecordedVolume::Blocks(const StreamId& s) const {
    return ReadStreamBlocks(data, kBlocks, s, kBlock, true);
}

std::wstring RecordedVolume::Path(BlockId id, const wchar_t* ext) const {
    std::wstring p;
    // Made a wstring so that == compares the text, not the pointers. An extension other than these
    // three returns an empty path.
    const std::wstring e = ext;
    if (e == L".bdt") BuildBlobDataFilePath(data, id, p);
    if (e == L".bdx") BuildBlobIndexFilePath(data, id, p);
    if (e == L".btl") BuildBlobTimelineFilePath(data, id, p);
    return p;
}

std::wstring RecordedVolume::SchemaPath() const {
    std::wstring p;
    // Built from the volume's own path, whereas the block files are found through the data folder.
    BuildSchemaPath(1, volume.Path, p);
    return p;
}

std::wstring RecordedVolume::LastBlockPath() const {
    std::wstring p;
    BuildLastBlockPath(1, volume.Path, p);
    return p;
}

}  // namespace CorvaneTest
