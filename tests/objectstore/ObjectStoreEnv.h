// The gateway of the object-store suites: the folder scripts/objectstore.sh runs it in (ctest's
// fixture `objectstore` passes it as CORVANE_OBJECTSTORE_DIR), read into an ArchiveTarget.
//
//   ObjectStoreEnv gw = ObjectStoreEnv::FromEnvironment();
//   if (!gw.ok) GTEST_SKIP() << gw.why;
//   ArchiveTarget target = gw.Target(UniqueBucket("catalogue"));
//
// A test that stops the gateway (an outage) starts one of its own: PrivateGateway starts it in a
// temporary folder and stops it when it goes, so the shared one keeps serving the other tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Platform/Database/Impl/Archive/CvnObjectStore.h"

namespace Drovik::Corvane::Testing {

struct ObjectStoreEnv {
    bool ok = false;
    std::string why;  // when not ok: why the tests skip
    std::string dir;
    std::string endpoint;  // "http://127.0.0.1:PORT"
    std::string accessKey;
    std::string secretKey;

    // `keysFile`: "keys" (the test user) or "keys-other" (a second user, without rights on the
    // first one's buckets).
    static ObjectStoreEnv FromDir(const std::string& dir, const char* keysFile = "keys") {
        ObjectStoreEnv env;
        env.dir = dir;
        std::ifstream endpoint(dir + "/endpoint");
        std::ifstream keys(dir + "/" + keysFile);
        if (!endpoint || !std::getline(endpoint, env.endpoint) || !keys || !std::getline(keys, env.accessKey) ||
            !std::getline(keys, env.secretKey)) {
            env.why = "no object-store gateway in " + dir + " (scripts/objectstore.sh start DIR)";
            return env;
        }
        env.ok = true;
        return env;
    }

    static ObjectStoreEnv FromEnvironment(const char* keysFile = "keys") {
        const char* dir = std::getenv("CORVANE_OBJECTSTORE_DIR");
        if (!dir || !*dir) {
            ObjectStoreEnv env;
            env.why =
                "object-store tests skipped: no gateway (CORVANE_OBJECTSTORE_DIR is unset; the Ceph packages come "
                "with scripts/install-deps.sh objectstore, ctest -L objectstore then starts one)";
            return env;
        }
        return FromDir(dir, keysFile);
    }

    ArchiveTarget Target(const std::string& bucket) const {
        ArchiveTarget t;
        t.endpoint = endpoint;
        t.bucket = bucket;
        t.region = "us-east-1";
        t.accessKey = accessKey;
        t.secretKey = secretKey;
        t.pathStyle = true;
        return t;
    }
};

// A bucket name no other test (nor an earlier run on the same gateway) uses.
inline std::string UniqueBucket(const std::string& purpose) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    return "cvn-" + purpose + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(rd() % 100000);
}

// Runs scripts/objectstore.sh COMMAND DIR; its exit status (-1 when it could not run).
inline int RunObjectStoreScript(const std::string& command, const std::string& dir) {
    std::string script = std::string(CORVANE_SOURCE_DIR) + "/scripts/objectstore.sh";
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execlp("bash", "bash", script.c_str(), command.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A gateway of its own for a test that stops and starts it. `ok` false (and `why`) when the
// shared one is absent too (no packages) or this one did not start.
class PrivateGateway {
public:
    PrivateGateway() {
        ObjectStoreEnv shared = ObjectStoreEnv::FromEnvironment();
        if (!shared.ok) {
            env_.why = shared.why;
            return;
        }
        dir_ = (std::filesystem::temp_directory_path() /
                ("cvn-gateway-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}() % 100000)))
                   .string();
        if (RunObjectStoreScript("start", dir_) != 0) {
            env_.why = "scripts/objectstore.sh start " + dir_ + " failed";
            return;
        }
        env_ = ObjectStoreEnv::FromDir(dir_);
    }
    ~PrivateGateway() {
        if (!dir_.empty()) (void)RunObjectStoreScript("stop", dir_);
    }
    PrivateGateway(const PrivateGateway&) = delete;
    PrivateGateway& operator=(const PrivateGateway&) = delete;

    const ObjectStoreEnv& env() const { return env_; }
    bool StopGateway() { return RunObjectStoreScript("stop-gateway", dir_) == 0; }
    bool StartGateway() { return RunObjectStoreScript("start-gateway", dir_) == 0; }

private:
    std::string dir_;
    ObjectStoreEnv env_;
};

}  // namespace Drovik::Corvane::Testing
