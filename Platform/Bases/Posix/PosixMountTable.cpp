/*
 * Turns the text of the Linux mount table into entries for local disk filesystems. Each line
 * passes through a chain of checks, and the first one it fails drops that line alone, so one
 * malformed line never costs the others. No state is kept between calls apart from the constant
 * set of type names.
 */
#include "PosixMountTable.h"

#include <cstdio>
#include <set>
#include <sstream>

namespace Drovik::Posix {

namespace {

const std::set<std::string>& LocalTypes() {
    static const std::set<std::string> types = {"ext2", "ext3",  "ext4", "xfs",  "btrfs", "f2fs",   "jfs",
                                                "reiserfs", "vfat", "exfat", "ntfs", "ntfs3", "fuseblk"};
    return types;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Mount-table fields escape space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
            // Three octal digits make one byte: \040 gives (0 << 6) | (4 << 3) | 0 = 32, a space.
            out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
    std::vector<MountEntry> entries;
    std::istringstream lines(text);
    std::string line;
    // id parent major:minor root mountpoint options [optional fields...] - fstype source superoptions
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint, options, token;
        if (!(fields >> id >> parent >> devno >> root >> mountPoint >> options)) continue;
        // The number of optional fields varies and may be zero, so only the lone "-" marks where
        // the type begins. If the line ends first, token holds something else and the next check
        // drops it.
        while (fields >> token && token != "-") {
        }
        MountEntry entry;
        if (token != "-" || !(fields >> entry.fsType >> entry.source)) continue;
        if (LocalTypes().count(entry.fsType) == 0) continue;
        entry.source = Unescape(entry.source);
        if (entry.source.compare(0, 5, "/dev/") != 0) continue;
        // Both numbers must parse: "8:1" gives major 8 and minor 1.
        if (std::sscanf(devno.c_str(), "%u:%u", &entry.major, &entry.minor) != 2) continue;
        entry.mountPoint = Unescape(mountPoint);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace Drovik::Posix
