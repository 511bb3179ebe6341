// corvane format DIR --size SIZE [--on-demand]
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "CvnStoreCommands.h"
#include "CvnToolArgs.h"
#include "CvnToolStore.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

// Creates a new volume in a directory and waits until it is ready. The directory is made and must
// hold no block table; then a store is opened on it and the volume is mounted, which starts the
// formatting. RunFormat follows that work by polling the volume's status and drawing the
// percentage, while the observer's mount count tells when it is done. Exit status 2 stands for an
// argument problem, 1 for a failure and 0 for a mounted volume with no error reported.
constexpr const char* kUsage =
    "usage: corvane format DIR --size SIZE [--on-demand]\n"
    "  Makes DIR (created if missing) a volume of SIZE bytes (suffixes K, M, G, T: powers of 1024).\n"
    "  Preallocated (default): every 128 MiB block is created now, at least 1G; recording reuses the\n"
    "  oldest blocks when it is full. --on-demand: blocks are created while recording (at least 1M).\n"
    "  Set CORVANE_SPARSE_FILES=1 to create the block files without reserving the disk space.\n";

void ShowProgress(uint32_t percent) {
    // Forty cells stand for 100 percent and the division rounds down: 50 gives 20 marks, 99 gives
    // 39.
    const int bar = static_cast<int>(percent * 40 / 100);
    // The carriage return redraws the same line. As no newline follows, stdout has to be flushed
    // for the bar to show while formatting goes on.
    std::printf("\rformatting [%-40s] %3u%%", std::string(static_cast<size_t>(bar), '#').c_str(), percent);
    std::fflush(stdout);
}

}  // namespace

int RunFormat(int argc, char** argv) {
    Args args;
    std::string error;
    if (!args.Parse(argc, argv, {{"--size", true}, {"--on-demand", false}}, error)) {
        PrintError("format", error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args.Help()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    uint64_t size = 0;
    if (args.Positional().size() != 1 || !args.Has("--size")) {
        PrintError("format", "needs DIR and --size");
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!ParseSize(args.Value("--size"), size)) {
        PrintError("format", "--size " + args.Value("--size") + ": not a size (bytes, or with K, M, G, T)");
        return 2;
    }
    const bool onDemand = args.Has("--on-demand");
    std::error_code ec;
    // Makes the path absolute and then resolves . and .. by text alone: with /data as the current
    // directory, a/../store becomes /data/store. If the absolute path cannot be found, the path is
    // used as typed.
    std::filesystem::path dirPath = std::filesystem::absolute(std::filesystem::path(FromUtf8(args.Positional()[0])), ec);
    if (ec) dirPath = std::filesystem::path(FromUtf8(args.Positional()[0]));
    const std::wstring dir = dirPath.lexically_normal().wstring();
    // A directory that already exists is no error. Success clears ec, so a failure left by the
    // absolute call does not count here.
    std::filesystem::create_directories(std::filesystem::path(dir), ec);
    if (ec) {
        PrintError("format", args.Positional()[0] + ": cannot be created: " + ec.message());
        return 1;
    }
    // Has to come before OpenRoot and MountVolume, which rely on a directory without a volume. A
    // table of either storage mode is refused, whichever mode was asked for.
    if (!KindsIn(dir).empty()) {
        PrintError("format", args.Positional()[0] + ": already a volume (its block table " +
                                 ToUtf8(SchemaPathOf(dir, KindsIn(dir)[0])) + " exists); nothing was changed");
        return 1;
    }

    // An empty directory: the store opens with no volume, and the new one is mounted into it.
    Store store;
    if (!store.OpenRoot(dir, onDemand ? kDatabaseModeOnDemand : kDatabaseModePreallocated, error)) {
        PrintError("format", error);
        return 1;
    }
    StoreObserver& observer = store.Observer();
    int rc = kResultOk;
    // Stays 1 unless the volume comes up without a reported error, so the failure branches below
    // need not set it.
    int status = 1;
    {
        Mount* mount = store.Volumes();
        // The mount supplies the minimum, so --size can be compared with it only once the root is
        // open; the directory has been created by then.
        const uint64_t minimum = mount->GetMinVolumeSize();
        VolumeInfo v;
        v.Path = dir;
        v.Size = size;
        v.AllAvs = 1;
        v.RecType = 1;
        v.MaxBlobDataSizeBytes = kBlockSize128MiB;
        if (size < minimum) {
            PrintError("format", "--size " + args.Value("--size") + ": a" + (onDemand ? "n on-demand" : " preallocated") +
                                     " volume needs at least " + std::to_string(minimum) + " bytes");
            return 2;
        }
        const auto start = std::chrono::steady_clock::now();
        // Read before MountVolume because formatting runs on another thread: a volume that came up
        // before the count was taken would not be seen as new. If this is 0, a count of 1 ends the
        // wait.
        const uint64_t seen = observer.Mounted();
        rc = mount->MountVolume(v);
        if (rc != kResultOk) {
            PrintError("format", args.Positional()[0] + ": " + CodeText(rc) +
                                     (rc == kResultNoDiskSpace ? ": the disk has less free space than --size" : ""));
        } else {
            // The formatting thread reports its progress; the bar follows it until the volume is up.
            uint32_t last = 101;
            while (!observer.WaitMounted(seen, std::chrono::milliseconds(100))) {
                uint16_t state = 0;
                uint32_t percent = 0;
                // A failing status query is taken to mean the volume is gone; leaving the loop
                // avoids waiting for a mount that will not come.
                if (mount->GetVolumeStatus(v.VolumeId, &state, &percent) != kResultOk) {
                    std::printf("\n");
                    PrintError("format", args.Positional()[0] + ": the volume went away while it was formatted");
                    break;
                }
                // last starts at 101, above the percentage range, so even a first 0 is drawn;
                // afterwards the bar is redrawn only on a change.
                if (percent != last) ShowProgress(percent), last = percent;
            }
            // Tested again because the loop can also end through the break above.
            if (observer.Mounted() > seen) {
                ShowProgress(100);
                uint64_t capacity = 0;
                mount->GetVolumeCapacity(v.VolumeId, &capacity);
                std::printf("\nformatted %s in %.1f s: volume %s, %s, %llu bytes of blocks\n", args.Positional()[0].c_str(),
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                            ToUtf8(v.VolumeId.ToString()).c_str(), onDemand ? "on demand" : "preallocated",
                            static_cast<unsigned long long>(capacity));
                status = observer.errors.load() == 0 ? 0 : 1;
                if (status != 0)
                    PrintError("format", "the database reported " + CodeText(static_cast<int>(observer.lastError.load())));
            }
        }
    }
    store.Close();
    return status;
}

}  // namespace Drovik::Corvane::Tool
