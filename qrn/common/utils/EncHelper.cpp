#include "qrn/common/utils/EncHelper.h"

#include "qrn/common/utils/EncKeys.h"
#include "qrn/common/utils/Hex.h"
#include "qrn/common/utils/SmartHandle.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

const size_t kFileChunk = 65536;
const unsigned int kInflateWindow = 4096;

class EVP_CIPHER_CTX_Wrapper {
public:
    EVP_CIPHER_CTX_Wrapper() : ctx_(EVP_CIPHER_CTX_new()) {}
    ~EVP_CIPHER_CTX_Wrapper() {
        if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    }
    EVP_CIPHER_CTX_Wrapper(const EVP_CIPHER_CTX_Wrapper&) = delete;
    EVP_CIPHER_CTX_Wrapper& operator=(const EVP_CIPHER_CTX_Wrapper&) = delete;
    EVP_CIPHER_CTX* operator&() { return ctx_; }

private:
    EVP_CIPHER_CTX* ctx_;
};

// Keyed-digest context over the EVP_MAC interface.
class HMAC_CTX_Wrapper {
public:
    HMAC_CTX_Wrapper() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)), ctx_(mac_ ? EVP_MAC_CTX_new(mac_) : nullptr) {}
    ~HMAC_CTX_Wrapper() {
        if (ctx_) EVP_MAC_CTX_free(ctx_);
        if (mac_) EVP_MAC_free(mac_);
    }
    HMAC_CTX_Wrapper(const HMAC_CTX_Wrapper&) = delete;
    HMAC_CTX_Wrapper& operator=(const HMAC_CTX_Wrapper&) = delete;
    EVP_MAC_CTX* operator&() { return ctx_; }

    bool init(const void* key, size_t keyLen, const char* digest) {
        if (!ctx_) return false;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
            OSSL_PARAM_construct_end()};
        // A zero-length key still needs a valid pointer.
        static const unsigned char empty = 0;
        return EVP_MAC_init(ctx_, keyLen ? static_cast<const unsigned char*>(key) : &empty, keyLen, params) == 1;
    }
    bool update(const void* data, size_t len) {
        return len == 0 || EVP_MAC_update(ctx_, static_cast<const unsigned char*>(data), len) == 1;
    }
    bool final(unsigned char* out, size_t outSize, size_t* outLen) {
        return EVP_MAC_final(ctx_, out, outLen, outSize) == 1;
    }

private:
    EVP_MAC* mac_;
    EVP_MAC_CTX* ctx_;
};

// Blowfish lives in the legacy provider. It is fetched from a private library context so
// that the process's default context never offers legacy algorithms.
class LegacyCiphers {
public:
    static const EVP_CIPHER* blowfishCbc() {
        static LegacyCiphers* self = new LegacyCiphers();  // kept for the process's life
        return self->bfCbc_;
    }

private:
    LegacyCiphers() : ctx_(OSSL_LIB_CTX_new()), legacy_(nullptr), default_(nullptr), bfCbc_(nullptr) {
        if (!ctx_) return;
        legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        default_ = OSSL_PROVIDER_load(ctx_, "default");
        if (legacy_ && default_) bfCbc_ = EVP_CIPHER_fetch(ctx_, "BF-CBC", nullptr);
        ERR_clear_error();
    }
    OSSL_LIB_CTX* ctx_;
    OSSL_PROVIDER* legacy_;
    OSSL_PROVIDER* default_;
    EVP_CIPHER* bfCbc_;
};

// One update over the whole input and the final step; 0 or 1.
int runCipher(const EVP_CIPHER* cipher, EncKeys::Kind kind, bool enc, const void* in, int inLen, void* out,
              int* outLen) {
    if (!cipher || !in || !out || !outLen || inLen < 0) return 1;
    EVP_CIPHER_CTX_Wrapper ctx;
    if (!&ctx) return 1;
    std::unique_ptr<KeyWrapper> key = EncKeys::instance().key(kind);
    if (!key || key->length() != EVP_CIPHER_get_key_length(cipher)) return 1;
    unsigned char iv[EVP_MAX_IV_LENGTH] = {0};
    if (EVP_CIPHER_CTX_reset(&ctx) != 1 || EVP_CipherInit_ex2(&ctx, cipher, *key, iv, enc ? 1 : 0, nullptr) != 1)
        return 1;
    int n = 0, fin = 0;
    unsigned char* o = static_cast<unsigned char*>(out);
    if (EVP_CipherUpdate(&ctx, o, &n, static_cast<const unsigned char*>(in), inLen) != 1) return 1;
    if (EVP_CipherFinal_ex(&ctx, o + n, &fin) != 1) return 1;
    EVP_CIPHER_CTX_reset(&ctx);
    *outLen = n + fin;
    return 0;
}

