/*
 * Copies one stream's blocks from a recording volume into an object store and a catalogue. The
 * matching schema entries are first copied out under the schema lock; the files are then read and
 * uploaded without it. Each block's description is built from its entry and the bytes read, and
 * enters the catalogue only after its uploads succeed. The catalogue itself is uploaded by a
 * separate call, so that call comes last when the mirror is to include the new blocks.
 */
#include "support/ArchiveByHand.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/Bases/Md5.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "support/FileBytes.h"

namespace CorvaneTest {

using namespace Drovik::Corvane;

std::vector<ArchivedBlock> ArchiveBlocks(PlaybackRig& rig, const VolumeInfo& volume, const StreamId& stream,
                                         ObjectStore& store, ArchiveCatalogue& catalogue) {
    std::vector<ArchivedBlock> made;
    std::vector<SchemaEntry> entries;
    {
        Drovik::CsLocker hold(rig.schemas().GetLock());
        const Schema* schema = rig.schemas().FindSchema(volume.VolumeId);
        if (schema == nullptr) {
            ADD_FAILURE() << "volume not loaded";
            return {};
        }
        for (uint32_t i = 0; i < schema->GetEntryCount(); ++i) {
            const SchemaEntry* e = schema->GetEntryAt(i);
            // The entry is copied by value, since the lock that covers the schema ends with this
            // scope. A zero begin time rules an entry out even if its stream matches.
            if (e != nullptr && e->beginTime != 0 && StreamFromBytes(e->streamGuid, e->streamChannel) == stream)
                entries.push_back(*e);
        }
    }
    const std::wstring folder = rig.DataFolder(volume);
    for (const SchemaEntry& e : entries) {
        ArchivedBlock block;
        block.volumeId = volume.VolumeId;
        block.stream = stream;
        block.blockId = e.blockId;
        block.begin = e.beginTime;
        block.end = e.endTime;
        block.recordFlags = e.recordFlags;
        BlockFilePaths paths;
        if (!paths.Build(folder, e.blockId)) {
            ADD_FAILURE() << "no paths";
            return {};
        }
        // The order counts: the index goes into the object key and picks the slot in block.files,
        // so 0 is data, 1 index and 2 timeline.
        const std::wstring* files[kArchiveFileCount] = {&paths.data, &paths.index, &paths.timeline};
        for (int f = 0; f < kArchiveFileCount; ++f) {
            const std::vector<uint8_t> bytes = ReadAll(std::filesystem::path(*files[f]));
            if (bytes.empty()) continue;
            const std::string key = ArchiveCatalogue::ObjectKey(volume.VolumeId, stream, e.blockId, e.beginTime,
                                                                e.endTime, f);
            std::string why;
            // Put answers 0 on success. A failure returns an empty list, but blocks handled
            // earlier stay in the store and the catalogue.
            if (store.Put(key, bytes.data(), bytes.size(), nullptr, &why) != 0) {
                ADD_FAILURE() << "PUT " << key << ": " << why;
                return {};
            }
            block.files[f].present = true;
            block.files[f].size = bytes.size();
            block.files[f].key = key;
            if (!Drovik::Md5Digest(bytes.data(), bytes.size(), block.files[f].md5)) ADD_FAILURE() << "no MD5";
        }
        catalogue.Add(block);
        made.push_back(block);
    }
    return made;
}

bool MirrorCatalogue(ObjectStore& store, ArchiveCatalogue& catalogue) {
    const std::vector<uint8_t> image = catalogue.Image();
    std::string why;
    return store.Put(ArchiveCatalogue::MirrorKey(catalogue.VolumeId()), image.data(), image.size(), nullptr, &why) == 0;
}

}  // namespace CorvaneTest
