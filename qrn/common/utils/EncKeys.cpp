#include "qrn/common/utils/EncKeys.h"

#include "qrn/common/utils/Hex.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

KeyWrapper::KeyWrapper(const unsigned char* stored, size_t length, unsigned char mask)
    : length_(length), cleartext_key_(new unsigned char[length]) {
    for (size_t i = 0; i < length_; ++i) cleartext_key_[i] = static_cast<unsigned char>(stored[i] ^ mask);
}

KeyWrapper::~KeyWrapper() {
    OPENSSL_cleanse(cleartext_key_, length_);
    delete[] cleartext_key_;
}

const char* const EncKeys::KEY_FILE_NAME = "connector.keys";

namespace {

const char* const kSpace = " \t\r\n\v\f";

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void fail(std::string* error, const std::string& why) {
    if (error) *error = why;
}

// Decodes one hex value of exactly `len` bytes into out.
bool hexInto(const std::string& text, unsigned char* out, size_t len) {
    if (text.size() != 2 * len) return false;
    std::vector<unsigned char> bytes;
    if (!Hex::decode(text, bytes) || bytes.size() != len) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return false;
    }
    std::memcpy(out, bytes.data(), len);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return true;
}

}  // namespace

EncKeys::EncKeys() : loaded_(false), mask_(0) { clear(); }

EncKeys& EncKeys::instance() {
    static EncKeys* keys = new EncKeys();  // never destroyed: threads may use it at exit
    return *keys;
}

bool EncKeys::loadFile(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        fail(error, "cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(error, path + " is not a regular file");
        return false;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        fail(error, path + " must be owned by the agent's user and have mode 0600");
        return false;
    }
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
    if (n < 0) {
        OPENSSL_cleanse(&data[0], data.size());
        fail(error, "cannot read " + path);
        return false;
    }

    unsigned char mask = 0, bf[16], aes[32], hmac[64];
    bool haveMask = false, haveBf = false, haveAes = false, haveHmac = false, ok = true;
    std::string why;
    size_t start = 0;
    while (ok && start <= data.size()) {
        size_t nl = data.find('\n', start);
        if (nl == std::string::npos) nl = data.size();
        const std::string line = trim(data.substr(start, nl - start));
        start = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            ok = false;
            why = "line without \"=\"";
            break;
        }
        const std::string name = lower(trim(line.substr(0, eq)));
        const std::string value = trim(line.substr(eq + 1));
        if (name == "mask") {
            ok = !haveMask && hexInto(value, &mask, 1);
            haveMask = true;
        } else if (name == "blowfish") {
            ok = !haveBf && hexInto(value, bf, sizeof bf);
            haveBf = true;
        } else if (name == "aes256") {
            ok = !haveAes && hexInto(value, aes, sizeof aes);
            haveAes = true;
        } else if (name == "hmac") {
            ok = !haveHmac && hexInto(value, hmac, sizeof hmac);
            haveHmac = true;
        } else {
            ok = false;
        }
        if (!ok) why = "bad or repeated entry \"" + name + "\"";
    }
    OPENSSL_cleanse(&data[0], data.size());
    if (ok && !(haveMask && haveBf && haveAes && haveHmac)) {
        ok = false;
        why = "needs mask, blowfish, aes256 and hmac";
    }
    if (ok) setMasked(mask, bf, aes, hmac);
    OPENSSL_cleanse(bf, sizeof bf);
    OPENSSL_cleanse(aes, sizeof aes);
    OPENSSL_cleanse(hmac, sizeof hmac);
    if (!ok) fail(error, path + ": " + why);
    return ok;
}

void EncKeys::setMasked(unsigned char mask, const unsigned char (&blowfish)[16], const unsigned char (&aes)[32],
                        const unsigned char (&hmac)[64]) {
    std::lock_guard<std::mutex> lock(mutex_);
    mask_ = mask;
    std::memcpy(encrypt_key, blowfish, sizeof encrypt_key);
    std::memcpy(encrypt_aes_256_key, aes, sizeof encrypt_aes_256_key);
    std::memcpy(sha1_hmac_key, hmac, sizeof sha1_hmac_key);
    loaded_ = true;
}

void EncKeys::setClear(unsigned char mask, const unsigned char (&blowfish)[16], const unsigned char (&aes)[32],
                       const unsigned char (&hmac)[64]) {
    std::lock_guard<std::mutex> lock(mutex_);
    mask_ = mask;
    for (size_t i = 0; i < sizeof encrypt_key; ++i) encrypt_key[i] = static_cast<unsigned char>(blowfish[i] ^ mask);
    for (size_t i = 0; i < sizeof encrypt_aes_256_key; ++i)
        encrypt_aes_256_key[i] = static_cast<unsigned char>(aes[i] ^ mask);
    for (size_t i = 0; i < sizeof sha1_hmac_key; ++i) sha1_hmac_key[i] = static_cast<unsigned char>(hmac[i] ^ mask);
    loaded_ = true;
}

void EncKeys::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    OPENSSL_cleanse(encrypt_key, sizeof encrypt_key);
    OPENSSL_cleanse(encrypt_aes_256_key, sizeof encrypt_aes_256_key);
    OPENSSL_cleanse(sha1_hmac_key, sizeof sha1_hmac_key);
    mask_ = 0;
    loaded_ = false;
}

bool EncKeys::loaded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loaded_;
}

std::unique_ptr<KeyWrapper> EncKeys::key(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) return nullptr;
    switch (kind) {
        case BLOWFISH: return std::unique_ptr<KeyWrapper>(new KeyWrapper(encrypt_key, mask_));
        case AES256: return std::unique_ptr<KeyWrapper>(new KeyWrapper(encrypt_aes_256_key, mask_));
        case HMAC: return std::unique_ptr<KeyWrapper>(new KeyWrapper(sha1_hmac_key, mask_));
    }
    return nullptr;
}
