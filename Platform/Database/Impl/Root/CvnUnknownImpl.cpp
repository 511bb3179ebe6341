#include "Platform/Database/Impl/Root/CvnUnknownImpl.h"

#include "Platform/Database/Interfaces.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

Unknown::Unknown() : impl_(new UnknownImpl) {}

Unknown::~Unknown() {
    delete impl_;
    impl_ = nullptr;
}

uint64_t Unknown::AddRef() {
    Drovik::CsLocker hold(impl_->lock);
    return ++impl_->count;
}

int Unknown::QueryInterface(const Guid& /*id*/, Unknown*& /*out*/) { return kResultNotSupported; }

uint64_t Unknown::GetRef() {
    Drovik::CsLocker hold(impl_->lock);
    return impl_->count;
}

uint64_t Unknown::Release() {
    uint64_t count;
    {
        Drovik::CsLocker hold(impl_->lock);
        if (impl_->count > 0) --impl_->count;
        count = impl_->count;
    }
    // The object destroys itself only after its lock was left: the lock lives in impl_, which the
    // destructor deletes. A Release at count 0 therefore destroys the object as well.
    if (count != 0) return count;
    delete this;
    return 0;
}

}  // namespace Drovik::Corvane
