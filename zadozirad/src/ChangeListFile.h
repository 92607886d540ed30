#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// Reader of a change-list file: "DOC_START 4", one record per line (type letter, two tabs,
// old name, path), a summary line of counts and "DOC_END". The file is validated before any
// record is handed on; every format fault gives result 51.
class ChangeListFile {
public:
    // A data record: its letter, its line index after the header, and the unescaped fields.
    using RecordHandler = std::function<int(char type, uint64_t line, const boost::filesystem::path& oldName,
                                            const boost::filesystem::path& filename)>;
    // Waits until every queued work item has completed; false when the wait was stopped.
    using Waiter = std::function<bool()>;

    ChangeListFile(const boost::filesystem::path& file, const std::atomic<bool>& stop);

    // Header, footer and summary: 0 or 51.
    int validate();
    // The record loop: 0 at the summary line (or when stopped), 51 for a malformed record,
    // or the first non-zero result of the handler.
    int readRecords(const RecordHandler& onRecord, const Waiter& waitForAll);

    uint64_t totalCount() const { return totalCount_; }
    uint64_t deleteCount() const { return deleteCount_; }

    // The last `count` lines of the stream, in file order, without their newlines; 0 or -1.
    int readLastLines(std::ifstream& ifs, unsigned count, std::vector<std::string>& lines) const;

private:
    boost::filesystem::path file_;
    const std::atomic<bool>& stop_;
    std::ifstream in_;
    std::streampos dataPos_;
    std::streamoff summaryPos_ = -1;
    uint64_t totalCount_ = 0;
    uint64_t deleteCount_ = 0;
};
