/*
 * Checks a change list from both ends before handing out its records. validate() opens the file,
 * reads the header, fetches the last two lines backwards through readLastLines(), and keeps where
 * the records begin, where the summary line begins, and the total and delete counts. readRecords()
 * then walks the same stream from the first record, deals with the wait letters itself, passes
 * data records to the handler, and compares what it met with the kept position and counts. It
 * therefore needs a validate() that returned 0 before it.
 */
#include "zadozirad/src/ChangeListFile.h"

#include <cstring>
#include <stdexcept>

#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace fs = boost::filesystem;

namespace {

const int kUnescapeAll =
    EscapeHelper::NEWLINE | EscapeHelper::BACKSLASH | EscapeHelper::TAB | EscapeHelper::OCTAL;

// Paths of a change list stay below their roots.
bool isConfined(const std::string& p) {
    // A NUL byte would cut the path short in calls that take a C string, so the checked and the
    // used path could differ.
    if (p.find('\0') != std::string::npos)
        return false;
    for (const fs::path& component : fs::path(p))
        if (component == "..")
            return false;
    return true;
}

// A count of the summary line: decimal digits only, since the conversion would take a
// minus sign for 2^64 less the number and stop quietly at the first other byte.
uint64_t readCount(const std::string& token) {
    if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("change list count is not a number: " + token);
    // Digits too many for 64 bits still raise std::out_of_range.
    return std::stoull(token);
}

} // namespace

// The stop flag is held by reference and must outlive this object; readRecords() looks at it
// before each line.
ChangeListFile::ChangeListFile(const fs::path& file, const std::atomic<bool>& stop) : file_(file), stop_(stop) {}

// Walks back one byte at a time: get() moves forward one and seekg(-2) goes back two. The start at
// two bytes before the end skips the last byte, so a closing newline does not yield an empty line.
// In "a\nb\nc\n" the walk meets the newline at offset 3 and reads "c", then the one at offset 1
// and reads "b".
int ChangeListFile::readLastLines(std::ifstream& ifs, unsigned count, std::vector<std::string>& lines) const {
    lines.clear();
    ifs.clear();
    ifs.seekg(-2, std::ios::end);
    if (!ifs) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Seeking to the end of the file failed\n");
        return -1;
    }
    while (lines.size() < count) {
        char c;
        if (!ifs.get(c)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed when getting a character\n");
            return -1;
        }
        if (c == '\n') {
            const std::streampos after = ifs.tellg();
            std::string line;
            if (!std::getline(ifs, line) && !ifs.eof()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "getline failed\n");
                return -1;
            }
            lines.insert(lines.begin(), line);
            ifs.clear();
            ifs.seekg(after - std::streamoff(2));
        } else {
            ifs.seekg(-2, std::ios::cur);
        }
        // A seek to before the file's start does not matter once enough lines are found. Otherwise
        // it fails the call, so the first line of a file, with no newline before it, cannot be
        // returned.
        if (!ifs && lines.size() < count) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed seeking backwards in %s\n", file_);
            return -1;
        }
    }
    return 0;
}

int ChangeListFile::validate() {
    in_.open(file_.string(), std::ios::in | std::ios::binary);
    if (!in_) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Changelist %s does not exist", file_);
        return 51;
    }
    std::string header;
    if (!std::getline(in_, header)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to read the first line in %s\n", file_);
        return 51;
    }
    if (header.compare(0, 11, "DOC_START 4") != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unrecognized header (%s) in %s\n", header, file_);
        return 51;
    }
    dataPos_ = in_.tellg();
    std::vector<std::string> lines;
    if (readLastLines(in_, 2, lines) != 0)
        return 51;
    if (lines[1].compare(0, 7, "DOC_END") != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unrecognized footer (%s) in %s\n", lines[1], file_);
        return 51;
    }
    // Where the summary starts: the record loop ends there and nowhere else.
    in_.clear();
    in_.seekg(-1, std::ios::end);
    char last = 0;
    in_.get(last);
    const std::streamoff size = in_.tellg();
    const std::streamoff footer = size - (last == '\n' ? 1 : 0) - static_cast<std::streamoff>(lines[1].size());
    // Example: 100 bytes with a closing newline and "DOC_END" put the footer at 100 - 1 - 7 = 92;
    // a summary of 60 characters then starts at 92 - 1 - 60 = 31, the 1 being its newline.
    summaryPos_ = footer - 1 - static_cast<std::streamoff>(lines[0].size());
    std::vector<std::string> tokens;
    size_t start = 0;
    for (size_t blank; (blank = lines[0].find(' ', start)) != std::string::npos; start = blank + 1)
        tokens.push_back(lines[0].substr(start, blank - start));
    tokens.push_back(lines[0].substr(start));
    static const char* const keys[] = {"total:", "create:", "delete:", "content:", "metadata:", "rename:", "fullscan:"};
    // Seven keys with a count behind each make 14 tokens. Two blanks in a row give an empty token
    // and so fail the test.
    bool ok = tokens.size() == 14;
    for (size_t k = 0; ok && k < 7; ++k)
        ok = tokens[2 * k] == keys[k];
    if (!ok) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unrecognized summary (%s) in %s\n", lines[0], file_);
        return 51;
    }
    // A count that is not a number raises the conversion's exception.
    totalCount_ = readCount(tokens[1]);
    deleteCount_ = readCount(tokens[5]);
    return 0;
}

