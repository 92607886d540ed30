/*
 * Turns the raw output of Oracle tools into text of bounded size: a short joined reason, a masked
 * tail for the log, or one job's part of a log file. reasonOf picks its lines with isMessageLine,
 * while shownOutput and logTextAfter both cut with tail. No state is kept between calls, so the
 * functions can be called in any order.
 */
#include "providers/oracle/host/OracleErrorText.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const size_t kReasonLimit = 2048;
const size_t kShownLimit = 16 * 1024;
const size_t kLogLimit = 64 * 1024;
// Larger than kLogLimit, so the banner is still found when the job wrote more than the 64 KiB that
// are returned.
const size_t kWindow = 1024 * 1024;

// A facility of capitals and digits, a dash, four or five digits and a colon.
bool isMessageLine(const std::string& line)
{
    size_t i = 0;
    while (i < line.size() && (std::isupper(static_cast<unsigned char>(line[i])) ||
                               (i > 0 && std::isdigit(static_cast<unsigned char>(line[i])))))
        ++i;
    // For "ORA-01194:" the scan stops at i = 3 on the dash; "SP2-0734:" passes too, since digits
    // count after the first character.
    if (i < 2 || i > 6 || i >= line.size() || line[i] != '-' || !std::isupper(static_cast<unsigned char>(line[0])))
        return false;
    size_t digits = 0;
    for (++i; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        ++digits;
    return (digits == 4 || digits == 5) && i < line.size() && line[i] == ':';
}

std::string tail(const std::string& text, size_t limit)
{
    return text.size() <= limit ? text : text.substr(text.size() - limit);
}

}  // namespace

namespace oracle_errors {

std::string reasonOf(const std::string& output)
{
    std::istringstream in(output);
    std::string joined;
    for (std::string line; std::getline(in, line);) {
        strings::trim(line);
        if (!isMessageLine(line) || line.compare(0, 10, "RMAN-00571") == 0 || line.compare(0, 10, "RMAN-00569") == 0)
            continue;
        line = EscapeHelper::maskSecrets(line);
        const std::string piece = (joined.empty() ? "" : "; ") + line;
        // The count includes the separator. A first line over the limit is cut to 2048 characters
        // rather than dropped, and the " ..." comes on top of the limit.
        if (joined.size() + piece.size() > kReasonLimit) {
            if (joined.empty())
                joined = line.substr(0, kReasonLimit);
            joined += " ...";
            break;
        }
        joined += piece;
    }
    return joined;
}

std::string shownOutput(const std::string& output) { return EscapeHelper::maskSecrets(tail(output, kShownLimit)); }

std::string logTextAfter(const std::string& path, const std::string& banner)
{
    // The job's own part is at the end of a log that may have grown over many jobs.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    const std::streamoff from = size > static_cast<std::streamoff>(kWindow) ? size - kWindow : 0;
    in.seekg(from);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string marked = banner + "\n";
    for (size_t at = text.rfind(marked); at != std::string::npos; at = at ? text.rfind(marked, at - 1) : std::string::npos) {
        // A match counts only at the start of a line. Offset 0 qualifies only when reading began
        // at the start of the file, since otherwise the window may open in the middle of a line.
        if (at == 0 ? from == 0 : text[at - 1] == '\n') {
            text.erase(0, at + marked.size());
            break;
        }
        if (at == 0)
            break;
    }
    return tail(text, kLogLimit);
}

}  // namespace oracle_errors
