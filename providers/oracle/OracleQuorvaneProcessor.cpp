#include "providers/oracle/OracleQuorvaneProcessor.h"

#include <algorithm>

#include "agentutils/PolicyOptionsParser.h"
#include "qrn/common/utils/KeldoraLogger.h"

void OracleQuorvaneProcessor::init()
{
    QuorvaneProcessor::init();
    const PolicyOptionsParser parser(options);
    std::string value;
    if (parser.findValue("lsnum", value)) {
        int32_t threads = leadingInt(value);
        if (threads == 0) threads = 1;
        // No more threads can be named than the text has entries: a huge count must not spin.
        const int32_t entries = static_cast<int32_t>(std::count(options.begin(), options.end(), '|')) + 1;
        if (threads > entries) threads = entries;
        for (int32_t i = 1; i <= threads; ++i) {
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