int hmacBuffer(const char* digest, const void* key, size_t keyLen, const void* data, size_t len,
               unsigned char* out, size_t outSize, size_t* outLen) {
    HMAC_CTX_Wrapper mac;
    if (!mac.init(key, keyLen, digest) || !mac.update(data, len) || !mac.final(out, outSize, outLen)) return 1;
    return 0;
}

int hmacWithAgentKey(const char* digest, const void* data, size_t len, unsigned char* out, size_t outSize,
                     size_t* outLen) {
    std::unique_ptr<KeyWrapper> key = EncKeys::instance().key(EncKeys::HMAC);
    if (!key) return 1;
    return hmacBuffer(digest, *key, static_cast<size_t>(key->length()), data, len, out, outSize, outLen);
}

std::string encryptEncodeWith(int (*enc)(const void*, int, void*, int*), size_t block, const std::string& plain) {
    if (plain.empty()) return std::string();
    if (plain.size() > static_cast<size_t>(EncHelper::kMaxTextPlain)) return std::string();
    std::vector<unsigned char> work(plain.size() + block);
    int len = 0;
    std::string result;
    if (enc(plain.data(), static_cast<int>(plain.size()), work.data(), &len) == 0) {
        char* text = EncHelper::b64encode(work.data(), len);
        if (text) {
            result = text;
            std::free(text);
            if (!result.empty() && result.back() == '\n') result.pop_back();
        }
    }
    OPENSSL_cleanse(work.data(), work.size());
    return result;
}

bool decodeDecryptWith(int (*dec)(const void*, int, void*, int*), const std::string& data, std::string& plain) {
    plain.clear();
    if (data.empty()) return true;
    std::string text = data;
    if (text.back() != '\n') text += '\n';
    int cipherLen = 0;
    unsigned char* cipher = EncHelper::b64decode(text.c_str(), static_cast<int>(text.size()), &cipherLen);
    if (!cipher) return false;
    bool ok = false;
    if (cipherLen > 0 && cipherLen <= EncHelper::kMaxTextCipher) {
        // Room for what the cipher interface may write: the input, one block and the 0 byte.
        std::vector<unsigned char> work(static_cast<size_t>(cipherLen) + EVP_MAX_BLOCK_LENGTH + 1);
        int len = 0;
        if (dec(cipher, cipherLen, work.data(), &len) == 0) {
            plain.assign(reinterpret_cast<const char*>(work.data()), ::strnlen(reinterpret_cast<const char*>(work.data()),
                                                                                static_cast<size_t>(len)));
            ok = true;
        }
        OPENSSL_cleanse(work.data(), work.size());
    }
    std::free(cipher);
    return ok;
}

int aesEnc(const void* in, int inLen, void* out, int* outLen) { return EncHelper::encryptAes256(in, inLen, out, outLen); }
int aesDec(const void* in, int inLen, void* out, int* outLen) { return EncHelper::decryptAes256(in, inLen, out, outLen); }
int bfEnc(const void* in, int inLen, void* out, int* outLen) {
    return EncHelper::encrypt(static_cast<const unsigned char*>(in), inLen, static_cast<unsigned char*>(out), outLen);
}
int bfDec(const void* in, int inLen, void* out, int* outLen) {
    return EncHelper::decrypt(static_cast<const unsigned char*>(in), inLen, static_cast<unsigned char*>(out), outLen);
}

// Strict Base64 of the RFC 4648 alphabet; white space between characters (line feeds,
// carriage returns, and the blanks an XML attribute turns its line breaks into) is
// skipped, as the library's own decoder skips it.
bool base64Decode(const char* text, size_t len, std::vector<unsigned char>& out) {
    out.clear();
    std::string compact;
    compact.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\n' || text[i] == '\r' || text[i] == ' ' || text[i] == '\t') continue;
        compact += text[i];
    }
    if (compact.size() % 4 != 0) return false;
    if (compact.empty()) return true;
    size_t pad = 0;
    for (size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            if (i + 2 < compact.size()) return false;  // padding only in the last two places
            ++pad;
        } else if (!alpha || pad) {
            return false;
        }
    }
    out.resize(compact.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                  static_cast<int>(compact.size()));
    if (n < 0 || static_cast<size_t>(n) < pad) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

