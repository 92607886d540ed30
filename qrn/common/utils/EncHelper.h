#pragma once

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Encryption, digests, one-time codes, compression, Base64 and random bytes. Static
// operations only; each call makes and frees its own OpenSSL contexts. Integer results
// are 0 for success. The agent's keys come from EncKeys; with no keys loaded every keyed
// operation fails.
class EncHelper {
public:
    static const int kStepSize = 60;  // seconds per one-time-code step

    // Largest plain text and cipher text of the Base64 text forms.
    static const int kMaxTextPlain = 1023;
    static const int kMaxTextCipher = 1024;

    // Buffers: enc_out must hold datain_len plus one block (16 bytes AES, 8 Blowfish).
    static int encryptAes256(const void* datain, int datain_len, void* enc_out, int* encout_len);
    // dataout must hold encin_len plus one block; a 0 byte follows the plain text.
    static int decryptAes256(const void* encin, int encin_len, void* dataout, int* dataout_len);
    static int encryptBlowfish(const unsigned char* datain, int datain_len, unsigned char* enc_out, int* encout_len);
    static int decryptBlowfish(const unsigned char* encin, int encin_len, unsigned char* dataout, int* dataout_len);
    static int encrypt(const unsigned char* datain, int datain_len, unsigned char* enc_out, int* encout_len);
    static int decrypt(const unsigned char* encin, int encin_len, unsigned char* dataout, int* dataout_len);

    // Base64 with a line feed after every 64 characters and at the end; free() the result.
    static char* b64encode(const unsigned char* data, int datalen);
    // Decodes the line form; free() the result. *datalen <= 0 and an empty text on failure.
    static unsigned char* b64decode(const char* text, int textlen, int* datalen);
    // Single-line Base64.
    static void encodeBase64(const void* input, unsigned int inputLength, std::string* output);
    // Either form; empty output on failure.
    static void decodeBase64(const char* input, unsigned int inputLength, std::vector<unsigned char>* output);
    static void decodeBase64(const std::string& input, std::vector<unsigned char>* output);

    // Text forms: Base64 of the cipher text. Empty in, empty out; empty on failure,
    // also for a plain text longer than kMaxTextPlain.
    static std::string encryptEncodeAes256(const std::string& plaintext);
    static std::string decodeDecryptAes256(const std::string& data);
    // As above, but tells a failure apart from an empty plain text.
    static bool decodeDecryptAes256(const std::string& data, std::string& plaintext);
    static std::string encryptEncodeBlowfish(const std::string& plaintext);
    static std::string decodeDecryptBlowfish(const std::string& data);
    static std::string encryptEncode(const std::string& plaintext);
    static std::string decodeDecrypt(const std::string& data);

    // HMAC-SHA-1 under the agent's HMAC key: 0, 1 (failed), 2 (hmac_size < 20); the
    // file form gives -1 when the file cannot be opened.
    static int hmacSha1(const void* data, unsigned int data_len, void* hmac, unsigned int hmac_size);
    static int hmacSha1(const char* filename, void* hmac, unsigned int hmac_size);
    // HMAC-SHA-256 under `key`, or the agent's HMAC key when key is null or key_len 0:
    // 0, 1 (failed), 2 (hmac_size < 32).
    static int hmacSha2(const void* data, unsigned int data_len, void* hmac, unsigned int hmac_size,
                        const void* key = nullptr, unsigned int key_len = 0);
    static int hmacSha256(const std::vector<unsigned char>& key, const std::vector<unsigned char>& data,
                          std::vector<unsigned char>& hash);
    // SHA-1: 1 when hashLength < 20 (checked first), 2 when the digest fails, -1 when the
    // file cannot be opened.
    static int sha1(const void* data, unsigned int dataLength, void* hash, unsigned int hashLength);
    static int sha1(const char* filename, void* hash, unsigned int hashLength);

    // Constant-time comparisons for MACs, digests and codes.
    static bool equalsConstTime(const void* a, size_t alen, const void* b, size_t blen);
    static bool equalsConstTime(const std::string& a, const std::string& b);
    // Compares a hex digest text with raw digest bytes; the text's length is checked
    // before it is decoded.
    static bool hexDigestEquals(const std::string& hex, const void* digest, size_t digestLen);

    // One-time codes of RFC 6238 over HMAC-SHA-256 (T0 = 0). getTOTP gives the step's
    // digest in lowercase hex, getTOTP8Digit the 8-digit code. A key given as text is hex.
    static int getTOTP(const std::vector<unsigned char>& key, boost::optional<uint64_t> secs, std::string& totp,
                       uint8_t stepSize);
    static int getTOTP8Digit(const std::vector<unsigned char>& key, boost::optional<uint64_t> secs,
                             std::string& totp, uint8_t stepSize);
    static int getTOTP(const std::string& key, boost::optional<uint64_t> secs, std::string& totp, uint8_t stepSize);
    static int getTOTP8Digit(const std::string& key, boost::optional<uint64_t> secs, std::string& totp,
                             uint8_t stepSize);

    // zlib stream (RFC 1950). Results are zlib codes.
    static int compress(const void* input, unsigned int inputLength, std::vector<unsigned char>* output);
    static int uncompress(const void* input, unsigned int inputLength, std::vector<unsigned char>* output);

    // Empty when the generator fails; err gets the OpenSSL error code (0 when none).
    static std::vector<unsigned char> getRandomBytes(int length, unsigned long& err);
};
