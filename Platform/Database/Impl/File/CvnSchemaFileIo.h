// The file class of the block table Database.scm. Adds nothing to FileIo: the schema is opened
// once, without retries (Schema decides the access, sharing and disposition).
#pragma once

#include "Platform/Bases/FileIo.h"

namespace Drovik::Corvane {

class SchemaFileIo : public FileIo {
public:
    SchemaFileIo() = default;
    ~SchemaFileIo() override = default;
};

}  // namespace Drovik::Corvane
