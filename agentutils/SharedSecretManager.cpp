#include "agentutils/SharedSecretManager.h"

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "qrn/common/framework/KDR_SSL_Context.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/Hex.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

const char* const SharedSecretManager::permissions = "with administrative privileges";

namespace {
const size_t kRandomBytes = 20;
const size_t kExpiryHexDigits = 16;
const char* const kRestartCommand = "/etc/zerizoze restart";

ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }
}  // namespace

bool SharedSecretManager::FullPkiEnabled() { return false; }

uint64_t SharedSecretManager::now() const { return static_cast<uint64_t>(std::time(nullptr)); }

int SharedSecretManager::execute(int argc, char** argv) {
    int result = (argc == 2 || argc == 3) ? 0 : 1;
    if ((argc >= 2 && std::strcmp(argv[1], "--reset") != 0) || (argc == 3 && std::strcmp(argv[2], "--restart") != 0))
        result = 2;
    if (result != 0) {
        usage();
        return result;
    }
    if (argc != 3 && !confirm()) {
        std::cout << "Secret not reset\n" << std::flush;
        return 0;
    }
    ::umask(077);  // "connector.conf" holds the secret: owner only
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    dirs.init();
    config().init(dirs.configDir(), true);
    if (!KeldoraLogger::isInitialized()) {
        KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
        logger.init(&std::cerr);
        logger.enableLogHeader(false);
    }
    KeldoraSingleton<KeldoraLogger>::ref().setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, true);
    return reset();
}

void SharedSecretManager::usage() const {
    std::cerr << "Usage: secret [operation]\n Operations:\n   --reset [--restart]        Reset the agent "
                 "certificates/keys and get the latest generated secret value (valid for 2 hours) for host "
                 "initialization\n       --restart (Optional)   If specified, the operation will complete and the "
                 "agent will be restarted without any prompts.\n";
}

bool SharedSecretManager::confirm() const {
    std::cout << "If you continue, any existing trust relationship with backup/recovery appliances and/or other "
                 "agents will be lost, the agent will be restarted and will require the trust relationship to be "
                 "re-established from the management server.\n"
              << "Do you want to go ahead(y/n)? " << std::flush;
    const int c = std::cin.get();
    return c == 'y' || c == 'Y';
}

int SharedSecretManager::reset() {
    int rc = clear(true);
    if (rc != 0) return rc;
    rc = print();
    if (rc != 0) return rc;
    return restart();
}

std::string SharedSecretManager::get() {
    std::string value;
    config().getValue(ConnectorConfig::SHARED_SECRET, value);
    std::lock_guard<std::mutex> lock(secretMutex_);
    secret_ = value;
    return value;
}

int SharedSecretManager::clear(bool remove_certs) {
    bool persisted;
    {
        std::lock_guard<std::mutex> lock(secretMutex_);
        secret_.clear();
        persisted = persist();
    }
    if (!persisted) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unable to generate shared secret. Please ensure that you are running %s",
                permissions);
        return -1;
    }
    setTOTPB("");
    if (remove_certs && KDR_SSL_Context::ClearCerts() != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unable to reset the agent certificates");
        return -1;
    }
    return 0;
}

std::string SharedSecretManager::getTOTPB() const { return config().getValue(ConnectorConfig::TOTPB); }

void SharedSecretManager::setTOTPB(const std::string& totp) { config().set(ConnectorConfig::TOTPB, totp); }

bool SharedSecretManager::IsInvalidSecret(const std::string& secret) const {
    if (secret.size() < kExpiryHexDigits) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Secret length is invalid", "IsInvalidSecret");
        return true;
    }
    std::vector<unsigned char> bytes;
    if (!Hex::decode(secret.substr(secret.size() - kExpiryHexDigits), bytes) || bytes.size() != 8) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Secret expiry is not readable", "IsInvalidSecret");
        return true;
    }
    uint64_t expiry = 0;
    for (unsigned char b : bytes) expiry = (expiry << 8) | b;
    const uint64_t current = now();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Secret expiry: %llu, Current timestamp: %llu",
            "IsInvalidSecret", static_cast<unsigned long long>(expiry), static_cast<unsigned long long>(current));
    return expiry < current;
}

int SharedSecretManager::print() {
    const int rc = generate();
    if (rc != 0) return rc;
    if (!persist()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unable to generate shared secret. Please ensure that you are running %s",
                permissions);
        return -1;
    }
    // Showing the secret is the point of the command; nothing else prints or logs it.
    std::cout << secret_ << std::endl;
    if (!std::cout) {
        // The secret is stored but nobody saw it: the administrator must run the reset again.
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unable to write the new secret to standard output");
        return -1;
    }
    return 0;
}

int SharedSecretManager::generate() {
    unsigned long err = 0;
    std::vector<unsigned char> bytes = EncHelper::getRandomBytes(static_cast<int>(kRandomBytes), err);
    if (bytes.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to generate random bytes with error %u",
                static_cast<unsigned>(err));
        return 1;
    }
    const uint64_t expiry = now() + kValiditySeconds;
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(expiry >> shift));
    secret_ = Hex::encode(bytes.data(), bytes.size(), true);
    return 0;
}

bool SharedSecretManager::persist() const {
    if (!config().set(ConnectorConfig::SHARED_SECRET, secret_)) return false;
    return config().getValue(ConnectorConfig::SHARED_SECRET) == secret_;
}

int SharedSecretManager::restart() const {
    const int status = run(kRestartCommand);
    if (status == 0) return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to restart hyxagent. Changes will reflect on agent restart");
    // The result becomes the exit status, of which a shell sees the low byte only: the raw
    // wait status of a script that exited 127 is 32512, which would read as success.
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Only ever called with the fixed restart command: no outside text reaches the shell.
int SharedSecretManager::run(const std::string& cmd) const { return std::system(cmd.c_str()); }