std::string base64Encode(const void* data, size_t len) {
    std::string out;
    if (len == 0) return out;
    out.resize(4 * ((len + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), static_cast<const unsigned char*>(data),
                                  static_cast<int>(len));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

int EncHelper::encryptAes256(const void* datain, int datain_len, void* enc_out, int* encout_len) {
    return runCipher(EVP_aes_256_cbc(), EncKeys::AES256, true, datain, datain_len, enc_out, encout_len);
}

int EncHelper::decryptAes256(const void* encin, int encin_len, void* dataout, int* dataout_len) {
    const int rc = runCipher(EVP_aes_256_cbc(), EncKeys::AES256, false, encin, encin_len, dataout, dataout_len);
    if (rc == 0) static_cast<unsigned char*>(dataout)[*dataout_len] = 0;
    return rc;
}

int EncHelper::encryptBlowfish(const unsigned char* datain, int datain_len, unsigned char* enc_out, int* encout_len) {
    return runCipher(LegacyCiphers::blowfishCbc(), EncKeys::BLOWFISH, true, datain, datain_len, enc_out, encout_len);
}

int EncHelper::decryptBlowfish(const unsigned char* encin, int encin_len, unsigned char* dataout, int* dataout_len) {
    const int rc =
        runCipher(LegacyCiphers::blowfishCbc(), EncKeys::BLOWFISH, false, encin, encin_len, dataout, dataout_len);
    if (rc == 0) dataout[*dataout_len] = 0;
    return rc;
}

int EncHelper::encrypt(const unsigned char* datain, int datain_len, unsigned char* enc_out, int* encout_len) {
    return encryptBlowfish(datain, datain_len, enc_out, encout_len);
}

int EncHelper::decrypt(const unsigned char* encin, int encin_len, unsigned char* dataout, int* dataout_len) {
    return decryptBlowfish(encin, encin_len, dataout, dataout_len);
}

char* EncHelper::b64encode(const unsigned char* data, int datalen) {
    const std::string flat = base64Encode(data, datalen > 0 ? static_cast<size_t>(datalen) : 0);
    std::string lines;
    lines.reserve(flat.size() + flat.size() / 64 + 2);
    for (size_t i = 0; i < flat.size(); i += 64) {
        lines.append(flat, i, 64);
        lines += '\n';
    }
    char* out = static_cast<char*>(std::malloc(lines.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, lines.c_str(), lines.size() + 1);
    return out;
}

unsigned char* EncHelper::b64decode(const char* text, int textlen, int* datalen) {
    const size_t len = textlen > 0 ? static_cast<size_t>(textlen) : 0;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(len + 1));
    if (!out) return nullptr;
    out[0] = 0;
    std::vector<unsigned char> bytes;
    if (!text || !base64Decode(text, len, bytes) || bytes.empty()) {
        if (datalen) *datalen = 0;
        return out;
    }
    std::memcpy(out, bytes.data(), bytes.size());  // never more than textlen * 3 / 4
    out[bytes.size()] = 0;
    if (datalen) *datalen = static_cast<int>(bytes.size());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

void EncHelper::encodeBase64(const void* input, unsigned int inputLength, std::string* output) {
    if (output) *output = base64Encode(input, input ? inputLength : 0);
}

void EncHelper::decodeBase64(const char* input, unsigned int inputLength, std::vector<unsigned char>* output) {
    if (!output) return;
    if (!input || !base64Decode(input, inputLength, *output)) output->clear();
}

void EncHelper::decodeBase64(const std::string& input, std::vector<unsigned char>* output) {
    decodeBase64(input.data(), static_cast<unsigned int>(input.size()), output);
}

std::string EncHelper::encryptEncodeAes256(const std::string& plaintext) {
    return encryptEncodeWith(aesEnc, 16, plaintext);
}

std::string EncHelper::decodeDecryptAes256(const std::string& data) {
    std::string plain;
    decodeDecryptWith(aesDec, data, plain);
    return plain;
}

bool EncHelper::decodeDecryptAes256(const std::string& data, std::string& plaintext) {
    return decodeDecryptWith(aesDec, data, plaintext);
}

std::string EncHelper::encryptEncodeBlowfish(const std::string& plaintext) {
    return encryptEncodeWith(bfEnc, 8, plaintext);
}

std::string EncHelper::decodeDecryptBlowfish(const std::string& data) {
    std::string plain;
    decodeDecryptWith(bfDec, data, plain);
    return plain;
}

std::string EncHelper::encryptEncode(const std::string& plaintext) { return encryptEncodeBlowfish(plaintext); }

std::string EncHelper::decodeDecrypt(const std::string& data) { return decodeDecryptBlowfish(data); }

int EncHelper::hmacSha1(const void* data, unsigned int data_len, void* hmac, unsigned int hmac_size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t n = 0;
    if (hmacWithAgentKey("SHA1", data, data_len, md, sizeof md, &n) != 0 || n != 20) return 1;
    if (hmac_size < 20) return 2;
    std::memcpy(hmac, md, 20);
    return 0;
}

int EncHelper::hmacSha1(const char* filename, void* hmac, unsigned int hmac_size) {
    SmartHandleT<FILE*, StdioFileHelper> fp(filename ? std::fopen(filename, "rb") : nullptr);
    if (!fp) return -1;
    if (hmac_size < 20) return 2;
    std::unique_ptr<KeyWrapper> key = EncKeys::instance().key(EncKeys::HMAC);
    HMAC_CTX_Wrapper mac;
    if (!key || !mac.init(*key, static_cast<size_t>(key->length()), "SHA1")) return 1;
    key.reset();
    std::vector<unsigned char> buf(kFileChunk);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), fp)) > 0) {
        if (!mac.update(buf.data(), n)) return 1;
    }
    if (std::ferror(fp)) return 1;
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t mdLen = 0;
    if (!mac.final(md, sizeof md, &mdLen) || mdLen != 20) return 1;
    std::memcpy(hmac, md, 20);
    return 0;
}

