// Archiving by hand for the playback tests of the archive tier: copies a volume's blocks of a
// stream into an object store and a catalogue exactly as the archiver names and describes them
// (object names of ArchiveCatalogue::ObjectKey, sizes, MD5s), without the archiver's thread, so
// that a test decides which generation of a block the archive holds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Archive/CvnArchiveCatalogue.h"
#include "Platform/Database/Impl/Archive/CvnObjectStore.h"
#include "Platform/Database/Records.h"
#include "support/PlaybackFixture.h"

namespace CorvaneTest {

// Every block of `stream` on `volume` that the rig's block table names now is put into `store`
// and entered in `catalogue`. Answers the entries made (empty, with a test failure, when a file
// could not be read or a PUT failed).
std::vector<Drovik::Corvane::ArchivedBlock> ArchiveBlocks(PlaybackRig& rig, const Drovik::Corvane::VolumeInfo& volume,
                                                          const Drovik::Corvane::StreamId& stream,
                                                          Drovik::Corvane::ObjectStore& store,
                                                          Drovik::Corvane::ArchiveCatalogue& catalogue);
// Puts the catalogue's image under its mirror's key.
bool MirrorCatalogue(Drovik::Corvane::ObjectStore& store, Drovik::Corvane::ArchiveCatalogue& catalogue);

}  // namespace CorvaneTest
