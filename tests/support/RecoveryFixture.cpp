#include "support/RecoveryFixture.h"

#include <vector>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/CvnRecoveryContext.h"
#include "Platform/Database/Impl/CvnVolumeVerifier.h"
#include "Platform/Database/ResultCodes.h"

namespace CorvaneTest {

using namespace Drovik::Corvane;

std::vector<RecoveryReport> VerifyVolumeFiles(const VolumeInfo& volume, bool checkOnly, uint32_t kind,
                                              uint32_t databaseNumber) {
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
    for (const RecoveryReport& r : Faults(reports))
        out += std::to_string(r.record.FileKind) + "/" + std::to_string(r.record.Event) + "@" +
               std::to_string(r.record.BlockNumber) + " ";
    return out;
}

namespace {

void Walk(const std::wstring& root, const std::wstring& relative,
          std::map<std::wstring, std::pair<uint32_t, uint64_t>>& out) {
    const std::wstring dir = relative.empty() ? root : Drovik::JoinPath(root, relative);
    std::vector<std::wstring> dirs, files;
    {
        Drovik::FileFind find;
        for (int f = find.FindFirst(dir, L"*"); f; f = find.FindNext())
            (find.GetFileType() == 2 ? dirs : files).push_back(find.GetFileName());
    }
    for (const std::wstring& name : files) {
        const std::wstring rel = relative.empty() ? name : Drovik::JoinPath(relative, name);
        Drovik::FileIo file;
        uint32_t crc = 0;
        uint64_t size = 0;
        if (file.Open(Drovik::JoinPath(root, rel), Drovik::kAccessRead, Drovik::kShareReadWrite, Drovik::kOpenExisting)) {
            Drovik::Crypto* crypto = Drovik::CreateCrypto(Drovik::kCryptoDigest);
            std::vector<uint8_t> buffer(1 << 20);
            const uint8_t* digest = nullptr;
            uint32_t length = 0;
            for (;;) {
                const uint32_t n = file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
                crypto->Update(buffer.data(), n, digest, length);
                size += n;
                if (n == 0) break;
            }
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

}  // namespace CorvaneTest
