#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/EncKeys.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Test keys: bytes 0, 1, 2, ... of each length. The expected values below were checked
// once with the openssl command, e.g.
//   printf hello | openssl enc -aes-256-cbc -K 0001..1f -iv 00..00 | xxd -p
//   printf hello | openssl enc -bf-cbc -provider legacy -provider default -K 0001..0f -iv 0000000000000000
//   printf '...' | openssl dgst -sha1 -mac HMAC -macopt hexkey:0001..3f
const unsigned char kMask = 0x5a;

template <size_t N>
void fillSequence(unsigned char (&k)[N]) {
    for (size_t i = 0; i < N; ++i) k[i] = static_cast<unsigned char>(i);
}

std::string hex(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = static_cast<const unsigned char*>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

std::string hex(const std::vector<unsigned char>& v) { return hex(v.data(), v.size()); }

class EncHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsigned char bf[16], aes[32], mac[64];
        fillSequence(bf);
        fillSequence(aes);
        fillSequence(mac);
        EncKeys::instance().setClear(kMask, bf, aes, mac);
    }
    void TearDown() override { EncKeys::instance().clear(); }
};

const std::string kFox = "The quick brown fox jumps over the lazy dog";

TEST_F(EncHelperTest, AesKnownAnswerAndRoundTrip) {
    unsigned char out[32];
    int len = 0;
    ASSERT_EQ(0, EncHelper::encryptAes256("hello", 5, out, &len));
    EXPECT_EQ("91684487c34c3456eb4e901cef884a1e", hex(out, static_cast<size_t>(len)));
    EXPECT_EQ("kWhEh8NMNFbrTpAc74hKHg==", EncHelper::encryptEncodeAes256("hello"));
    EXPECT_EQ("hello", EncHelper::decodeDecryptAes256("kWhEh8NMNFbrTpAc74hKHg=="));
    EXPECT_EQ("hello", EncHelper::decodeDecryptAes256("kWhEh8NMNFbrTpAc74hKHg==\n"));

    unsigned char plain[33];
    int plen = 0;
    ASSERT_EQ(0, EncHelper::decryptAes256(out, len, plain, &plen));
    EXPECT_EQ(5, plen);
    EXPECT_STREQ("hello", reinterpret_cast<char*>(plain));
    EXPECT_EQ(1, EncHelper::decryptAes256(out, len - 1, plain, &plen));  // not a whole block
}

TEST_F(EncHelperTest, BlowfishKnownAnswerAndRoundTrip) {
    unsigned char out[16];
    int len = 0;
    ASSERT_EQ(0, EncHelper::encrypt(reinterpret_cast<const unsigned char*>("hello"), 5, out, &len));
    EXPECT_EQ("3ca832ac13ed5555", hex(out, static_cast<size_t>(len)));
    const std::string text = EncHelper::encryptEncode("hello");
    EXPECT_EQ("hello", EncHelper::decodeDecrypt(text));
    EXPECT_EQ(EncHelper::encryptEncodeBlowfish("x"), EncHelper::encryptEncode("x"));
    // Blowfish comes from a private context: the default one still has no legacy ciphers.
    EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    EXPECT_EQ(nullptr, bf);
    EVP_CIPHER_free(bf);
}

TEST_F(EncHelperTest, TextFormLengthsAndLineBreaks) {
    struct Case {
        size_t plain;
        size_t textLen;
        size_t lineFeeds;
    } cases[] = {{1, 24, 0}, {15, 24, 0}, {16, 44, 0}, {47, 64, 0}, {48, 89, 1}, {1023, 1389, 21}};
    for (const auto& c : cases) {
        const std::string plain(c.plain, 'p');
        const std::string text = EncHelper::encryptEncodeAes256(plain);
        EXPECT_EQ(c.textLen, text.size()) << c.plain;
        EXPECT_EQ(c.lineFeeds, static_cast<size_t>(std::count(text.begin(), text.end(), '\n'))) << c.plain;
        EXPECT_NE('\n', text.back());
        if (c.lineFeeds) { EXPECT_EQ('\n', text[64]); }
        EXPECT_EQ(plain, EncHelper::decodeDecryptAes256(text)) << c.plain;
        // An XML attribute that carried the line breaks as they stand delivers each as a
        // blank (attribute-value normalisation); other writers break lines with CR LF.
        for (const char* lineBreak : {" ", "\r\n", "\t"}) {
            std::string delivered;
            for (char ch : text) delivered += ch == '\n' ? std::string(lineBreak) : std::string(1, ch);
            EXPECT_EQ(plain, EncHelper::decodeDecryptAes256(delivered)) << c.plain << " " << delivered;
        }
    }
    EXPECT_EQ("", EncHelper::encryptEncodeAes256(std::string(1024, 'p')));  // too long: refused
    EXPECT_EQ("", EncHelper::encryptEncodeAes256(""));
    EXPECT_EQ("", EncHelper::decodeDecryptAes256(""));
    // A 0 byte inside the plain text cuts it there.
    EXPECT_EQ("ab", EncHelper::decodeDecryptAes256(EncHelper::encryptEncodeAes256(std::string("ab\0cd", 5))));
}

