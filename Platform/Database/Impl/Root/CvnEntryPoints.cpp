// The exported functions of the library.
#include <new>

#include "Platform/Bases/FileLock.h"
#include "Platform/Database/Database.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"

namespace Drovik::Corvane {

namespace {
// Lets a client create a root object, ask which process holds a volume's writer lock, and read the
// single number that serves as both database and file format version.
unsigned int DatabaseVersion() { return 1; }
}  // namespace

int CreateDatabase(Database*& out, DatabaseMode mode, uint32_t number) {
    DatabaseImpl* root = new (std::nothrow) DatabaseImpl(static_cast<uint32_t>(mode), number);
    if (root == nullptr) return kResultNoMemory;
    // This reference goes to the caller; when allocation fails, out keeps its old value.
    root->AddRef();
    out = root;
    return kResultOk;
}

int GetVolumeWriter(const std::wstring& volumePath, DatabaseMode mode, uint64_t& processId) {
    // Cleared first, so a rejected argument also leaves 0 here.
    processId = 0;
    const StorageKind kind = StorageKindOfMode(static_cast<uint32_t>(mode));
    std::wstring lockPath;
    if (volumePath.empty() || kind == 0 || !BuildWriterLockPath(kind, volumePath, lockPath)) return kResultInvalidArgument;
    // A taken lock gives 1, otherwise 0, so 0 here does not mean failure.
    return Drovik::FileLock::IsTaken(lockPath, processId) ? 1 : 0;
}

// One and the same function behind both names.
unsigned int GetDatabaseVersion() { return DatabaseVersion(); }
unsigned int GetDatabaseFileFormatVersion() { return DatabaseVersion(); }

}  // namespace Drovik::Corvane
