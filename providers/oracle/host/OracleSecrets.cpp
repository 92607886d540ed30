// Secret files of database passwords and the "decode" personality.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/PSHelper.h"
#include "agentutils/AgentKeys.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/EncKeys.h"
#include "qrn/common/utils/KeldoraLogger.h"


const std::string PSHelper::TYPE_DATABASE = "dp";
const std::string PSHelper::TYPE_CATALOG = "cp";

std::string PSHelper::getSecretPath(const std::string& dbname, const std::string& type)
{
    if (!OracleUtil::isValidOracleName(dbname) || (type != TYPE_DATABASE && type != TYPE_CATALOG))
        return std::string();
    return std::string(oracle_paths::logDir()) + "/." + type + "_" + dbname;
}

namespace {

// A fresh file of our own with text, renamed over path: nothing planted there is written
// through, and another job reading the file meanwhile finds the old one or the new.
bool writeSecretFile(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(&tmp[0]);
    if (fd < 0)
        return false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool whole = done == text.size() && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!whole || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

void OracleUtil::laydownSecret(const std::string& password, const std::string& dbname, const std::string& type)
{
    const std::string path = PSHelper::getSecretPath(dbname, type);
    if (path.empty())
        return;
    // The helpers put the password between double quotes on one CONNECT line: a quote
    // would end it there, and a line end would make the rest a command of its own. No
    // Oracle password holds either.
    if (!isStorableSecret(password)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "laydownSecret: the %s password of %s holds a double quote or a line end, not stored\n", type, dbname);
        cleanupSecret(dbname, type);
        return;
    }
    if (!writeSecretFile(path, encrypt(password)))
        cleanupSecret(dbname, type);
}

bool OracleUtil::isStorableSecret(const std::string& password)
{
    return password.find_first_of(std::string("\"\r\n\0", 4)) == std::string::npos;
}

void OracleUtil::cleanupSecret(const std::string& dbname, const std::string& type)
{
    const std::string path = PSHelper::getSecretPath(dbname, type);
    if (!path.empty())
        ::unlink(path.c_str());
}

namespace {

// The helper scripts read one secret file per database, so the jobs of a database share
// it, and whatever else lays one down must leave theirs alone while they run.
std::mutex& secretHoldMutex()
{
    static std::mutex m;
    return m;
}

std::map<std::string, int>& secretHolders()
{
    static std::map<std::string, int> holders;
    return holders;
}

// The stored database secret as the file holds it (encrypted); empty when there is none
// of root's.
std::string storedSecretFile(const std::string& dbname)
{
    const std::string path = PSHelper::getSecretPath(dbname, PSHelper::TYPE_DATABASE);
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    struct stat st;
    std::string content;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && content.size() < 65536)
            content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

// The clear text of the stored database secret; empty when there is none of root's.
std::string storedSecret(const std::string& dbname)
{
    const std::string content = storedSecretFile(dbname);
    return content.empty() ? std::string() : EncHelper::decodeDecryptAes256(content);
}

// One hold of the database's secret given up, under the hold mutex; true when no job holds
// it any longer, so that the caller decides what becomes of the file.
bool dropHold(const std::string& dbname)
{
    auto it = secretHolders().find(dbname);
    if (it != secretHolders().end() && --it->second > 0)
        return false;
    if (it != secretHolders().end())
        secretHolders().erase(it);
    return true;
}

}  // namespace

void OracleUtil::holdSecret(const std::string& password, const std::string& dbname, bool newHolder)
{
    std::lock_guard<std::mutex> lock(secretHoldMutex());
    laydownSecret(password, dbname, PSHelper::TYPE_DATABASE);
    if (newHolder)
        ++secretHolders()[dbname];
}

void OracleUtil::releaseSecret(const std::string& dbname, bool keep)
{
    std::lock_guard<std::mutex> lock(secretHoldMutex());
    if (!dropHold(dbname))
        return;
    if (keep)
        return;
    cleanupSecret(dbname, PSHelper::TYPE_DATABASE);
    cleanupSecret(dbname, PSHelper::TYPE_CATALOG);
}

bool OracleUtil::isStoredSecret(const std::string& password, const std::string& dbname)
{
    std::lock_guard<std::mutex> lock(secretHoldMutex());
    return storedSecret(dbname) == password;
}

OracleUtil::SecretHold OracleUtil::holdUnheldSecret(const std::string& password, const std::string& dbname,
                                                    std::string* earlier)
{
    if (earlier)
        earlier->clear();
    if (PSHelper::getSecretPath(dbname, PSHelper::TYPE_DATABASE).empty())
        return SecretHold::NotStored;
    std::lock_guard<std::mutex> lock(secretHoldMutex());
    auto it = secretHolders().find(dbname);
    if (!isStorableSecret(password)) {
        // As any new password does, it puts an unheld earlier one out of use.
        if (it == secretHolders().end() || it->second == 0)
            cleanupSecret(dbname, PSHelper::TYPE_DATABASE);
        return SecretHold::NotStored;
    }
    if (it != secretHolders().end() && it->second > 0) {
        // The file a job reads is not written again, nor lost to a failed write.
        if (storedSecret(dbname) != password)
            return SecretHold::HeldByAnother;
        ++it->second;
        return SecretHold::Held;
    }
    if (earlier)
        *earlier = storedSecretFile(dbname);
    laydownSecret(password, dbname, PSHelper::TYPE_DATABASE);
    if (storedSecret(dbname) != password)
        return SecretHold::NotStored;
    ++secretHolders()[dbname];
    return SecretHold::Held;
}

void OracleUtil::releaseFailedSecret(const std::string& dbname, const std::string& password,
                                     const std::string& earlier)
{
    std::lock_guard<std::mutex> lock(secretHoldMutex());
    if (!dropHold(dbname))
        return;
    // A job that laid down its own meanwhile keeps it.
    if (storedSecret(dbname) != password)
        return;
    const std::string path = PSHelper::getSecretPath(dbname, PSHelper::TYPE_DATABASE);
    if (earlier.empty() || !writeSecretFile(path, earlier))
        cleanupSecret(dbname, PSHelper::TYPE_DATABASE);
}

std::string OracleUtil::encrypt(const std::string& text)
{
    return text.empty() ? std::string() : EncHelper::encryptEncodeAes256(text);
}

std::string OracleUtil::decrypt(const std::string& text)
{
    std::string clear = EncHelper::decodeDecryptAes256(text);
    return clear.empty() ? text : clear;
}

int PSHelper::parseOptions(int, char**) { return 0; }

int PSHelper::execute(int argc, char** argv)
{
    std::string name, type;
    if (argc >= 4 && ::strcasecmp(argv[1], "-d") == 0) {
        name = argv[2];
        type = argv[3];
    }
    const std::string path = getSecretPath(name, type);
    if (path.empty())
        return 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    std::string content;
    bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
    if (trusted) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!trusted)
        return 0;
    // The agent's keys, read quietly: this personality writes nothing to the log.
    if (!EncKeys::instance().loaded()) {
        std::string keys = agentKeyFilePath();
        if (keys.empty())
            keys = oracle_paths::installDir() + "/config/" + EncKeys::KEY_FILE_NAME;
        EncKeys::instance().loadFile(keys);
    }
    // A file that does not decrypt holds no password: an empty one handed on would only
    // be tried against the account. An empty file is a stored empty password.
    std::string clear;
    if (!content.empty() && !EncHelper::decodeDecryptAes256(content, clear)) {
        std::fprintf(stderr, "decode: the stored %s secret of %s cannot be decrypted\n", type.c_str(), name.c_str());
        return 1;
    }
    std::fputs(clear.c_str(), stdout);
    std::fputc('\n', stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return 1;
    return 0;
}
