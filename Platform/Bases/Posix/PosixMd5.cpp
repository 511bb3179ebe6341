// MD5 on OpenSSL's EVP interface (libcrypto).
#include <openssl/evp.h>

#include <new>

#include "../Backend.h"
#include "../Crypto.h"

namespace Drovik::Backend {

namespace {

class Md5Digest : public Crypto {
public:
    Md5Digest() : ctx_(EVP_MD_CTX_new()) { Reset(); }
    ~Md5Digest() override { EVP_MD_CTX_free(ctx_); }
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    bool Ready() const { return ctx_ != nullptr && ready_; }

    int Update(const void* data, uint32_t len, const uint8_t*& digest, uint32_t& digestLen) override {
        digest = digest_;
        digestLen = 16;
        if (!Ready()) return 0;
        if (len != 0 && EVP_DigestUpdate(ctx_, data, len) != 1) return 0;
        // The digest of what was fed so far, taken from a copy so that feeding can go on.
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        unsigned int n = 0;
        const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 &&
                        EVP_DigestFinal_ex(copy, digest_, &n) == 1 && n == 16;
        EVP_MD_CTX_free(copy);
        return ok ? 1 : 0;
    }
    void Reset() override { ready_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1; }

private:
    EVP_MD_CTX* ctx_;
    bool ready_ = false;
    uint8_t digest_[16] = {};
};

}  // namespace

Crypto* CreateMd5() {
    auto* digest = new (std::nothrow) Md5Digest();
    if (digest != nullptr && !digest->Ready()) {
        delete digest;
        return nullptr;
    }
    return digest;
}

}  // namespace Drovik::Backend
