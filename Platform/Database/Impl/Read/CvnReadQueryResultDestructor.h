// ReadQueryResultDestructor: the root's background releaser. Objects posted to it are released
// (Unknown::Release) on its own thread, so that a caller never runs a destructor where it cannot
// afford to wait for one. The root creates one at Initialize and deletes it at Uninitialize; the
// thread starts with the first Post.
//
// Locking: lock_ guards the list; Release is called without it.
#pragma once

#include <list>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Event.h"
#include "Platform/Bases/Thread.h"

namespace Drovik::Corvane {

class Unknown;

class ReadQueryResultDestructor : public Drovik::ThreadHandler {
public:
    // The thread polls its event this often for a stop request.
    static constexpr uint32_t kWaitMs = 10;

    ReadQueryResultDestructor();
    // Stops the thread (waiting without limit) and releases whatever is still in the list.
    ~ReadQueryResultDestructor() override;
    ReadQueryResultDestructor(const ReadQueryResultDestructor&) = delete;
    ReadQueryResultDestructor& operator=(const ReadQueryResultDestructor&) = delete;

    // Hands one reference of `object` to the releaser. Returns false (nothing taken) for null.
    bool Post(Unknown* object);
    // Objects waiting to be released (tests).
    size_t GetPendingCount();

    int OnThreadHandlerEntry(Drovik::Thread& thread) override;

private:
    std::list<Unknown*> objects_;
    Drovik::Thread thread_;
    Drovik::Event event_;
    Drovik::Cs lock_;
};

}  // namespace Drovik::Corvane