int EncHelper::hmacSha2(const void* data, unsigned int data_len, void* hmac, unsigned int hmac_size, const void* key,
                        unsigned int key_len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t n = 0;
    const int rc = (key && key_len) ? hmacBuffer("SHA256", key, key_len, data, data_len, md, sizeof md, &n)
                                    : hmacWithAgentKey("SHA256", data, data_len, md, sizeof md, &n);
    if (rc != 0 || n != 32) return 1;
    if (hmac_size < 32) return 2;
    std::memcpy(hmac, md, 32);
    return 0;
}

int EncHelper::hmacSha256(const std::vector<unsigned char>& key, const std::vector<unsigned char>& data,
                          std::vector<unsigned char>& hash) {
    hash.resize(64);
    size_t n = 0;
    if (hmacBuffer("SHA256", key.data(), key.size(), data.data(), data.size(), hash.data(), hash.size(), &n) != 0)
        return 1;
    hash.resize(n);
    return 0;
}

int EncHelper::sha1(const void* data, unsigned int dataLength, void* hash, unsigned int hashLength) {
    if (hashLength < 20) return 1;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    static const unsigned char empty = 0;
    if (EVP_Digest(dataLength ? data : &empty, dataLength, md, &n, EVP_sha1(), nullptr) != 1 || n != 20) return 2;
    std::memcpy(hash, md, 20);
    return 0;
}

int EncHelper::sha1(const char* filename, void* hash, unsigned int hashLength) {
    if (hashLength < 20) return 1;
    SmartHandleT<FILE*, StdioFileHelper> fp(filename ? std::fopen(filename, "rb") : nullptr);
    if (!fp) return -1;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return 2;
    std::vector<unsigned char> buf(kFileChunk);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), fp)) > 0) {
        if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return 2;
    }
    const bool readError = std::ferror(fp) != 0;
    fp.Close();
    if (readError) return 2;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &mdLen) != 1 || mdLen != 20) return 2;
    std::memcpy(hash, md, 20);
    return 0;
}

bool EncHelper::equalsConstTime(const void* a, size_t alen, const void* b, size_t blen) {
    if (alen != blen) return false;
    if (alen == 0) return true;
    return CRYPTO_memcmp(a, b, alen) == 0;
}

bool EncHelper::equalsConstTime(const std::string& a, const std::string& b) {
    return equalsConstTime(a.data(), a.size(), b.data(), b.size());
}