TEST_F(EncHelperTest, UndecryptableTextsAreFailures) {
    unsigned char tooLong[2048] = {0};
    std::string oversize;
    EncHelper::encodeBase64(tooLong, sizeof tooLong, &oversize);  // decodes past the work area
    const std::string otherKey = [] {
        unsigned char bf[16] = {0}, aes[32] = {1}, mac[64] = {0};
        EncKeys::instance().setClear(0, bf, aes, mac);
        return EncHelper::encryptEncodeAes256("secret");
    }();
    SetUp();
    for (const std::string& bad : {std::string("not base64!"), std::string("QUJD"), std::string("kWhEh8NMNFbrTpAc74hK"),
                                   otherKey, oversize}) {
        std::string plain = "unchanged";
        EXPECT_FALSE(EncHelper::decodeDecryptAes256(bad, plain)) << bad;
        EXPECT_EQ("", plain);
        EXPECT_EQ("", EncHelper::decodeDecryptAes256(bad));
    }
    std::string plain = "x";
    EXPECT_TRUE(EncHelper::decodeDecryptAes256("", plain));
    EXPECT_EQ("", plain);
}

TEST_F(EncHelperTest, WithoutKeysKeyedOperationsFail) {
    EncKeys::instance().clear();
    unsigned char out[64];
    int len = 0;
    EXPECT_NE(0, EncHelper::encryptAes256("a", 1, out, &len));
    EXPECT_NE(0, EncHelper::encrypt(reinterpret_cast<const unsigned char*>("a"), 1, out, &len));
    EXPECT_EQ("", EncHelper::encryptEncodeAes256("a"));
    EXPECT_NE(0, EncHelper::hmacSha1("a", 1, out, sizeof out));
    EXPECT_NE(0, EncHelper::hmacSha2("a", 1, out, sizeof out));
    EXPECT_EQ(0, EncHelper::hmacSha2("a", 1, out, sizeof out, "k", 1));  // a given key still works
}

TEST_F(EncHelperTest, Digests) {
    unsigned char md[32];
    ASSERT_EQ(0, EncHelper::hmacSha1(kFox.data(), static_cast<unsigned>(kFox.size()), md, 20));
    EXPECT_EQ("2cdb6f01c6cfaf55a26a1a80d0b0edce808c1333", hex(md, 20));
    ASSERT_EQ(0, EncHelper::hmacSha2(kFox.data(), static_cast<unsigned>(kFox.size()), md, 32));
    EXPECT_EQ("4903b1fc9f41bc1abe3ff7119c4e523b91288b11c03dab1e975816150df38144", hex(md, 32));
    ASSERT_EQ(0, EncHelper::sha1(kFox.data(), static_cast<unsigned>(kFox.size()), md, 20));
    EXPECT_EQ("2fd4e1c67a2d28fced849ee1bb76e7391b93eb12", hex(md, 20));
    // RFC 4231 test case 2: key "Jefe".
    const std::string what = "what do ya want for nothing?";
    std::vector<unsigned char> hash;
    ASSERT_EQ(0, EncHelper::hmacSha256({'J', 'e', 'f', 'e'}, std::vector<unsigned char>(what.begin(), what.end()), hash));
    EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", hex(hash));
    ASSERT_EQ(0, EncHelper::hmacSha2(what.data(), static_cast<unsigned>(what.size()), md, 32, "Jefe", 4));
    EXPECT_EQ(hex(hash), hex(md, 32));

    unsigned char small[19];
    std::memset(small, 0xee, sizeof small);
    EXPECT_EQ(2, EncHelper::hmacSha1("a", 1, small, sizeof small));
    EXPECT_EQ(2, EncHelper::hmacSha2("a", 1, md, 31));
    EXPECT_EQ(1, EncHelper::sha1("a", 1, small, sizeof small));
    EXPECT_EQ(1, EncHelper::sha1("/nonexistent/file", small, sizeof small));  // size checked first
    for (unsigned char b : small) EXPECT_EQ(0xee, b);
    EXPECT_EQ(-1, EncHelper::sha1("/nonexistent/file", md, 20));
    EXPECT_EQ(-1, EncHelper::hmacSha1("/nonexistent/file", md, 20));
}

