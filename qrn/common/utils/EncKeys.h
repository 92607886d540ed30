#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

// A clear copy of one key, built for one operation from the masked stored bytes and
// overwritten with zeros when it goes.
class KeyWrapper {
public:
    KeyWrapper(const unsigned char* stored, size_t length, unsigned char mask);
    template <size_t SIZE>
    KeyWrapper(const unsigned char (&stored)[SIZE], unsigned char mask) : KeyWrapper(stored, SIZE, mask) {
        static_assert(SIZE == 16 || SIZE == 32 || SIZE == 64, "key lengths are 16, 32 or 64 bytes");
    }
    ~KeyWrapper();
    KeyWrapper(const KeyWrapper&) = delete;
    KeyWrapper& operator=(const KeyWrapper&) = delete;

    operator void const*() const { return cleartext_key_; }
    operator unsigned char const*() const { return cleartext_key_; }
    int length() const { return static_cast<int>(length_); }

private:
    size_t length_;
    unsigned char* cleartext_key_;
};

// The agent's key material: a 16-byte Blowfish key, a 32-byte AES key, a 64-byte HMAC
// key and the mask byte, all from a root-only key file in the configuration folder. The
// file holds the keys masked (each byte is the clear byte XOR the mask), as they are kept
// in memory:
//     mask = 5a
//     blowfish = <32 hex digits>
//     aes256 = <64 hex digits>
//     hmac = <128 hex digits>
// "#" starts a comment line; key names are case-insensitive; blanks around "=" are optional.
class EncKeys {
public:
    static const char* const KEY_FILE_NAME;  // "connector.keys"

    enum Kind { BLOWFISH, AES256, HMAC };

    static EncKeys& instance();

    // Loads the file. It must be a regular file owned by the effective user with no
    // access for group or others. On failure the keys in use stay as they were and
    // `error` (when given) says why.
    bool loadFile(const std::string& path, std::string* error = nullptr);
    // Sets the masked keys directly (tests, tools).
    void setMasked(unsigned char mask, const unsigned char (&blowfish)[16], const unsigned char (&aes)[32],
                   const unsigned char (&hmac)[64]);
    // Sets clear keys; they are masked with `mask` for keeping.
    void setClear(unsigned char mask, const unsigned char (&blowfish)[16], const unsigned char (&aes)[32],
                  const unsigned char (&hmac)[64]);
    void clear();
    bool loaded() const;

    // A clear copy of one key, or null when no keys are loaded.
    std::unique_ptr<KeyWrapper> key(Kind kind) const;

    EncKeys(const EncKeys&) = delete;
    EncKeys& operator=(const EncKeys&) = delete;

private:
    EncKeys();

    mutable std::mutex mutex_;
    bool loaded_;
    unsigned char mask_;
    unsigned char encrypt_key[16];
    unsigned char encrypt_aes_256_key[32];
    unsigned char sha1_hmac_key[64];
};
