// The file class of the last-block file Database.lbk: a DatabaseFileIo (opened with retries).
#pragma once

#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"

namespace Drovik::Corvane {

class LastBlockFileIo : public DatabaseFileIo {
public:
    LastBlockFileIo() = default;
    ~LastBlockFileIo() override = default;
};

}  // namespace Drovik::Corvane