TEST_F(EncHelperTest, FileDigestsMatchBufferDigests) {
    char tmpl[] = "/tmp/enchelper_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    const std::string file = std::string(tmpl) + "/data";
    std::string content;
    for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);  // spans several chunks
    std::ofstream(file, std::ios::binary) << content;
    unsigned char a[20], b[20];
    ASSERT_EQ(0, EncHelper::sha1(file.c_str(), a, 20));
    ASSERT_EQ(0, EncHelper::sha1(content.data(), static_cast<unsigned>(content.size()), b, 20));
    EXPECT_EQ(hex(b, 20), hex(a, 20));
    ASSERT_EQ(0, EncHelper::hmacSha1(file.c_str(), a, 20));
    ASSERT_EQ(0, EncHelper::hmacSha1(content.data(), static_cast<unsigned>(content.size()), b, 20));
    EXPECT_EQ(hex(b, 20), hex(a, 20));
    std::filesystem::remove_all(tmpl);
}

TEST_F(EncHelperTest, ConstantTimeComparisons) {
    unsigned char md[20];
    ASSERT_EQ(0, EncHelper::sha1(kFox.data(), static_cast<unsigned>(kFox.size()), md, 20));
    EXPECT_TRUE(EncHelper::hexDigestEquals("2fd4e1c67a2d28fced849ee1bb76e7391b93eb12", md, 20));
    EXPECT_TRUE(EncHelper::hexDigestEquals("2FD4E1C67A2D28FCED849EE1BB76E7391B93EB12", md, 20));
    for (const char* bad : {"2fd4e1c67a2d28fced849ee1bb76e7391b93eb13", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb",
                            "2fd4e1c67a2d28fced849ee1bb76e7391b93eb1200", "", "zz"}) {
        EXPECT_FALSE(EncHelper::hexDigestEquals(bad, md, 20)) << bad;
    }
    EXPECT_TRUE(EncHelper::equalsConstTime(std::string("12345678"), std::string("12345678")));
    EXPECT_FALSE(EncHelper::equalsConstTime(std::string("12345678"), std::string("12345679")));
    EXPECT_FALSE(EncHelper::equalsConstTime(std::string("1234567"), std::string("12345678")));
}

TEST_F(EncHelperTest, Base64Forms) {
    const std::string x100(100, 'x');
    char* lines = EncHelper::b64encode(reinterpret_cast<const unsigned char*>(x100.data()), 100);
    ASSERT_NE(nullptr, lines);
    const std::string expected =
        "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\n"
        "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\n"
        "eHh4eA==\n";
    EXPECT_EQ(expected, lines);
    std::free(lines);

    int n = 0;
    unsigned char* back = EncHelper::b64decode(expected.c_str(), static_cast<int>(expected.size()), &n);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(100, n);
    EXPECT_EQ(x100, std::string(reinterpret_cast<char*>(back), static_cast<size_t>(n)));
    std::free(back);
    back = EncHelper::b64decode("@@@@", 4, &n);
    EXPECT_LE(n, 0);
    EXPECT_EQ(0, back[0]);
    std::free(back);

    std::string one;
    EncHelper::encodeBase64(x100.data(), 100, &one);
    EXPECT_EQ(std::string::npos, one.find('\n'));
    std::vector<unsigned char> v;
    EncHelper::decodeBase64(one, &v);
    EXPECT_EQ(x100, std::string(v.begin(), v.end()));
    EncHelper::decodeBase64(expected, &v);
    EXPECT_EQ(100u, v.size());
    for (const char* bad : {"eHh", "eH=4", "e===", "eHh4\x01"}) {
        EncHelper::decodeBase64(std::string(bad), &v);
        EXPECT_TRUE(v.empty()) << bad;
    }
    EncHelper::encodeBase64("", 0, &one);
    EXPECT_EQ("", one);
}

