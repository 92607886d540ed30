#include "providers/oracle/backup/OracleQuorvaneProcessor.h"

#include <climits>
#include <cstdint>
#include <set>
#include <string>

#include "agentutils/PolicyOptionsParser.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

// The thread numbers the text names with an "lsnt" key, in order.
std::set<int32_t> namedThreads(const std::string& options)
{
    std::set<int32_t> named;
    std::size_t start = 0;
    while (start <= options.size()) {
        std::size_t end = options.find('|', start);
        if (end == std::string::npos) end = options.size();
        const std::string entry = options.substr(start, end - start);
        start = end + 1;
        const std::size_t hash = entry.find('#');
        if (hash == std::string::npos) continue;
        std::string key = entry.substr(0, hash);
        key.erase(0, key.find_first_not_of(" \t\n\v\f\r"));
        key.erase(key.find_last_not_of(" \t\n\v\f\r") + 1);
        if (key.size() <= 4 || key.size() > 13 || key.compare(0, 4, "lsnt") != 0) continue;
        const std::string digits = key.substr(4);
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const long long n = std::stoll(digits);
        if (n >= 1 && n <= INT32_MAX) named.insert(static_cast<int32_t>(n));
    }
    return named;
}

}  // namespace

void OracleQuorvaneProcessor::init()
{
    QuorvaneProcessor::init();
    const PolicyOptionsParser parser(options);
    std::string value;
    if (parser.findValue("lsnum", value)) {
        int32_t threads = leadingInt(value);
        if (threads == 0) threads = 1;
        // Only the threads the text names are walked, so a huge count or thread number does
        // not spin. Thread numbers need not be dense (a cluster whose thread 2 was dropped).
        for (const int32_t i : namedThreads(options)) {
            if (i > threads) break;
            const std::string thread = std::to_string(i);
            std::string seq;
            if (!parser.findValue("lsnt" + thread, seq)) continue;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleQuorvaneProcessor.init(): seq#=%s\n", seq);
            addLastLogEndSequence(std::make_shared<LogSeq>(thread, seq, "0", 0, 0));
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleQuorvaneProcessor.init(): RetainMinutes=%d\n",
            logpurgeretainminutes);
    // init runs twice in a job; a second keep time appended would not be RMAN text.
    keeptime_ = std::to_string(logpurgeretainminutes) + "/(24*60)";
}
