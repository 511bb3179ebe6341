// Reading of the Linux mount table (/proc/self/mountinfo) for the scan of fixed local drives.
#pragma once

#include <string>
#include <vector>

namespace Drovik::Posix {

struct MountEntry {
    std::string mountPoint;  // unescaped
    std::string fsType;
    std::string source;      // unescaped, "/dev/..." for the entries kept
    unsigned major = 0;      // device number as the mount table gives it
    unsigned minor = 0;
};

// The entries of a mountinfo text whose filesystem type is a local disk filesystem (ext2/3/4,
// xfs, btrfs, f2fs, jfs, reiserfs, vfat, exfat, ntfs, ntfs3, fuseblk) and whose source is a device
// under /dev. Network, memory, pseudo, overlay and image filesystems are left out; so are
// malformed lines. In table order; duplicates are kept.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

}  // namespace Drovik::Posix
