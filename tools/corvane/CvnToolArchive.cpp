/*
 * Turns the archive options of a command line into settings, sets them as the archive target of an
 * open store, and runs the archive command's two verbs. RunArchive parses the arguments, has
 * ParseArchiveOptions check the URL and collect both keys, and then hands over to RunStatus or
 * RunRestore. Each of these opens the store first, calls AttachArchive, and only then queries the
 * archive interface for its work. Failures travel up as a sentence in an error string and are
 * printed by the verb or by RunArchive. The exit code is 2 for a bad command line and 1 when the
 * store or the archive fails.
 */
#include "CvnToolArchive.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "CvnToolJson.h"
#include "CvnToolStore.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

// Goes to stdout for --help and to stderr after a usage mistake. The options named here are
// declared in RunArchive and ArchiveOptionDecls, so a change to one side needs the other.
constexpr const char* kUsage =
    "usage: corvane archive status DIR --archive URL [--archive-keys FILE] [--json] [--raw]\n"
    "       corvane archive restore DIR --stream NAME --from T --to T --archive URL [--archive-keys FILE]\n"
    "  status: per stream, what the object store holds of DIR's recordings (blocks, bytes, time\n"
    "  span), what is waiting to be archived and what left the volumes before it was archived.\n"
    "  restore: copies archived blocks of a stream back onto a volume of DIR.\n"
    "  --archive http[s]://HOST:PORT/BUCKET  the object store, path-style\n"
    "  --archive-keys FILE  the access key and the secret key, one per line; the file must not be\n"
    "                  readable by group or others (default: CORVANE_ARCHIVE_ACCESS_KEY and\n"
    "                  CORVANE_ARCHIVE_SECRET_KEY from the environment)\n";

// Strips blanks and line ends from the back but only blanks from the front, and keeps those
// inside: "\tabc \r" gives "abc". An empty or all-blank string gives an empty one.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    return s.substr(b);
}

// S3's rule for bucket names: 3 to 63 of lower-case letters, digits, '.' and '-', beginning and
// ending with a letter or digit.
bool IsBucketName(const std::string& b) {
    // The length test has to come first, because front() and back() below need a non-empty string.
    if (b.size() < 3 || b.size() > 63) return false;
    for (char c : b)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // A '.' or '-' passes the loop above but not at either end: "rec-1" is accepted, "rec-" and
    // ".rec" are not.
    return alnum(b.front()) && alnum(b.back());
}

// A variable that is set but empty counts as not set, so callers have a single null test for both.
// The pointer leads into the process environment and must not be kept across a change to it.
const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

// Both options take a value. Every command that calls ParseArchiveOptions has to declare them, or
// Args::Parse rejects them as unknown.
std::vector<OptionDecl> ArchiveOptionDecls() { return {{"--archive", true}, {"--archive-keys", true}}; }

bool ParseArchiveUrl(const std::string& url, ArchiveSettings& out, std::string& error) {
    size_t at = 0;
    if (url.compare(0, 7, "http://") == 0) {
        at = 7;
    } else if (url.compare(0, 8, "https://") == 0) {
        at = 8;
    } else {
        error = "--archive " + url + ": not http[s]://HOST:PORT/BUCKET";
        return false;
    }
    // The search starts behind the scheme, otherwise it would stop at the slashes of "://".
    // Without a slash the whole rest is the authority, and the empty bucket is refused further
    // down.
    const size_t slash = url.find('/', at);
    const std::string authority = url.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // The last colon separates the port, so a host that contains colons itself stays in one piece.
    const size_t colon = authority.rfind(':');
    const std::string host = colon == std::string::npos ? "" : authority.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    // Five digits at most keep the number well inside the range of int for atoi. Signs and blanks,
    // which atoi would accept, are turned away by the digit loop.
    bool portOk = !port.empty() && port.size() <= 5;
    for (char c : port) portOk = portOk && c >= '0' && c <= '9';
    // An '@' would mean a user name or password in the URL. Keys come only from the keys file or
    // the environment, and the endpoint is repeated in messages.
    if (host.empty() || !portOk || std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535 ||
        authority.find('@') != std::string::npos) {
        error = "--archive " + url + ": needs HOST:PORT (http[s]://HOST:PORT/BUCKET)";
        return false;
    }
    std::string bucket = slash == std::string::npos ? "" : url.substr(slash + 1);
    // One trailing slash is forgiven. Anything deeper, such as "rec/sub" or "rec//", still has a
    // '/' in it and fails the bucket name check.
    if (!bucket.empty() && bucket.back() == '/') bucket.pop_back();
    if (!IsBucketName(bucket)) {
        error = "--archive " + url + ": \"" + bucket +
                "\" is not a bucket name (3 to 63 of a-z, 0-9, '.', '-'; nothing after it)";
        return false;
    }
    // The endpoint keeps its scheme but not the bucket. ArchiveErrorText and RunStatus join the
    // two again with a '/'.
    out.endpoint = url.substr(0, at) + authority;
    out.bucket = bucket;
    out.pathStyle = 1;
    const char* region = Env("CORVANE_ARCHIVE_REGION");
    out.region = region != nullptr ? region : "us-east-1";
    return true;
}

