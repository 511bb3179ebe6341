// Corvane, the recording database engine: the one header a client includes.
//
//   Drovik::Corvane::Database* db = nullptr;
//   CreateDatabase(db, Drovik::Corvane::kDatabaseModePreallocated, 1);  // count 1
//   db->Initialize(64 << 20);   // timeline memory budget
//   db->Start();
//   ... QueryInterface(IID_Mount / IID_Cfg / IID_WriteQuery / IID_ReadQuery ...) ...
//   db->Uninitialize(0);
//   db->Release();
//
// Platform/Database/Client.h adds a header-only C++ face over these interfaces: reference holders,
// typed requests, observers with empty defaults, a record builder and reader.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Bases/Export.h"
#include "Platform/Bases/Guid.h"
#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Interfaces.h"
#include "Platform/Database/Records.h"
#include "Platform/Database/ResultCodes.h"
#include "Platform/Database/Statistics.h"

namespace Drovik::Corvane {

// Makes a root (reference count 1, not yet initialised). 0 on success; 102 when it cannot be
// allocated (out unchanged).
DROVIK_API int CreateDatabase(Database*& out, DatabaseMode mode, uint32_t number);
// Both return 1.
DROVIK_API unsigned int GetDatabaseVersion();
DROVIK_API unsigned int GetDatabaseFileFormatVersion();

// Whether a root (of this process or another) mounts the database of `mode`'s storage kind in the
// volume directory `volumePath` for writing now: 1 with the holder's process id in `processId` (0
// when it cannot be told), 0 when nobody writes it (or there is no such database), 104 for an
// empty path or a mode without a storage kind. Reads only; writes nothing.
DROVIK_API int GetVolumeWriter(const std::wstring& volumePath, DatabaseMode mode, uint64_t& processId);

}  // namespace Drovik::Corvane
