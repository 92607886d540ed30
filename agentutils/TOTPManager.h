#pragma once

#include "agentutils/SharedSecretManager.h"

#include <ace/Mutex.h>
#include <ace/Singleton.h>

#include <cstdint>
#include <memory>
#include <string>

// The three one-time codes of pairing, keyed by the shared secret, an IPv4 address (as
// its decimal number) and the code before. A check accepts the current 60-second step and
// the steps before and after it.
class TOTPManager {
public:
    TOTPManager();
    explicit TOTPManager(std::unique_ptr<ISharedSecretManager> ssm);

    bool matchTOTPA(uint32_t ip, const std::string& totp, uint64_t secs);
    std::string getTOTPB(uint32_t ip, const std::string& totpa, uint64_t secs);
    bool matchTOTPC(uint32_t ip, const std::string& totp, uint64_t secs);
    void clearState();

protected:
    int getTOTP(const std::string& key, uint64_t secs, std::string& totp) const;
    bool matchTOTP(const std::string& key, uint64_t secs, const std::string& totp) const;

private:
    std::unique_ptr<ISharedSecretManager> ssm_;
};

typedef ACE_Singleton<TOTPManager, ACE_Mutex> TOTP_MANAGER;