// Checks the file's type and permissions before opening it, then takes the first non-empty line as
// the access key and the second as the secret key. The order matters, since nothing in the lines
// tells them apart. `out` changes only on success.
bool ReadArchiveKeys(const std::string& path, ArchiveSettings& out, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // status() follows symbolic links, so the type and permissions tested are those of the file
    // linked to. A directory or a device is answered like a missing file.
    const fs::file_status st = fs::status(fs::path(FromUtf8(path)), ec);
    if (ec || !fs::is_regular_file(st)) {
        error = "--archive-keys " + path + ": no such file";
        return false;
    }
    const fs::perms p = st.permissions();
    // One of these four bits is enough to refuse: mode 0640 fails on group_read, 0600 passes.
    // Write access counts too, because whoever can write the file can exchange the keys.
    if ((p & (fs::perms::group_read | fs::perms::others_read | fs::perms::group_write | fs::perms::others_write)) !=
        fs::perms::none) {
        error = "--archive-keys " + path +
                ": the file may be read or written by its group or by others; it holds a secret key "
                "(chmod 600 it)";
        return false;
    }
    std::ifstream in(fs::path(FromUtf8(path)), std::ios::binary);
    if (!in) {
        error = "--archive-keys " + path + ": cannot be read";
        return false;
    }
    std::vector<std::string> lines;
    // The file is opened in binary mode, so lines that end in "\r\n" still carry the '\r' here and
    // Trim takes it off. Blank lines are dropped before counting, which lets the file end in empty
    // lines.
    for (std::string line; std::getline(in, line);) {
        line = Trim(line);
        if (!line.empty()) lines.push_back(line);
    }
    if (lines.size() != 2) {
        error = "--archive-keys " + path + ": needs exactly two lines, the access key and the secret key";
        return false;
    }
    out.accessKey = lines[0];
    out.secretKey = lines[1];
    return true;
}

// True does not mean that an archive was asked for: without either option the answer is true with
// `given` still false, and callers must look at `given`.
bool ParseArchiveOptions(const Args& args, ArchiveOptions& out, std::string& error) {
    // Starting from a fresh value keeps keys or a target from an earlier call from surviving.
    // `given` is set as the last step, so it stays false after any error, even when part of the
    // settings is already filled.
    out = ArchiveOptions{};
    if (!args.Has("--archive")) {
        if (args.Has("--archive-keys")) {
            error = "--archive-keys needs --archive";
            return false;
        }
        return true;
    }
    if (!ParseArchiveUrl(args.Value("--archive"), out.settings, error)) return false;
    // A keys file takes precedence and the key variables are then not consulted, not even when the
    // file is refused.
    if (args.Has("--archive-keys")) {
        if (!ReadArchiveKeys(args.Value("--archive-keys"), out.settings, error)) return false;
    } else {
        const char* access = Env("CORVANE_ARCHIVE_ACCESS_KEY");
        const char* secret = Env("CORVANE_ARCHIVE_SECRET_KEY");
        // Both variables are required; one alone is treated like none, so a pair is never made up
        // from two sources.
        if (access == nullptr || secret == nullptr) {
            error = "--archive needs --archive-keys FILE (or CORVANE_ARCHIVE_ACCESS_KEY and CORVANE_ARCHIVE_SECRET_KEY)";
            return false;
        }
        out.settings.accessKey = access;
        out.settings.secretKey = secret;
    }
    out.given = true;
    return true;
}

