// TieredFileEnvScope: binds, for one call of playback, the root's file environment and over it the
// archive's (ArchiveFileEnv), so that the block reader opens local and archived block files alike.
// Without an archive it binds the root's environment alone. Lives on the calling thread's stack.
#pragma once

#include <memory>
#include <optional>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Database/Impl/Archive/CvnArchiveFileEnv.h"

namespace Drovik::Corvane {

class ArchiveReader;
class ErrorHandler;

class TieredFileEnvScope {
public:
    TieredFileEnvScope(Drovik::FileEnv* rootEnv, const std::shared_ptr<ArchiveReader>& archive, ErrorHandler* errors)
        : root_(rootEnv) {
        if (archive == nullptr) return;
        // Over whatever the thread now works in: the root's, else the process default.
        archiveEnv_.emplace(archive, Drovik::FileEnv::Current(), errors);
        archiveScope_.emplace(&*archiveEnv_);
    }
    ~TieredFileEnvScope() {
        archiveScope_.reset();  // unbound before the environment it names goes
        archiveEnv_.reset();
    }
    TieredFileEnvScope(const TieredFileEnvScope&) = delete;
    TieredFileEnvScope& operator=(const TieredFileEnvScope&) = delete;

private:
    Drovik::FileEnvScope root_;
    std::optional<ArchiveFileEnv> archiveEnv_;
    std::optional<Drovik::FileEnvScope> archiveScope_;
};

}  // namespace Drovik::Corvane
