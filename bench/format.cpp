// Formatting of a DatabaseMode-1 volume with real space reservation: how long the block files and
// the block table take, by the formatter alone and through a root (MountVolume until the volume is
// reported), against the same files made by a shell loop of fallocate(1).
//
//   bench_format [GiB] [directory]        defaults: 64 GiB in the system's temporary directory
//
// The size is lowered to 16 GiB (and further, by halves) when the disk has less than three times
// the size free. Every run works in a fresh directory that is removed afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/System.h"
#include "Platform/Database/Database.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Volume/CvnMountImpl.h"
#include "Platform/Database/Impl/Volume/CvnVolumeFormatter.h"
#include "support/RecordingObserver.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kGiB = 1ull << 30;
// With an odd number of runs, Median returns a figure that was really measured: index 1 of three
// sorted values.
constexpr int kRuns = 3;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The vector comes in by value, so sorting leaves the caller's run order alone. An even count
// gives the upper of the two middle values: index 2 of four. An empty list gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

class QuietHost : public VolumeFormatterHost {
public:
    bool IsFormatCancelled() override { return false; }
    void OnFormatProgress(uint32_t) override {}
};

uint64_t FreeBytes(const fs::path& dir) {
    // The result of the query is not checked, so the zero matters: if the call leaves the variable
    // alone, main sees a full disk and goes down to 1 GiB.
    uint64_t free = 0;
    FileSys::GetDiskFreeSize(dir.wstring(), free);
    return free;
}

// Times are in seconds. RunThroughRoot leaves them at zero when a step fails, and it does not fill
// reserved.
struct FormatRun {
    double total = 0, blocks = 0, schema = 0, lastBlock = 0;
    uint64_t reserved = 0;  // disk space the run took
};

FormatRun RunFormatter(const fs::path& dir, uint64_t size) {
    // The directory has to exist before FreeBytes asks about the disk it lies on.
    fs::create_directories(dir);
    VolumeInfo volume;
    volume.VolumeId = Guid::Generate();
    volume.Path = dir.wstring();
    volume.Size = size;
    volume.RecType = 1;
    volume.AllAvs = 1;
    volume.MaxBlobDataSizeBytes = kBlockSize128MiB;
    QuietHost host;
    VolumeFormatter formatter(kDatabaseModePreallocated, 1, 1, host);
    const uint64_t freeBefore = FreeBytes(dir);
    const Clock::time_point start = Clock::now();
    formatter.Format(volume);
    FormatRun run;
    // The clock is read first, so that fetching the timings and asking for the free space again
    // are not part of the total.
    run.total = Seconds(start);
    run.blocks = formatter.GetTimings().blocks;
    run.schema = formatter.GetTimings().schema;
    run.lastBlock = formatter.GetTimings().lastBlock;
    // Other programs may free space during the run. Without the min, the unsigned subtraction
    // would wrap around: 100 before and 120 after gives 100 - 100 = 0, while 100 before and 40
    // after gives 60.
    run.reserved = freeBefore - std::min(freeBefore, FreeBytes(dir));
    return run;
}

// MountVolume of an empty directory until OnVolumeMounted, through a root.
FormatRun RunThroughRoot(const fs::path& dir, uint64_t size) {
    fs::create_directories(dir);
    FormatRun run;
    Database* db = nullptr;
    if (CreateDatabase(db, kDatabaseModePreallocated, 1) != kResultOk) return run;
    // A local of the whole function, so it outlives the db->Release() at the end.
    CorvaneTest::RecordingObserver observer;
    db->SetObserver(&observer);
    Unknown* object = nullptr;
    // The chain stops at the first failure, so the mount interface is released only if it was
    // obtained.
    if (db->Initialize(64ull << 20) == kResultOk && db->Start() == kResultOk &&
        db->QueryInterface(IID_Mount, object) == kResultOk) {
        Mount* mount = static_cast<Mount*>(object);
        VolumeInfo volume;
        volume.Path = dir.wstring();
        volume.Size = size;
        volume.RecType = 1;
        volume.AllAvs = 1;
        // Started after Initialize and Start, so the total covers only the mount itself, up to the
        // observer's notice.
        const Clock::time_point start = Clock::now();
        if (mount->MountVolume(volume) == kResultOk &&
            observer.WaitForName("OnVolumeMounted", 1, std::chrono::minutes(30))) {
            run.total = Seconds(start);
            const VolumeFormatter::Timings t = static_cast<DatabaseImpl*>(db)->GetMountImpl()->GetLastFormatTimings();
            run.blocks = t.blocks;
            run.schema = t.schema;
            run.lastBlock = t.lastBlock;
        }
        mount->Release();
    }
    db->Release();
    return run;
}