// Names the endpoint, and the bucket where it matters, but never the keys. Each sentence ends with
// CodeText, so the number of the result code can still be found in the output.
std::string ArchiveErrorText(int code, const ArchiveSettings& s) {
    const std::string where = s.endpoint + "/" + s.bucket;
    switch (code) {
        case kResultArchiveUnreachable: return "the object store at " + s.endpoint + " does not answer (" + CodeText(code) + ")";
        case kResultArchiveDenied: return "the object store at " + s.endpoint + " refuses the keys (" + CodeText(code) + ")";
        case kResultArchiveNoBucket:
            return "the bucket " + where + " does not exist and these keys may not create it (" + CodeText(code) + ")";
        case kResultArchiveNotBuiltIn: return "this build has no object-store client (" + CodeText(code) + ")";
        default: return "the archive at " + where + ": " + CodeText(code);
    }
}

// Needs an open store. `error` is written only on failure, and the result code is handed back so
// that callers can compare it with kResultOk.
int AttachArchive(Store& store, const ArchiveOptions& options, std::string& error) {
    auto archive = Client::Query<Archive>(store.Db(), IID_Archive);
    if (!archive) {
        error = "the archive tier: " + CodeText(archive.code);
        return archive.code;
    }
    const int rc = archive->SetTarget(options.settings);
    if (rc != kResultOk) error = ArchiveErrorText(rc, options.settings);
    return rc;
}

namespace {

int RunStatus(const Args& args, const ArchiveOptions& options) {
    Store store;
    std::string error;
    // Reading access is enough, since this verb only asks for figures. RunArchive has already made
    // sure that Positional()[1] exists.
    if (!store.Open(FromUtf8(args.Positional()[1]), StoreAccess::kRead, error)) {
        PrintError("archive", error);
        return 1;
    }
    if (AttachArchive(store, options, error) != kResultOk) {
        PrintError("archive", error);
        return 1;
    }
    // AttachArchive returns a code and not its interface, so the interface is queried again here,
    // after the target has been set.
    auto archive = Client::Query<Archive>(store.Db(), IID_Archive);
    if (!archive) {
        PrintError("archive", "the archive tier: " + CodeText(archive.code));
        return 1;
    }
    const bool raw = args.Has("--raw");
    const uint64_t n = archive->GetStreamCount();
    Json streams = Json::array();
    // The table heading is left out with --json, so that stdout holds one JSON document and
    // nothing else.
    if (!args.Has("--json"))
        std::printf("%-28s %9s %12s %9s %12s %6s  %s\n", "stream", "archived", "bytes", "behind", "bytes", "lost", "span archived");
    uint64_t lostAll = 0, behindAll = 0;
    for (uint64_t i = 0; i < n; ++i) {
        ArchiveStreamStatus st;
        // A stream whose status cannot be read is left out of the listing, and the remaining
        // streams are still shown.
        if (archive->GetStreamStatus(i, st) != kResultOk) continue;
        const std::string name = store.Names().NameOf(st.stream);
        lostAll += st.lostBlocks;
        behindAll += st.pendingBlocks;
        if (args.Has("--json")) {
            Json s;
            s["stream"] = name;
            s["archivedBlocks"] = st.archivedBlocks;
            s["archivedBytes"] = st.archivedBytes;
            // With no archived block there is no span, so both time fields are omitted. Readers of
            // the JSON must treat them as optional; the text output shows "-" instead.
            if (st.archivedBlocks != 0) {
                s["archivedFrom"] = FormatTime(st.archivedBegin, raw);
                s["archivedTo"] = FormatTime(st.archivedEnd, raw);
            }
            s["pendingBlocks"] = st.pendingBlocks;
            s["pendingBytes"] = st.pendingBytes;
            s["lostBlocks"] = st.lostBlocks;
            streams.push_back(s);
        } else {
            const std::string span = st.archivedBlocks == 0
                                         ? "-"
                                         : FormatTime(st.archivedBegin, raw) + " .. " + FormatTime(st.archivedEnd, raw);
            std::printf("%-28s %9llu %12llu %9llu %12llu %6llu  %s\n", name.c_str(),
                        static_cast<unsigned long long>(st.archivedBlocks), static_cast<unsigned long long>(st.archivedBytes),
                        static_cast<unsigned long long>(st.pendingBlocks), static_cast<unsigned long long>(st.pendingBytes),
                        static_cast<unsigned long long>(st.lostBlocks), span.c_str());
        }
    }
    if (args.Has("--json")) {
        Json out;
        out["archive"] = options.settings.endpoint + "/" + options.settings.bucket;
        out["streams"] = streams;
        PrintJson(out);
    } else {
        std::printf("%llu streams; %llu blocks waiting to be archived\n", static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(behindAll));
    }
    return 0;
}

}  // namespace

