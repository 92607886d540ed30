#include "agentutils/TOTPManager.h"

#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

#include <vector>

TOTPManager::TOTPManager() : ssm_(new SharedSecretManager()) {}

TOTPManager::TOTPManager(std::unique_ptr<ISharedSecretManager> ssm) : ssm_(std::move(ssm)) {}

int TOTPManager::getTOTP(const std::string& key, uint64_t secs, std::string& totp) const {
    const std::vector<unsigned char> bytes(key.begin(), key.end());
    return EncHelper::getTOTP8Digit(bytes, secs, totp, EncHelper::kStepSize);
}

bool TOTPManager::matchTOTP(const std::string& key, uint64_t secs, const std::string& totp) const {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Matching TOTP for previous, current and next step",
            "matchTOTP");
    std::string code;
    if (getTOTP(key, secs, code) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get current step totp for matching",
                "matchTOTP");
        return false;
    }
    if (EncHelper::equalsConstTime(totp, code)) return true;
    if (secs >= static_cast<uint64_t>(EncHelper::kStepSize)) {
        if (getTOTP(key, secs - EncHelper::kStepSize, code) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get previous step totp for matching",
                    "matchTOTP");
            return false;
        }
        if (EncHelper::equalsConstTime(totp, code)) return true;
    }
    if (getTOTP(key, secs + EncHelper::kStepSize, code) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get next step totp for matching", "matchTOTP");
        return false;
    }
    return EncHelper::equalsConstTime(totp, code);
}

bool TOTPManager::matchTOTPA(uint32_t ip, const std::string& totp, uint64_t secs) {
    const std::string secret = ssm_->get();
    if (ssm_->IsInvalidSecret(secret)) return false;
    return matchTOTP(secret + std::to_string(ip), secs, totp);
}

std::string TOTPManager::getTOTPB(uint32_t ip, const std::string& totpa, uint64_t secs) {
    std::string result;
    if (totpa.empty())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Empty TOTPA. TOTPB might be invalid", "getTOTPB");
    const std::string secret = ssm_->get();
    if (getTOTP(secret + std::to_string(ip) + totpa, secs, result) != 0) result.clear();
    ssm_->setTOTPB(result);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Derived and stored the TOTPB", "getTOTPB");
    return result;
}

bool TOTPManager::matchTOTPC(uint32_t ip, const std::string& totp, uint64_t secs) {
    const std::string totpb = ssm_->getTOTPB();
    if (totpb.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Empty TOTPB. Invalidating TOTPC", "matchTOTPC");
        return false;
    }
    const std::string secret = ssm_->get();
    if (ssm_->IsInvalidSecret(secret)) return false;
    return matchTOTP(secret + std::to_string(ip) + totpb, secs, totp);
}

void TOTPManager::clearState() { ssm_->clear(false); }
