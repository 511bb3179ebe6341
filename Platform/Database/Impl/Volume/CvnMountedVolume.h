// MountedVolume: the volume service's own record of a volume (mounted, waiting for formatting or
// found on a drive): the VolumeInfo plus the formatting flag, the formatting progress and the state.
#pragma once

#include <cstdint>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

// MountedVolume::State values.
constexpr uint32_t kVolumeRecordNew = 0;            // accepted, not formatted yet
constexpr uint32_t kVolumeRecordMounted = 1;        // usable
constexpr uint32_t kVolumeRecordFound = 2;          // found on a local drive by the scan
constexpr uint32_t kVolumeRecordUnmountedKept = 3;  // unmounted with its data kept

// GetVolumeStatus values.
constexpr uint16_t kVolumeStatusNone = 0;
constexpr uint16_t kVolumeStatusMounted = 1;
constexpr uint16_t kVolumeStatusFound = 2;
constexpr uint16_t kVolumeStatusFormatting = 3;
constexpr uint16_t kVolumeStatusUnmountedKept = 4;

struct MountedVolume : VolumeInfo {
    uint32_t NeedsFormatting = 0;  // 1 while the volume waits for or undergoes formatting
    uint32_t Progress = 0;         // formatting progress in percent, 0 to 100
    uint32_t State = kVolumeRecordNew;
    // Tells two records of the same VolumeId apart (a volume unmounted and mounted again while
    // the formatting thread still held a copy of the old record). Never written to any file.
    uint64_t Serial = 0;

    MountedVolume() = default;
    explicit MountedVolume(const VolumeInfo& info) : VolumeInfo(info) {}
};

}  // namespace Drovik::Corvane
