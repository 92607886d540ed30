/*
 * Logs on first and stops if that fails; LinuxImpersonator refuses every logon, so its combined
 * call ends at that step.
 */
#include "qrn/common/utils/Impersonator.h"

bool ImpersonatorBase::impersonate(const std::string& username, const std::string& password) {
    token_type token = 0;
    if (!logon(username, password, &token)) {
        return false;
    }
    return impersonate(token);
}

bool LinuxImpersonator::logon(const std::string&, const std::string&, token_type*) {
    return false;
}

bool LinuxImpersonator::impersonate(token_type) {
    return false;
}