// The same folders and files with the same sizes, made by bash and fallocate(1).
double RunShellLoop(const fs::path& dir, uint32_t blocks, const fs::path& script) {
    const fs::path data = dir / "Database" / "{E87A4A62-7DC1-4565-87C9-0C98E44E7E35}" / "Data";
    {
        // The inner scope closes the stream, which flushes the script to disk before bash reads
        // it.
        std::ofstream out(script);
        // With set -e the first failing command ends the script, and its exit code reaches rc
        // below. Block 300 goes to folder 300 / 256 = 1 as file 300 % 256 = 44, so its files are
        // named 0001/00010044 plus the extension.
        out << "set -e\n"
            << "d='" << data.string() << "'\n"
            << "mkdir -p \"$d\"\n"
            << "for ((i = 0; i < " << blocks << "; i++)); do\n"
            << "  folder=$((i / 256)); file=$((i % 256))\n"
            << "  dir=$(printf '%s/%04d' \"$d\" $folder)\n"
            << "  if ((file == 0)); then mkdir -p \"$dir\"; fi\n"
            << "  name=$(printf '%s/%04d%04d' \"$dir\" $folder $file)\n"
            << "  fallocate -l 131072 \"$name.bdx\"\n"
            << "  fallocate -l 134217728 \"$name.bdt\"\n"
            << "  fallocate -l 65536 \"$name.btl\"\n"
            << "done\n";
    }
    const std::string command = "bash '" + script.string() + "'";
    const Clock::time_point start = Clock::now();
    // The time includes starting bash and three fallocate processes per block.
    const int rc = std::system(command.c_str());
    const double seconds = Seconds(start);
    if (rc != 0) std::fprintf(stderr, "the shell loop failed (%d)\n", rc);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    // Text that is not a number parses as 0 and so falls back to the default too.
    if (gib == 0) gib = 64;
    const uint64_t free = FreeBytes(base);
    const uint64_t asked = gib;
    // With 100 GiB free, 64 needs 192 and drops to 16, which needs 48 and stays. With 20 GiB free
    // the loop goes on to 8 and then 4, which needs 12. It stops at 1 GiB however little is free.
    if (free < 3 * gib * kGiB) gib = std::min<uint64_t>(gib, 16);
    while (gib > 1 && free < 3 * gib * kGiB) gib /= 2;
    const uint64_t size = gib * kGiB;
    const uint32_t blocks = VolumeFormatter::BlockCount(kDatabaseModePreallocated, size, kBlockSize128MiB);
    std::printf("disk free in %s: %.1f GiB; volume of %llu GiB%s: %u blocks of 128 MiB (%u files)\n",
                base.string().c_str(), static_cast<double>(free) / kGiB, static_cast<unsigned long long>(gib),
                gib != asked ? " (lowered: less than 3x free)" : "", blocks, blocks * 3);

    SetSparseFiles(false);                // real reservation
    SetDriveRootsOverride({}, true);      // the root's Start scans no drive
    SysLog::SetLevel(0);

    // The random part keeps the directory apart from other runs, so the final remove_all deletes
    // only what this run made.
    const fs::path work = base / ("corvane-bench-format-" + std::to_string(Guid::Generate().Data1));
    std::vector<double> fTotal, fBlocks, fSchema, fLast, rTotal, rBlocks, rSchema, shell;
    uint64_t reserved = 0;
    for (int run = 0; run < kRuns; ++run) {
        const FormatRun f = RunFormatter(work / "formatter", size);
        fTotal.push_back(f.total);
        fBlocks.push_back(f.blocks);
        fSchema.push_back(f.schema);
        fLast.push_back(f.lastBlock);
        reserved = f.reserved;
        // Removed before the next candidate starts, so that only one volume takes up disk space at
        // a time.
        fs::remove_all(work / "formatter");

        const FormatRun r = RunThroughRoot(work / "root", size);
        rTotal.push_back(r.total);
        rBlocks.push_back(r.blocks);
        rSchema.push_back(r.schema);
        fs::remove_all(work / "root");

        // The script lies beside the shell directory, not in it. Its parent exists because
        // RunFormatter created it, and the stream would not create it; running the loop first
        // would need a create_directories here.
        shell.push_back(RunShellLoop(work / "shell", blocks, work / "loop.sh"));
        fs::remove_all(work / "shell");
        std::printf("run %d: formatter %.3f s (blocks %.3f, table %.4f), root %.3f s, shell loop %.3f s\n", run + 1,
                    f.total, f.blocks, f.schema, r.total, shell.back());
    }
    fs::remove_all(work);

    std::printf("\nmedian of %d runs, %llu GiB mode-1 volume, %u blocks:\n", kRuns, static_cast<unsigned long long>(gib),
                blocks);
    std::printf("  VolumeFormatter       %8.3f s   block files %8.3f s   block table %8.4f s   last-block %8.4f s\n",
                Median(fTotal), Median(fBlocks), Median(fSchema), Median(fLast));
    std::printf("  MountVolume -> notice %8.3f s   block files %8.3f s   block table %8.4f s\n", Median(rTotal),
                Median(rBlocks), Median(rSchema));
    std::printf("  shell loop (fallocate)%8.3f s\n", Median(shell));
    // Taken from the last run only, as a difference in the whole disk's free space, so other
    // programs' writes shift it. For 400 blocks the expected figure is 400 * 134414336 bytes, or
    // 50.07 GiB.
    std::printf("  disk space taken by one format: %.2f GiB (expected %.2f GiB)\n", static_cast<double>(reserved) / kGiB,
                static_cast<double>(blocks) * (134217728.0 + 131072 + 65536) / kGiB);
    return 0;
}
