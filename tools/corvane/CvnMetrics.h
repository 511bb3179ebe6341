// Figures in the Prometheus text format, shared by `serve` (/metrics of a store) and `record
// --metrics` (of a running recorder): families of samples, the volumes' figures and the codes the
// store reported, and a small HTTP server on a thread of its own that answers /metrics.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CvnToolStore.h"

namespace Drovik::Corvane::Tool {

class MetricsText {
public:
    MetricsText();
    // Starts a family: "# HELP" and "# TYPE" lines (`type` gauge or counter).
    void Family(const std::string& name, const char* type, const std::string& help);
    // One sample; `labels` as name and value pairs (values escaped here).
    void Sample(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels, double value);
    std::string Text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// Per volume of the stores: capacity, used bytes, free blocks, whether its last stop was unclean,
// how many volumes there are; the file errors the stores reported by code and volume (the volume
// whose folder holds the file the report named, "" when it named none or a file of none) and
// the other errors by code.
void AddStoreMetrics(MetricsText& m, const std::vector<Store*>& stores);
inline void AddStoreMetrics(MetricsText& m, Store& store) { AddStoreMetrics(m, std::vector<Store*>{&store}); }

// The volume of `store` whose folder holds `file` (its path as the volume list has it), "" for none.
std::string VolumeOfFile(const Store& store, const std::string& file);

// True for 127.x.x.x, localhost and ::1.
bool IsLoopbackHost(const std::string& host);
// "ADDR:PORT" ("[::1]:PORT" too) into its parts; false when it is not that.
bool SplitListen(const std::string& listen, std::string& host, int& port);

// An HTTP server on its own thread that answers GET /metrics with `figures()`; everything else
// 404. Start binds (false with `error` set when it cannot); Stop (or the destructor) ends it.
class MetricsServer {
public:
    MetricsServer();
    ~MetricsServer();
    bool Start(const std::string& host, int port, std::function<std::string()> figures, std::string& error);
    int Port() const { return port_; }
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace Drovik::Corvane::Tool
