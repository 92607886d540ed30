#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// The store of the pairing secret and of the second-step code.
class ISharedSecretManager {
public:
    virtual std::string get() = 0;
    virtual int clear(bool remove_certs) = 0;
    virtual std::string getTOTPB() const = 0;
    virtual void setTOTPB(const std::string& totp) = 0;
    virtual bool IsInvalidSecret(const std::string& secret) const = 0;
    virtual ~ISharedSecretManager() = default;
};

// Keeps both in "connector.conf" and is the "secret" personality, which makes a new
// secret (valid for two hours) and prints it for the administrator.
// Secret: 20 random bytes and the expiry (seconds since 1970, 8 bytes, most significant
// first), as 56 lowercase hex digits.
class SharedSecretManager : public ISharedSecretManager {
public:
    static const char* const permissions;
    static constexpr uint64_t kValiditySeconds = 7200;

    SharedSecretManager() = default;
    ~SharedSecretManager() override = default;

    static bool FullPkiEnabled();

    int execute(int argc, char** argv);

    std::string get() override;
    int clear(bool remove_certs) override;
    std::string getTOTPB() const override;
    void setTOTPB(const std::string& totp) override;
    // True for an empty or short secret, one that does not end in 16 hex digits, and one
    // whose expiry (all 64 bits) has passed; valid up to and including its expiry second.
    bool IsInvalidSecret(const std::string& secret) const override;

protected:
    virtual uint64_t now() const;
    int generate();
    bool persist() const;
    const std::string& secret() const { return secret_; }
    // Hands cmd to the shell; returns its wait status as system() gives it.
    virtual int run(const std::string& cmd) const;

private:
    void usage() const;
    bool confirm() const;
    int reset();
    int print();
    int restart() const;

    std::string secret_;
    // The one store of the process is read by pairings side by side.
    mutable std::mutex secretMutex_;
};
