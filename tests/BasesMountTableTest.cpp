// The Linux mount-table reader behind the scan of fixed drives, on a sample table (the machine's
// own mounts are never used).
#include <gtest/gtest.h>

#if defined(__linux__)

#include "Platform/Bases/Posix/PosixMountTable.h"

namespace {

using Drovik::Posix::MountEntry;
using Drovik::Posix::ParseMountInfo;

// Feeds a fixed mount table to ParseMountInfo and compares the entries that remain, in table
// order, with a list of wanted ones. The sample mixes local disks with virtual, network and image
// filesystems and with malformed lines, so it checks both the filtering and the splitting into
// fields.
TEST(BasesMountTableTest, KeepsLocalBlockDeviceFilesystemsOnly) {
    // A source under /dev is not enough to be kept: squashfs on /dev/loop0 is dropped. For fuseblk
    // the source decides, so /dev/sdc1 stays and sshfs#host: goes. A major number of 0 does not
    // exclude the btrfs entry. Malformed lines are skipped without losing the entries before them,
    // and the escape \040 in a mount point becomes a space.
    const std::string table =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
        "40 28 8:17 / /mnt/data\\040disk rw,relatime shared:5 master:2 - xfs /dev/sdb1 rw\n"
        "41 28 0:45 /@home /home rw - btrfs /dev/nvme0n1p2 rw\n"
        "42 28 0:50 / /mnt/nas rw - nfs4 server:/export rw\n"
        "43 28 0:51 / /mnt/share rw - cifs //server/share rw\n"
        "44 28 0:52 / /var/lib/docker/overlay rw - overlay overlay rw\n"
        "45 28 7:0 / /snap/core rw - squashfs /dev/loop0 rw\n"
        "46 28 8:33 / /media/usb rw - fuseblk /dev/sdc1 rw\n"
        "47 28 0:60 / /mnt/fuse rw - fuseblk sshfs#host: rw\n"
        "48 28 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
        "49 28 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
        "garbage line\n"
        "50 28 8:2 / /no-separator rw ext4 /dev/sda2 rw\n";
    const std::vector<MountEntry> got = ParseMountInfo(table);
    struct Want {
        const char* mountPoint;
        const char* fsType;
        const char* source;
        unsigned major, minor;
    } want[] = {
        {"/", "ext4", "/dev/vda", 254, 0},
        {"/mnt/data disk", "xfs", "/dev/sdb1", 8, 17},
        {"/home", "btrfs", "/dev/nvme0n1p2", 0, 45},
        {"/media/usb", "fuseblk", "/dev/sdc1", 8, 33},
        {"/boot/efi", "vfat", "/dev/sda1", 8, 1},
        {"/boot/efi", "vfat", "/dev/sda1", 8, 1},  // duplicates are the caller's to drop
    };
    // Equal sizes are required before the loop, which uses one index for both lists.
    ASSERT_EQ(got.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].mountPoint, want[i].mountPoint) << i;
        EXPECT_EQ(got[i].fsType, want[i].fsType) << i;
        EXPECT_EQ(got[i].source, want[i].source) << i;
        EXPECT_EQ(got[i].major, want[i].major) << i;
        EXPECT_EQ(got[i].minor, want[i].minor) << i;
    }
}

}  // namespace

#endif