TEST_F(EncHelperTest, TotpKnownAnswers) {
    // RFC 6238 SHA-256 vectors (30-second step).
    const std::string seed = "12345678901234567890123456789012";
    const std::vector<unsigned char> key(seed.begin(), seed.end());
    struct Case {
        uint64_t t;
        const char* code;
    } cases[] = {{59, "46119246"},         {1111111109, "68084774"}, {1111111111, "67062674"},
                 {1234567890, "91819424"}, {2000000000, "90698825"}, {20000000000ULL, "77737706"}};
    for (const auto& c : cases) {
        std::string code;
        ASSERT_EQ(0, EncHelper::getTOTP8Digit(key, c.t, code, 30));
        EXPECT_EQ(c.code, code) << c.t;
    }
    // Step edges with the agent's 60 seconds: 0..59 is counter 0, 60 is counter 1
    // (counter 1 is also t = 59 of the 30-second table above).
    struct Edge {
        uint64_t t;
        const char* code;
    } edges[] = {{0, "18920136"}, {59, "18920136"}, {60, "46119246"}, {119, "46119246"}, {180, "02975832"}};
    for (const auto& e : edges) {
        std::string code;
        ASSERT_EQ(0, EncHelper::getTOTP8Digit(key, e.t, code, EncHelper::kStepSize));
        EXPECT_EQ(e.code, code) << e.t;  // leading zeros kept
    }
    std::string digest, fromHexKey;
    ASSERT_EQ(0, EncHelper::getTOTP(key, uint64_t(60), digest, EncHelper::kStepSize));
    EXPECT_EQ(64u, digest.size());
    EXPECT_EQ(std::string::npos, digest.find_first_not_of("0123456789abcdef"));
    ASSERT_EQ(0, EncHelper::getTOTP8Digit(hex(key), uint64_t(60), fromHexKey, EncHelper::kStepSize));
    EXPECT_EQ("46119246", fromHexKey);
    std::string unchanged = "keep";
    EXPECT_NE(0, EncHelper::getTOTP8Digit(key, uint64_t(60), unchanged, 0));
    EXPECT_NE(0, EncHelper::getTOTP8Digit(std::string("not hex"), uint64_t(60), unchanged, 60));
    EXPECT_EQ("keep", unchanged);
}

TEST_F(EncHelperTest, Compression) {
    std::vector<unsigned char> z, back;
    ASSERT_EQ(0, EncHelper::compress("hello", 5, &z));
    EXPECT_EQ("789ccb48cdc9c90700062c0215", hex(z));  // zlib stream, default level
    ASSERT_EQ(0, EncHelper::uncompress(z.data(), static_cast<unsigned>(z.size()), &back));
    EXPECT_EQ("hello", std::string(back.begin(), back.end()));

    ASSERT_EQ(0, EncHelper::compress("", 0, &z));
    ASSERT_EQ(0, EncHelper::uncompress(z.data(), static_cast<unsigned>(z.size()), &back));
    EXPECT_TRUE(back.empty());

    std::string big;
    for (int i = 0; i < 100000; ++i) big += std::to_string(i);
    ASSERT_EQ(0, EncHelper::compress(big.data(), static_cast<unsigned>(big.size()), &z));
    ASSERT_EQ(0, EncHelper::uncompress(z.data(), static_cast<unsigned>(z.size()), &back));
    EXPECT_EQ(big, std::string(back.begin(), back.end()));
    // Cut short: Z_BUF_ERROR with what was produced so far.
    EXPECT_EQ(-5, EncHelper::uncompress(z.data(), static_cast<unsigned>(z.size() / 2), &back));
    EXPECT_FALSE(back.empty());
    EXPECT_EQ(0, big.compare(0, back.size(), std::string(back.begin(), back.end())));
    z[5] ^= 0xff;
    EXPECT_EQ(-3, EncHelper::uncompress(z.data(), static_cast<unsigned>(z.size()), &back));  // Z_DATA_ERROR
}

