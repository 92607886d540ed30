#pragma once

#include <string>

// Proves that a directory can be listed, with up to three attempts five seconds apart.
class DiskAccessChecker {
public:
    explicit DiskAccessChecker(const std::string& diskPath);
    virtual ~DiskAccessChecker() = default;
    DiskAccessChecker(const DiskAccessChecker&) = delete;
    DiskAccessChecker& operator=(const DiskAccessChecker&) = delete;

    // False after three failures, with errno holding the last failure's code.
    virtual bool checkAccess();

protected:
    // Pause between attempts; five seconds.
    virtual void pause();

private:
    std::string diskPath_;
};
