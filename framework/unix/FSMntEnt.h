#pragma once
// Iterator over the mounted-file-system table "/etc/mnttab" (Solaris format: special,
// mount point, type, options and time, separated by tabs). Entries the agent never
// protects (pseudo and kernel file systems, swap, devices, and any entry mounted with
// "ignore") and malformed lines (not five fields) are skipped. Short-lived and owned by
// one thread; a table that cannot be opened reads as empty.

#include <cstdio>
#include <string>

class FSMntEnt {
public:
    static const char* const MNTTAB;  // "/etc/mnttab"

    FSMntEnt();
    // Reads another table in the same format (tests).
    explicit FSMntEnt(const std::string& table);
    virtual ~FSMntEnt();
    FSMntEnt(const FSMntEnt&) = delete;
    FSMntEnt& operator=(const FSMntEnt&) = delete;

    // The next protectable entry; false at the end (arguments then untouched).
    virtual bool nextMntEnt(std::string& mountpoint, std::string& mountdev, bool& networkshare);
    virtual bool nextMntEnt(std::string& mountpoint, std::string& mountdev, std::string& mnttype,
                            std::string& mntopts, bool& networkshare);
    // No separate log device on this platform: logdevice is always cleared.
    virtual bool nextMntEnt(std::string& mountpoint, std::string& mountdev, bool& networkshare,
                            std::string& logdevice);
    virtual bool nextMntEnt(std::string& mountpoint, std::string& mountdev, std::string& mnttype,
                            std::string& mntopts, bool& networkshare, std::string& logdevice);
    // (Re)opens the table at its first entry: 0, or 5005 when it cannot be opened.
    virtual int setFsEnt();
    virtual int endFsEnt();  // 0
    // False when the table could not be opened: an empty walk then proves nothing.
    bool isOpen() const { return fsEntDesc_ != nullptr; }
    static constexpr int OPEN_FAILED = 5005;

    static bool isFsTypeProtectable(const std::string& fsType);
    static bool isNetworkFs(const std::string& fsType);

private:
    struct Entry {
        std::string special, mountp, fstype, mntopts;
    };
    bool readEntry(Entry& e);
    static bool hasOption(const std::string& options, const std::string& name);

    std::string table_;
    FILE* fsEntDesc_ = nullptr;
};