int ChangeListFile::readRecords(const RecordHandler& onRecord, const Waiter& waitForAll) {
    in_.clear();
    in_.seekg(dataPos_);
    bool bWaitOnEveryEntry = false;
    uint64_t lineCount = 0;
    std::string line;
    for (uint64_t i = 0; !stop_; ++i) {
        const std::streamoff at = in_.tellg();
        if (!std::getline(in_, line)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: Failed to read a line from %s\n", file_);
            return 51;
        }
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "ChangeList: Processing line %u: %s", i, line);
        if (line.compare(0, 6, "total:") == 0) {
            if (at != summaryPos_) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: Malformed line (%s) in %s\n", line, file_);
                return 51;
            }
            if (lineCount != totalCount_) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "Error: Change list should have %u total entries but %u were found", totalCount_, lineCount);
                return 51;
            }
            return 0;
        }
        // An empty line passes this test (the terminator matches) and fails the next.
        const char type = line.empty() ? '\0' : line[0];
        if (std::strchr("=*DCRMPF", type) == nullptr) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Error: Unrecognized change type %c found: %s", type, line);
            return 51;
        }
        const size_t firstTab = line.find('\t');
        const size_t secondTab = firstTab == std::string::npos ? std::string::npos : line.find('\t', firstTab + 1);
        if (secondTab == std::string::npos) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: Malformed line (%s) in %s\n", line, file_);
            return 51;
        }
        if (line.find('\t', secondTab + 1) != std::string::npos) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: Malformed line, more than two tabs (%s) in %s", line,
                    file_);
            return 51;
        }
        if (type == '*') {
            bWaitOnEveryEntry = !bWaitOnEveryEntry;
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Waiting on every entry is now: %s", bWaitOnEveryEntry);
            continue;
        }
        if (type == '=') {
            bWaitOnEveryEntry = false;
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                    "Waiting for WorkItems to complete before processing entry %u", i);
            waitForAll();
            continue;
        }
        // lineCount leaves out the '*' and '=' lines, while i counts these too.
        ++lineCount;
        // Deletes belong at the head of the list: with a delete count of 3, a 'D' is accepted on
        // line indexes 0 to 2.
        if (i >= deleteCount_ && type == 'D') {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: Found a delete on line %Q when one is not expected: %s\n",
                    i, line);
            return 51;
        }
        if (bWaitOnEveryEntry) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                    "Waiting for WorkItems to complete before processing entry %u", i);
            // A stopped wait hands on no record, and the loop condition then ends the loop.
            if (!waitForAll())
                continue;
        }
        const std::string field2 =
            EscapeHelper::unescapeFilename(line.substr(firstTab + 1, secondTab - firstTab - 1), kUnescapeAll);
        const std::string field3 = EscapeHelper::unescapeFilename(line.substr(secondTab + 1), kUnescapeAll);
        // Tested after unescaping, because an octal escape can spell a dot, a slash or a NUL that
        // the raw text does not show.
        if (!isConfined(field2) || !isConfined(field3)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error: Malformed line (%s) in %s\n", line, file_);
            return 51;
        }
        int r = onRecord(type, i, fs::path(field2), fs::path(field3));
        if (r != 0)
            return r;
    }
    return 0;
}
