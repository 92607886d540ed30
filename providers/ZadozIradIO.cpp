#include "providers/ZadozIradIO.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "providers/SmartVolumeSyncer.h"
#include "qrn/common/framework/ExecutionResult.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {
const char* const kBlanks = " \t\r\n";

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

uint64_t numberAt(const std::string& s, std::string::size_type pos) {
    return pos < s.size() ? std::strtoull(s.c_str() + pos, nullptr, 10) : 0;
}

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
}  // namespace

// ---- ZadozIradStdIn

ZadozIradStdIn& ZadozIradStdIn::add(const std::string& key, const std::string& value) {
    return add(key, std::vector<std::string>{value});
}

ZadozIradStdIn& ZadozIradStdIn::add(const std::string& key, const std::vector<std::string>& values) {
    std::vector<std::string> kept;
    for (const std::string& v : values) {
        if (v.empty() || v.find('\n') != std::string::npos) {
            // The value itself may be a secret: only the key is named.
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "ZadozIradStdIn: leaving out an empty or multi-line value of %s", key);
            continue;
        }
        kept.push_back(v);
    }
    if (!kept.empty()) inputs_[key] = kept;
    return *this;
}

std::string ZadozIradStdIn::read() {
    std::string text;
    for (const auto& entry : inputs_) {
        for (const std::string& v : entry.second) {
            text += entry.first + "\n";
            text += v + "\n";
        }
    }
    text += "\n";
    return text;
}

// ---- ZadozIradStdOut

ZadozIradStdOut::ZadozIradStdOut(SmartVolumeSyncer& syncer, ExecutionResult& result,
                                 std::map<std::string, std::vector<std::string>>& skippedFiles)
    : syncer_(syncer), result_(result), skippedFiles_(skippedFiles) {}

std::string::size_type ZadozIradStdOut::findStartOfMessage(const std::string& line) {
    if (line.size() < 5 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) || !isDigit(line[3]) ||
        line[4] != '-')
        return 0;
    std::string::size_type pos = line.find(']');
    if (pos == std::string::npos) return 0;
    ++pos;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    return pos;
}

bool ZadozIradStdOut::isProgressMessage(const std::string& m) {
    std::string::size_type i = 0;
    if (i >= m.size() || m[i] != '[') return false;
    ++i;
    const std::string::size_type digits = i;
    while (i < m.size() && isDigit(m[i])) ++i;
    if (i == digits || i >= m.size() || m[i] != ']') return false;
    ++i;
    if (i >= m.size() || m[i] != ' ') return false;
    ++i;
    while (i < m.size() && isDigit(m[i])) ++i;
    if (i >= m.size() || m[i] != '.') return false;
    ++i;
    while (i < m.size() && isDigit(m[i])) ++i;
    return i < m.size() && m[i] == '%';
}

void ZadozIradStdOut::write(const std::string& text) {
    const std::string::size_type lf = text.find('\n');
    if (lf != std::string::npos && lf + 1 != text.size()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
                "More than one line of output was passed to ZadozIradStdOut::write");
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_PASSTHROUGH, "%s", text);
        return;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_PASSTHROUGH, "%s", text);
    parse(text.substr(findStartOfMessage(text)));
    if (launcher_ && syncer_.quitNotified()) launcher_->quitProcess();
}

void ZadozIradStdOut::parse(const std::string& m) {
    if (startsWith(m, "ErrorInfo:")) {
        const std::string text = strings::trim_copy(m.substr(10), kBlanks);
        if (!text.empty()) {
            std::lock_guard<std::mutex> lock(syncer_.resultMutex());
            result_.addErrorMsg(text);
        }
    } else if (startsWith(m, "SkippedFile:")) {
        const std::string rest = strings::trim_copy(m.substr(12), kBlanks);
        const std::string::size_type tab = rest.find('\t');
        if (tab != std::string::npos) skippedFiles_[rest.substr(tab + 1)].push_back(rest.substr(0, tab));
    } else if (startsWith(m, APPLICATION_SIZE)) {
        const uint64_t v = numberAt(m, APPLICATION_SIZE.size());
        if (v != 0) syncer_.setMdlApplicationSize(v);
    } else if (startsWith(m, APPLICATION_RESERVED_SIZE)) {
        const uint64_t v = numberAt(m, APPLICATION_RESERVED_SIZE.size());
        if (v != 0) syncer_.setMdlApplicationReservedSpace(v);
    } else if (startsWith(m, BYTES_COPIED)) {
        const uint64_t v = numberAt(m, BYTES_COPIED.size());
        if (v != 0) syncer_.setMdlBytesCopied(v);
    } else if (startsWith(m, "Copied ") && m.size() >= 8 && isDigit(m[7])) {
        const std::string::size_type paren = m.find('(');
        if (paren != std::string::npos) {
            const uint64_t v = numberAt(m, paren + 1);
            if (v != 0) syncer_.setMdlBytesCopied(v);
        }
    } else if (startsWith(m, "Examined ") && m.find(" directories") != std::string::npos) {
        const std::string::size_type blank = m.find(' ');
        if (blank != std::string::npos) syncer_.setDirsExamined(numberAt(m, blank + 1));
    } else if (startsWith(m, "Examined ") && m.find(" files") != std::string::npos) {
        const std::string::size_type blank = m.find(' ');
        if (blank != std::string::npos) {
            syncer_.setFilesExamined(numberAt(m, blank + 1));
            const std::string::size_type paren = m.find('(');
            if (paren != std::string::npos) syncer_.setFileBytesExamined(numberAt(m, paren + 1));
        }
    } else if (startsWith(m, "Byte count with files rounded up to ")) {
        const std::string::size_type colon = m.find(':');
        if (colon != std::string::npos) syncer_.setFileBytesExaminedRounded(numberAt(m, colon + 1));
    } else if (isProgressMessage(m)) {
        std::lock_guard<std::mutex> lock(syncer_.resultMutex());
        const std::string::size_type blank = m.find(' ');
        if (m.find('%') != std::string::npos && blank != std::string::npos) {
            const long pct = std::strtol(m.c_str() + blank + 1, nullptr, 10);
            if (pct != 0 && pct > result_.getProgress()) result_.setProgress(static_cast<int>(pct));
        }
        const std::string::size_type stats = m.find(STATS);
        if (stats != std::string::npos) {
            const uint64_t bytes = numberAt(m, stats + STATS.size());
            const std::string::size_type duration = m.find(DURATION);
            if (duration != std::string::npos && result_.getDatacopied() < bytes) {
                result_.setDatacopied(bytes, static_cast<double>(numberAt(m, duration + DURATION.size())));
            }
        }
    }
}
