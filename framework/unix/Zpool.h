#pragma once
// The agent's wrapper around zpool, zdb and fmadm: creates, grows, exports and imports
// pools, lists them with their states and devices, brings a faulted pool back online,
// reads a device's ZFS label and the pool's deduplication figures. It owns the
// pool-command lock, which keeps the agent's pool and dataset commands from running at
// the same time; it is held around one command at a time, never across a call into
// another operation.
//
// Every name taken from a caller goes into a command as one shell-quoted word, and as
// literal text where it sits inside an awk program. Sizes are 512-byte blocks.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qrn/common/config/ZpoolLabel.h"

// One parsed row of "zpool get" or "zfs get -H".
struct PropertyRow {
    std::string name;
    std::string property;
    std::string value;
    std::string source;
};
struct ZpoolProperty : PropertyRow {};

class Zpool {
public:
    static constexpr int GET_PROPERTY_FAILED = 5436;
    static constexpr int EXPORT_FAILED = 5437;
    static constexpr int CREATE_FAILED = 5438;
    static constexpr int EXTEND_FAILED = 5439;
    static constexpr int IMPORT_FAILED = 5441;
    static constexpr int STATUS_FAILED = 5442;
    static constexpr int LABEL_FAILED = 5443;
    static constexpr int PV_LIST_FAILED = 5444;
    static constexpr int NO_POOL_FOR_DEVICE = 5445;
    static constexpr int DEDUP_STATUS_FAILED = 5568;
    static constexpr uint64_t LOGGED_LINES = 40;

    // The process-wide wrapper (or the one installed with install()).
    static Zpool& instance();
    // Puts `zpool` in place of the process-wide wrapper (null: the built-in one again).
    static void install(Zpool* zpool);

    Zpool() = default;
    virtual ~Zpool() = default;
    Zpool(const Zpool&) = delete;
    Zpool& operator=(const Zpool&) = delete;

    // The four columns of the row, split at tabs or at runs of blanks. 0 or 5436.
    virtual int getProperty(const std::string& property, const std::string& pool, ZpoolProperty& result);
    // A name still imported gets "_" and a unique text; the final name is handed back.
    virtual int createZpool(std::string& pool, const std::vector<std::string>& devices);  // 0 or 5438
    virtual int extendZpool(const std::string& pool, const std::vector<std::string>& devices);  // 0 or 5439
    virtual int zpoolStatus();                                                                  // 0 or 5442
    // Removes the empty default mount directory afterwards. 0 or 5437.
    virtual int exportPool(const std::string& pool);
    // From the named devices only (a private folder of links to them given to -d); no
    // devices, nothing imported. 0 or 5441.
    virtual int importPool(const std::vector<std::string>& devices, const std::string& poolGuid,
                           const std::string& poolName);
    // Imported pools; an empty list is the only sign of failure. Always 0.
    virtual int getZpoolList(std::vector<std::string>& names);
    virtual int getZpoolList(std::map<std::string, std::string>& states);
    // Repairs the pool's faults and clears it: 0 when it is ONLINE afterwards, else 1.
    virtual int bringPoolOnline(const std::string& pool);
    // The pool of a dataset name; "" for a path.
    virtual std::string getDevPoolname(const std::string& dataset);
    // The first readable label of the device (name: value or name=value rows). 0 also
    // when zdb printed nothing; 5443 when it cannot start.
    virtual int getZdbZpoolLabel(const std::string& device, ZpoolLabel& label);
    // The pool's leaf devices, sorted, without group rows or the pool itself. 0 or 5444.
    virtual int fetchPoolPvList(const std::string& pool, std::vector<std::string>& devices);
    virtual std::string fillDeviceName(const std::string& device, bool /*unused*/) { return device; }
    // The pool the device's label names, accepted when the device is one of the pool's
    // devices; `pool` keeps the label's name in every case. 0 or 5445.
    virtual int fetchDevPoolName(const std::string& device, std::string& pool);
    // "dedupratio" without its trailing letter. 0 or getProperty's code.
    virtual int getZpoolDedupratio(const std::string& pool, std::string& ratio);
    // Logical sizes of the Total row's allocated and referenced groups. 0 or 5568.
    virtual int getZpoolDedupDataSize(const std::string& pool, uint64_t& allocated, uint64_t& referenced);
    // "1.5G" and the like in blocks; a text ending in a digit is all number.
    virtual uint64_t getValueInBlocks(const std::string& text);
    virtual std::mutex& getZpoolCmdLock() { return zpoolCmdLock; }

    // Shared with Zfs and the pool queries: the size rule of getValueInBlocks.
    static uint64_t sizeInBlocks(const std::string& text, bool& empty);
    // A command run under the pool-command lock, its output kept: the runner's result.
    // `logged` logs up to 39 output lines (commands that change pools); `logfailure`
    // logs the output of a failed query.
    int runUnderLock(const std::string& cmd, int& exitcode, std::string& output, bool logged,
                     bool logfailure = false);
    // The last output row of a property query, split at tabs (tabsOnly) or at tabs or
    // runs of blanks: 0, or failCode when it cannot start or has not four columns.
    int readPropertyRow(const std::string& cmd, bool tabsOnly, int failCode, PropertyRow& row);
    // A ratio text ("1.50x") without its trailing letter.
    static std::string ratioNumber(const std::string& value) {
        return value.empty() ? value : value.substr(0, value.size() - 1);
    }

private:
    // The lines of "zpool status" itself (asked twice): false when it did not run to its
    // end, which a pipe after it would hide.
    bool poolStatusLines(std::vector<std::string>& lines);

    std::mutex zpoolCmdLock;
};

// Small helpers of the ZFS wrappers.
namespace zfs_text {
std::string quote(const std::string& value);
// The last line of a runner's output ("" when there is none).
std::string lastLine(const std::string& output);
// Trimmed, non-empty lines.
std::vector<std::string> lines(const std::string& output);
// At tabs (empty fields kept) when the text holds one, else at runs of blanks.
std::vector<std::string> columns(const std::string& row);
std::string unquote(const std::string& value);  // single quotes removed
}  // namespace zfs_text
