#include "support/RecordingProcess.h"

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Impl/Face/CvnWriteQueryImplObserver.h"
#include "Platform/Database/Impl/Recovery/CvnMountRebuild.h"

namespace CorvaneTest {

using namespace Drovik::Corvane;

RecordingProcess::RecordingProcess(const VolumeInfo& volume)
    : root(new DatabaseImpl(kDatabaseModePreallocated, 1)), schemas(StorageKindOfMode(kDatabaseModePreallocated)) {
    root->AddRef();
    {
        Drovik::CsLocker hold(root->GetLock());
        root->StoreOverwriteModeLocked(2);
    }
    errors.SetErrorObserver(&codes);
    admitted = MountRebuild::Admit(StorageKindOfMode(kDatabaseModePreallocated), 1, volume, true, &errors);
    loaded = admitted == 0 && schemas.LoadSchema(volume) == 0;
}

RecordingProcess::~RecordingProcess() { root->Release(); }

WriteQueryImpl* RecordingProcess::NewWriter() {
    WriteQueryImpl* writer = new WriteQueryImpl(root, &errors, &schemas, nullptr);
    writer->AddRef();
    writer->SetObserver(static_cast<WriteQueryImplObserver*>(root));
    return writer;
}

void RecordingProcess::StopWriter(WriteQueryImpl* writer) {
    // Drops references held elsewhere too, so nobody may use the writer afterwards.
    while (static_cast<WriteQuery*>(writer)->Release() != 0) {
    }
}

}  // namespace CorvaneTest
