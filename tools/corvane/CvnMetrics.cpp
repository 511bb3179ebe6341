/*
 * Gathers figures from open stores, writes them as labelled text samples and serves that text over
 * HTTP. MetricsText appends to one stream, so output order is call order. AddStoreMetrics walks
 * the stores first and writes afterwards, which keeps the samples of a family together however
 * many stores there are. MetricsServer calls the function given to Start on each request, so a
 * reader gets the figures of that moment. Without CORVANE_SERVE the text functions stay the same
 * and Start reports an error.
 */
#include "CvnMetrics.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <map>
#include <thread>

#if defined(CORVANE_SERVE)
#include <httplib.h>
#include <sys/socket.h>
#endif

#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

// Label values stand between double quotes, one sample per line, so a raw quote or newline would
// break the sample. A path such as D:\rec comes out as D:\\rec. The comma joins both appends into
// the one branch.
std::string Escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

// The stream's default of 6 digits would turn 4000787030016 bytes into 4.00079e+12; with 15 digits
// such counts are printed in full.
MetricsText::MetricsText() { out_ << std::setprecision(15); }

// Call it once per name, before that name's samples. The help text is written as it is, so it must
// not contain a newline.
void MetricsText::Family(const std::string& name, const char* type, const std::string& help) {
    out_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

// Sample("x", {{"volume", "/a"}}, 5) writes x{volume="/a"} 5, and without labels just x 5. Only
// the values are escaped; names must already be valid.
void MetricsText::Sample(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels,
                         double value) {
    out_ << name;
    if (!labels.empty()) {
        out_ << "{";
        for (size_t i = 0; i < labels.size(); ++i)
            out_ << (i ? "," : "") << labels[i].first << "=\"" << Escape(labels[i].second) << "\"";
        out_ << "}";
    }
    out_ << " " << value << "\n";
}

std::string VolumeOfFile(const Store& store, const std::string& file) {
    std::string best;
    for (const StoreVolume& v : store.VolumeList()) {
        const std::string path = ToUtf8(v.path);
        // The size test comes first so that file[path.size()] exists. The separator test keeps
        // /mnt/a from claiming /mnt/ab/f, where the character after the prefix is b. The
        // comparison is by bytes, so case and spelling must match the volume list.
        const bool inside = file.size() > path.size() && file.compare(0, path.size(), path) == 0 &&
                            (file[path.size()] == '/' || file[path.size()] == '\\');
        if (inside && path.size() > best.size()) best = path;  // a volume inside another's folder is the nearer
    }
    return best;
}

void AddStoreMetrics(MetricsText& m, const std::vector<Store*>& stores) {
    // The defaults matter: a volume whose block table cannot be read is still listed, with no free
    // blocks, no room and no unclean stop.
    struct Figures {
        std::string path;
        uint64_t capacity = 0, used = 0, free = 0;
        bool unclean = false, room = false;
    };
    uint64_t mounted = 0;
    std::vector<Figures> volumes;
    // Keyed by value and summed with +=, so the same code on the same volume gives one sample even
    // when several stores report it.
    std::map<std::pair<uint32_t, std::string>, uint64_t> fileErrors;  // (code, volume)
    std::map<uint32_t, uint64_t> otherErrors;
    for (Store* store : stores) {
        mounted += store->Volumes() != nullptr ? store->Volumes()->GetVolumeCount() : 0;
        for (const StoreVolume& v : store->VolumeList()) {
            Figures f;
            f.path = ToUtf8(v.path);
            (void)store->Volumes()->GetVolumeCapacity(v.id, &f.capacity);
            (void)store->Volumes()->GetVolumeUsage(v.id, &f.used);
            BlockTableView t;
            std::string e;
            if (ReadBlockTable(v.path, v.kind, t, e)) {
                for (const BlockEntryView& b : t.blocks) f.free += b.stream.IsNull() ? 1 : 0;
                uint64_t writer = 0;
                // The mark in the table alone is not enough, since a running recorder sets it too;
                // GetVolumeWriter tells the two cases apart.
                f.unclean = t.openForWriting && GetVolumeWriter(v.path, store->Mode(), writer) != 1;
                // Room for another block: a free one, or (a store that grows) one more within its
                // capacity (0: no limit) and on its disk.
                const uint64_t block = static_cast<uint64_t>(t.blockSizeMiB) << 20;
                // With an error code, space() does not throw when the disk cannot be queried; the
                // volume then merely cannot count on growing.
                std::error_code ec;
                const std::filesystem::space_info disk = std::filesystem::space(std::filesystem::path(v.path), ec);
                // With 32 MiB blocks, a 100 MiB capacity and 64 MiB used, one more block makes 96
                // MiB and fits; with 80 MiB used it would make 112 MiB and does not.
                f.room = f.free != 0 || (store->Kind() == 3 && (f.capacity == 0 || f.capacity >= f.used + block) &&
                                         !ec && disk.available >= block);
            }
            volumes.push_back(f);
        }
        std::map<uint32_t, uint64_t> files;  // file reports by code, to tell the other reports apart
        for (const auto& [key, count] : store->Observer().FileCodes()) {
            fileErrors[{key.first, VolumeOfFile(*store, key.second)}] += count;
            files[key.first] += count;
        }
        // Codes() counts the file reports too: 5 reports of a code, 3 of them naming files, leave
        // 2 here. The comparison keeps the unsigned subtraction from wrapping, and `files` is per
        // store so that one store's file reports are not taken off another's.
        for (const auto& [code, count] : store->Observer().Codes())
            if (count > files[code]) otherErrors[code] += count - files[code];
    }
    m.Family("corvane_volumes", "gauge", "Volumes mounted now (a volume given up for its failures is not).");
    m.Sample("corvane_volumes", {}, static_cast<double>(mounted));
    m.Family("corvane_volumes_with_room", "gauge", "Volumes with room for another block (without reusing an old one).");
    m.Sample("corvane_volumes_with_room", {}, static_cast<double>(std::count_if(volumes.begin(), volumes.end(), [](const Figures& f) { return f.room; })));
    m.Family("corvane_volume_capacity_bytes", "gauge", "Capacity of a volume.");
    for (const Figures& f : volumes) m.Sample("corvane_volume_capacity_bytes", {{"volume", f.path}}, static_cast<double>(f.capacity));
    m.Family("corvane_volume_used_bytes", "gauge", "Bytes in use on a volume.");
    for (const Figures& f : volumes) m.Sample("corvane_volume_used_bytes", {{"volume", f.path}}, static_cast<double>(f.used));
    m.Family("corvane_volume_blocks_free", "gauge", "Blocks of a volume that hold no stream.");
    for (const Figures& f : volumes) m.Sample("corvane_volume_blocks_free", {{"volume", f.path}}, static_cast<double>(f.free));
    m.Family("corvane_volume_unclean_stop", "gauge", "1 when the volume was left open for writing by a recorder that is gone.");
    for (const Figures& f : volumes) m.Sample("corvane_volume_unclean_stop", {{"volume", f.path}}, f.unclean ? 1 : 0);
    m.Family("corvane_file_errors_total", "counter",
             "Damaged, unreadable or unwritable files the store reported, by code and by the volume holding the file.");
    for (const auto& [key, count] : fileErrors)
        m.Sample("corvane_file_errors_total", {{"code", std::to_string(key.first)}, {"volume", key.second}}, static_cast<double>(count));
    m.Family("corvane_errors_total", "counter", "Other errors the store reported (no file named), by code.");
    for (const auto& [code, count] : otherErrors)
        m.Sample("corvane_errors_total", {{"code", std::to_string(code)}}, static_cast<double>(count));
}

// Compares the text without resolving names. It expects the host as SplitListen leaves it; with
// its brackets, [::1] would not match.
bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool SplitListen(const std::string& listen, std::string& host, int& port) {
    // The last colon separates the port, because an IPv6 address has colons of its own: [::1]:9100
    // splits into [::1] and 9100, and the brackets are removed below.
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = listen.substr(0, colon);
    const std::string portText = listen.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // At most five digits and nothing else, so std::stoi can neither throw nor overflow; 99999
    // gets through here and is refused by the range check at the end.
    if (host.empty() || portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(portText);
    return port <= 65535;
}

#if defined(CORVANE_SERVE)
// The thread runs inside `http`, so this object must outlive it.
struct MetricsServer::Impl {
    httplib::Server http;
    std::thread thread;
};

MetricsServer::MetricsServer() = default;

MetricsServer::~MetricsServer() { Stop(); }

// Binds on the caller's thread, so a failure is returned directly and Port() is valid on success.
// `figures` runs on the server's threads: what it refers to must bear that and live until Stop.
// Call Stop before starting again, since replacing a joinable thread ends the program.
bool MetricsServer::Start(const std::string& host, int port, std::function<std::string()> figures, std::string& error) {
    impl_ = std::make_unique<Impl>();
    impl_->http.Get("/metrics", [figures](const httplib::Request&, httplib::Response& res) {
        res.set_content(figures(), "text/plain; version=0.0.4");
    });
    port_ = port == 0 ? impl_->http.bind_to_any_port(host) : (impl_->http.bind_to_port(host, port) ? port : -1);
    if (port_ <= 0) {
        error = host + ":" + std::to_string(port) + ": cannot listen there";
        // Without impl_, a later Stop or the destructor has nothing to do.
        impl_.reset();
        return false;
    }
    impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
    return true;
}

// May be called repeatedly. The order counts: stop() makes the listening call return, join waits
// for it, and only then may the server it used be destroyed.
void MetricsServer::Stop() {
    if (!impl_) return;
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_.reset();
}
#else
// The unique_ptr in the header needs a complete Impl where the destructor is defined, even in this
// build.
struct MetricsServer::Impl {};
MetricsServer::MetricsServer() = default;
MetricsServer::~MetricsServer() = default;
bool MetricsServer::Start(const std::string&, int, std::function<std::string()>, std::string& error) {
    error = "this build has no HTTP server (cpp-httplib)";
    return false;
}
void MetricsServer::Stop() {}
#endif

}  // namespace Drovik::Corvane::Tool
