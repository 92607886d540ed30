#include "providers/oracle/rman/RmanBackupOptions.h"

#include <cerrno>
#include <cstdlib>

#include "qrn/common/utils/StringUtils.h"

int boundedChannels(long count)
{
    if (count < 0)
        return 0;
    return count > kMaxRmanChannels ? kMaxRmanChannels : static_cast<int>(count);
}

int channelCountFrom(const std::string& text, int fallback)
{
    char* end = nullptr;
    errno = 0;
    // strtol saturates a number past long's range, which the bound then caps.
    const long count = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || count < 1)
        return fallback;
    return boundedChannels(count);
}

RmanBackupOptions::RmanBackupOptions(int channels, const std::string& destination, const std::string& tag,
                                     const std::string& rlog)
    : numberOfChannels_(channels), destination_(destination), tag_(tag), rlog_(rlog)
{
}

RmanBackupOptions::RmanBackupOptions(int channels, const std::string& destination, const std::string& tag,
                                     const std::string& rlog, const std::string& incr1Location,
                                     const std::shared_ptr<FineGrainOption>& fineGrain,
                                     const std::shared_ptr<CatalogDBInfo>& catalog)
    : numberOfChannels_(channels),
      destination_(destination),
      tag_(tag),
      rlog_(rlog),
      incr1Location_(incr1Location),
      catalogDBInfo_(catalog),
      fineGrain_(fineGrain)
{
}

bool RmanBackupOptions::useCatalogDB() const { return catalogDBInfo_ && !catalogDBInfo_->getDBName().empty(); }

std::string RmanBackupOptions::getCatalogDBSid() const
{
    return useCatalogDB() ? catalogDBInfo_->getDBName() : std::string();
}

std::string RmanBackupOptions::getCatalogDBUserName() const
{
    return useCatalogDB() ? catalogDBInfo_->getUserName() : std::string();
}

std::string RmanBackupOptions::getCatalogDBPwd() const
{
    return useCatalogDB() ? catalogDBInfo_->getPassword() : std::string();
}

bool RmanBackupOptions::hasFinerOption() const { return fineGrain_ && !fineGrain_->getType().empty(); }

std::string RmanBackupOptions::getFineGrainOptionType() const
{
    return hasFinerOption() ? fineGrain_->getType() : std::string();
}

bool RmanBackupOptions::restoreValidateEnabled() const { return strings::iequals(restoreValidate_, "true"); }

bool RmanBackupOptions::skipInaccessibleLogs() const { return strings::iequals(skipInaccessibleLogs_, "true"); }

bool RmanBackupOptions::failOnSwitchlogFailure() const { return strings::iequals(failonswitchlogfailure_, "true"); }

int RmanBackupOptions::parseFineOptions()
{
    if (getFineGrainOptionType().empty())
        return 0;
    const std::string values = fineGrain_->getValues();
    size_t start = 0;
    while (start <= values.size()) {
        size_t comma = values.find(',', start);
        const std::string item = values.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty())
            finerOptions_.push_back(item);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return 0;
}