TEST_F(EncHelperTest, RandomBytes) {
    unsigned long err = 99;
    const auto a = EncHelper::getRandomBytes(20, err);
    EXPECT_EQ(0u, err);
    ASSERT_EQ(20u, a.size());
    EXPECT_NE(a, EncHelper::getRandomBytes(20, err));
    EXPECT_TRUE(EncHelper::getRandomBytes(0, err).empty());
}

class EncKeysFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/enckeys_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/connector.keys";
    }
    void TearDown() override {
        EncKeys::instance().clear();
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& text, mode_t mode = 0600) {
        std::ofstream(path_) << text;
        ::chmod(path_.c_str(), mode);
    }
    // The test keys as the file holds them: masked.
    static std::string maskedHex(size_t n) {
        std::vector<unsigned char> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i ^ kMask);
        return hex(v);
    }
    std::string goodFile() const {
        return "# test keys\nmask = 5a\nBlowfish=" + maskedHex(16) + "\n aes256 = " + maskedHex(32) +
               "\nhmac = " + maskedHex(64) + "\n";
    }
    std::string dir_, path_;
};

TEST_F(EncKeysFileTest, LoadsMaskedKeys) {
    write(goodFile());
    std::string error;
    ASSERT_TRUE(EncKeys::instance().loadFile(path_, &error)) << error;
    EXPECT_EQ("kWhEh8NMNFbrTpAc74hKHg==", EncHelper::encryptEncodeAes256("hello"));
    unsigned char out[16];
    int len = 0;
    ASSERT_EQ(0, EncHelper::encrypt(reinterpret_cast<const unsigned char*>("hello"), 5, out, &len));
    EXPECT_EQ("3ca832ac13ed5555", hex(out, 8));
    unsigned char md[20];
    ASSERT_EQ(0, EncHelper::hmacSha1(kFox.data(), static_cast<unsigned>(kFox.size()), md, 20));
    EXPECT_EQ("2cdb6f01c6cfaf55a26a1a80d0b0edce808c1333", hex(md, 20));
}

TEST_F(EncKeysFileTest, RefusesBadFiles) {
    const std::string good = goodFile();
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
    } cases[] = {
        {"readable by others", good, 0644},
        {"readable by group", good, 0640},
        {"short aes key", "mask = 5a\nblowfish = " + maskedHex(16) + "\naes256 = " + maskedHex(31) + "\nhmac = " +
                              maskedHex(64) + "\n", 0600},
        {"missing hmac", "mask = 5a\nblowfish = " + maskedHex(16) + "\naes256 = " + maskedHex(32) + "\n", 0600},
        {"repeated mask", good + "mask = 00\n", 0600},
        {"unknown entry", good + "other = 00\n", 0600},
        {"not hex", "mask = zz\nblowfish = " + maskedHex(16) + "\naes256 = " + maskedHex(32) + "\nhmac = " +
                        maskedHex(64) + "\n", 0600},
    };
    for (const auto& c : cases) {
        write(c.text, c.mode);
        std::string error;
        EXPECT_FALSE(EncKeys::instance().loadFile(path_, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_FALSE(EncKeys::instance().loaded()) << c.what;  // nothing half-loaded
    }
    EXPECT_FALSE(EncKeys::instance().loadFile(dir_ + "/missing"));
    if (::geteuid() == 0) {
        // Private mode is not enough: another user's file may hold keys of its choosing.
        write(good);
        ASSERT_EQ(0, ::chown(path_.c_str(), 65534, 65534));
        std::string error;
        EXPECT_FALSE(EncKeys::instance().loadFile(path_, &error));
        EXPECT_NE(std::string::npos, error.find("owned")) << error;
        EXPECT_FALSE(EncKeys::instance().loaded());
        ASSERT_EQ(0, ::unlink(path_.c_str()));
    }
    write(good);
    ASSERT_EQ(0, ::symlink(path_.c_str(), (dir_ + "/link").c_str()));
    EXPECT_FALSE(EncKeys::instance().loadFile(dir_ + "/link"));
}

}  // namespace
