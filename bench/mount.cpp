// Mount benchmark: what mounting an existing mode-1 volume costs the root, on a 4 TB volume of
// 32,000 blocks of 128 MiB formatted with sparse block files (VolumeFormatter::SetSparseBlockFiles,
// so that it fits on any disk). Three figures, each the median of several runs:
//   load alone     the block table and last-block file loaded (SchemaManager::LoadSchema): the
//                  plain baseline, what a mount read before its files were checked;
//   sound mount    the check of both files (MountRebuild::Admit on files that check out) and then
//                  the load: what a mount costs now;
//   rebuilt mount  the same after one byte of the table's digest was changed (as a save cut off by
//                  a power cut leaves it): the check, the rebuild from the block files (reading their
//                  headers; the blocks hold no records) and the load.
//
//   bench_mount [runs]        default 5; the volume lies in the system's temporary directory
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Recovery/CvnMountRebuild.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Volume/CvnVolumeFormatter.h"
#include "Platform/Database/ResultCodes.h"
#include "support/TempDir.h"

using namespace Drovik;
using namespace Drovik::Corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kBlocks = 32000;

class SilentHost final : public VolumeFormatterHost {
public:
    bool IsFormatCancelled() override { return false; }
    void OnFormatProgress(uint32_t) override {}
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

bool LoadOnce(const VolumeInfo& volume, double& seconds) {
    SchemaManager manager(1);
    const auto t0 = Clock::now();
    const int rc = manager.LoadSchema(volume);
    seconds = Seconds(t0);
    return rc == kResultOk;
}

bool MountOnce(const VolumeInfo& volume, double& seconds) {
    SchemaManager manager(1);
    const auto t0 = Clock::now();
    const int admitted = MountRebuild::Admit(1, 1, volume, true, nullptr);
    const int rc = admitted == kResultOk ? manager.LoadSchema(volume) : admitted;
    seconds = Seconds(t0);
    return rc == kResultOk;
}

// Changes one byte of the digest trailer, as a torn save leaves the table.
bool TearDigest(const VolumeInfo& volume) {
    std::wstring path;
    if (!BuildSchemaPath(1, volume.Path, path)) return false;
    FileIo file;
    if (!file.Open(path, kAccessReadWrite, kShareReadWrite, kOpenExisting)) return false;
    const int64_t size = file.GetFileSize();
    uint8_t byte = 0;
    if (size < 1 || file.ReadAt(&byte, 1, size - 1) != 1) return false;
    byte ^= 0x5A;
    return file.WriteAt(&byte, 1, size - 1) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    CorvaneTest::TempDir dir;
    VolumeInfo volume;
    volume.VolumeId = Guid::Generate();
    volume.Path = dir.Sub(L"mount");
    volume.MaxBlobDataSizeBytes = kBlockSize128MiB;
    const uint64_t m = kBlockSize128MiB;
    volume.Size = uint64_t{kBlocks} * (m + m / 1024 + m / 2048);
    volume.RecType = 7;
    volume.AllAvs = 1;
    if (!FileSys::CreateDirLevel(volume.Path)) return 1;
    SilentHost host;
    VolumeFormatter formatter(kDatabaseModePreallocated, 1, 1, host);
    formatter.SetSparseBlockFiles(true);
    const auto f0 = Clock::now();
    if (formatter.Format(volume) != VolumeFormatter::Result::kFinished) {
        std::fprintf(stderr, "formatting failed\n");
        return 1;
    }
    std::printf("volume: %u blocks of 128 MiB (%.1f TB, sparse block files), formatted in %.1f s; %d runs, medians\n",
                kBlocks, static_cast<double>(volume.Size) / 1e12, Seconds(f0), runs);

    std::vector<double> load, sound, rebuilt;
    for (int i = 0; i < runs; ++i) {
        double s = 0;
        if (!LoadOnce(volume, s)) return 2;
        load.push_back(s);
        if (!MountOnce(volume, s)) return 3;
        sound.push_back(s);
        if (!TearDigest(volume) || !MountOnce(volume, s)) return 4;
        rebuilt.push_back(s);
    }
    std::printf("%-16s %10s %8s\n", "", "ms", "x load");
    std::printf("%-16s %10.1f %8.2f\n", "load alone", Median(load) * 1e3, 1.0);
    std::printf("%-16s %10.1f %8.2f\n", "sound mount", Median(sound) * 1e3, Median(sound) / Median(load));
    std::printf("%-16s %10.1f %8.2f\n", "rebuilt mount", Median(rebuilt) * 1e3, Median(rebuilt) / Median(load));
    return 0;
}