// corvane archive restore DIR --stream NAME --from T --to T --archive URL ...
static int RunRestore(const Args& args, const ArchiveOptions& options) {
    // Everything that can be judged from the arguments alone is checked before the store is opened
    // for writing.
    if (!args.Has("--stream") || !args.Has("--from") || !args.Has("--to")) {
        PrintError("archive", "restore needs --stream, --from and --to");
        return 2;
    }
    const bool raw = args.Has("--raw");
    int64_t from = 0, to = 0;
    // Both times must parse, and with --raw they are plain numbers. Equal times are accepted; only
    // --to before --from is refused.
    if (!ParseTime(args.Value("--from"), raw, from) || !ParseTime(args.Value("--to"), raw, to) || to < from) {
        PrintError("archive", "restore: --from and --to must be times, --to not before --from");
        return 2;
    }
    std::string error;
    Store store;
    // Restoring puts blocks back onto a volume, so unlike status this needs write access.
    if (!store.Open(FromUtf8(args.Positional()[1]), StoreAccess::kWrite, error)) {
        PrintError("archive", error);
        return 1;
    }
    if (AttachArchive(store, options, error) != kResultOk) {
        PrintError("archive", error);
        return 1;
    }
    auto archive = Client::Query<Archive>(store.Db(), IID_Archive);
    if (!archive) {
        PrintError("archive", "the archive tier: " + CodeText(archive.code));
        return 1;
    }
    const StreamId id = store.Names().Resolve(args.Value("--stream"));
    uint64_t restored = 0;
    const int rc = archive->RestoreBlocks(id, from, to, &restored);
    // The count is printed before rc is examined, so a failed run also tells how many blocks were
    // reported as restored. It starts at 0 in case the call sets nothing.
    std::printf("restored %llu blocks of %s\n", static_cast<unsigned long long>(restored), args.Value("--stream").c_str());
    if (rc != kResultOk) {
        // Two codes get a sentence that fits restoring; the others fall back to CodeText.
        PrintError("archive", "restore: " + (rc == kResultNotPermitted ? std::string("the store is being recorded into")
                                              : rc == kResultFailed ? std::string("no free block left on the volumes")
                                                                    : CodeText(rc)));
        return 1;
    }
    return 0;
}

int RunArchive(int argc, char** argv) {
    Args args;
    std::string error;
    std::vector<OptionDecl> decls = {{"--json", false}, {"--raw", false}, {"--stream", true},
                                     {"--from", true},  {"--to", true}};
    // The archive options are appended from the shared list, so their spelling is the same in
    // every command that uses them.
    for (const OptionDecl& d : ArchiveOptionDecls()) decls.push_back(d);
    if (!args.Parse(argc, argv, decls, error)) {
        PrintError("archive", error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Help is looked at after parsing but before the verb is required, so "corvane archive --help"
    // works without a directory.
    if (args.Help()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // The size is tested first, which makes the two index accesses valid here and Positional()[1]
    // valid in both verbs.
    if (args.Positional().size() != 2 || (args.Positional()[0] != "status" && args.Positional()[0] != "restore")) {
        PrintError("archive", "needs status DIR or restore DIR");
        std::fputs(kUsage, stderr);
        return 2;
    }
    ArchiveOptions options;
    if (!ParseArchiveOptions(args, options, error)) {
        PrintError("archive", error);
        return 2;
    }
    // ParseArchiveOptions accepts a missing --archive because it is optional elsewhere. Both verbs
    // here are pointless without a target, so it is required.
    if (!options.given) {
        PrintError("archive", "needs --archive http[s]://HOST:PORT/BUCKET");
        return 2;
    }
    if (args.Positional()[0] == "status") return RunStatus(args, options);
    return RunRestore(args, options);
}

}  // namespace Drovik::Corvane::Tool