bool EncHelper::hexDigestEquals(const std::string& hex, const void* digest, size_t digestLen) {
    if (!digest || digestLen == 0 || hex.size() != 2 * digestLen) return false;
    std::vector<unsigned char> bytes;
    if (!Hex::decode(hex, bytes) || bytes.size() != digestLen) return false;
    return CRYPTO_memcmp(bytes.data(), digest, digestLen) == 0;
}

int EncHelper::getTOTP(const std::vector<unsigned char>& key, boost::optional<uint64_t> secs, std::string& totp,
                       uint8_t stepSize) {
    if (stepSize == 0) return 1;
    const uint64_t t = secs ? *secs : static_cast<uint64_t>(std::time(nullptr));
    const uint64_t counter = t / stepSize;
    std::vector<unsigned char> message(8);
    for (int i = 0; i < 8; ++i) message[static_cast<size_t>(i)] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    std::vector<unsigned char> digest;
    const int rc = hmacSha256(key, message, digest);
    if (rc != 0) return rc;
    totp = Hex::encode(digest.data(), digest.size(), true);
    return 0;
}

int EncHelper::getTOTP8Digit(const std::vector<unsigned char>& key, boost::optional<uint64_t> secs,
                             std::string& totp, uint8_t stepSize) {
    std::string hex;
    const int rc = getTOTP(key, secs, hex, stepSize);
    if (rc != 0) return rc;
    std::vector<unsigned char> d;
    if (!Hex::decode(hex, d) || d.size() != 32) return 1;
    const unsigned offset = d[31] & 0x0f;
    const uint32_t bin = (static_cast<uint32_t>(d[offset] & 0x7f) << 24) | (static_cast<uint32_t>(d[offset + 1]) << 16) |
                         (static_cast<uint32_t>(d[offset + 2]) << 8) | static_cast<uint32_t>(d[offset + 3]);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08u", static_cast<unsigned>(bin % 100000000u));
    totp = buf;
    return 0;
}

int EncHelper::getTOTP(const std::string& key, boost::optional<uint64_t> secs, std::string& totp, uint8_t stepSize) {
    std::vector<unsigned char> bytes;
    if (!key.empty() && !Hex::decode(key, bytes)) return 1;
    return getTOTP(bytes, secs, totp, stepSize);
}

int EncHelper::getTOTP8Digit(const std::string& key, boost::optional<uint64_t> secs, std::string& totp,
                             uint8_t stepSize) {
    std::vector<unsigned char> bytes;
    if (!key.empty() && !Hex::decode(key, bytes)) return 1;
    return getTOTP8Digit(bytes, secs, totp, stepSize);
}

int EncHelper::compress(const void* input, unsigned int inputLength, std::vector<unsigned char>* output) {
    if (!output) return Z_STREAM_ERROR;
    output->resize(compressBound(inputLength));
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    int rc = deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) return rc;
    zs.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(input));
    zs.avail_in = inputLength;
    zs.next_out = output->data();
    zs.avail_out = static_cast<uInt>(output->size());
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) {
        output->resize(zs.total_out);
        return deflateEnd(&zs);
    }
    deflateEnd(&zs);
    return rc == Z_OK ? Z_BUF_ERROR : rc;
}

int EncHelper::uncompress(const void* input, unsigned int inputLength, std::vector<unsigned char>* output) {
    if (!output) return Z_STREAM_ERROR;
    output->clear();
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    zs.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(input));
    zs.avail_in = inputLength;
    int rc = inflateInit(&zs);
    if (rc != Z_OK) return rc;
    unsigned char window[kInflateWindow];
    for (;;) {
        zs.next_out = window;
        zs.avail_out = sizeof window;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR)
            output->insert(output->end(), window, window + (sizeof window - zs.avail_out));
        if (rc == Z_STREAM_END) {
            rc = Z_OK;
            break;
        }
        if (rc != Z_OK) break;
    }
    inflateEnd(&zs);
    return rc;
}

std::vector<unsigned char> EncHelper::getRandomBytes(int length, unsigned long& err) {
    std::vector<unsigned char> bytes;
    err = 0;
    if (length <= 0) return bytes;
    bytes.resize(static_cast<size_t>(length));
    ERR_clear_error();  // report only what this call queues
    const int ok = RAND_bytes(bytes.data(), length);
    err = ERR_get_error();
    if (ok != 1) bytes.clear();
    return bytes;
}
