// The archive tier on the command line: --archive URL and --archive-keys FILE, shared by every
// command that records or reads (record, info, play, export, timeline, stats), and the command
// "corvane archive status|restore".
//
//   --archive http[s]://HOST:PORT/BUCKET   the object store (path-style addressing); region from
//                                          CORVANE_ARCHIVE_REGION, else us-east-1
//   --archive-keys FILE                    the access key and the secret key, one per line; refused
//                                          when the file may be read by its group or by others.
//                                          Without it: CORVANE_ARCHIVE_ACCESS_KEY and
//                                          CORVANE_ARCHIVE_SECRET_KEY from the environment.
// The keys are never printed.
#pragma once

#include <string>
#include <vector>

#include "CvnToolArgs.h"
#include "Platform/Database/Client.h"

namespace Drovik::Corvane::Tool {

class Store;

struct ArchiveOptions {
    bool given = false;          // --archive was given
    ArchiveSettings settings;    // endpoint, bucket, region and keys
};

// The two options, to append to a command's declarations.
std::vector<OptionDecl> ArchiveOptionDecls();

// "http[s]://HOST:PORT/BUCKET" into endpoint and bucket. False with `error` for anything else
// (another scheme, no host or port, a path below the bucket, a bucket name S3 does not allow).
bool ParseArchiveUrl(const std::string& url, ArchiveSettings& out, std::string& error);
// The keys file: two non-empty lines. False with `error` when it cannot be read, is readable by
// group or others, or has not exactly the two keys.
bool ReadArchiveKeys(const std::string& path, ArchiveSettings& out, std::string& error);
// Reads --archive and --archive-keys from `args`. False with `error` (bad URL, keys file refused,
// --archive-keys without --archive, no keys at all).
bool ParseArchiveOptions(const Args& args, ArchiveOptions& out, std::string& error);

// Sets the archive target on the open store's root. `error` gets a clear sentence for every
// failure; the answer is the root's result code (0 on success).
int AttachArchive(Store& store, const ArchiveOptions& options, std::string& error);
// The sentence the tool prints for an archive result code.
std::string ArchiveErrorText(int code, const ArchiveSettings& settings);

// corvane archive status DIR --archive URL [--archive-keys FILE] [--json]
// corvane archive restore DIR --stream NAME --from T --to T --archive URL ...
int RunArchive(int argc, char** argv);

}  // namespace Drovik::Corvane::Tool
