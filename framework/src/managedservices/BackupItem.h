#pragma once
// One application of a backup job as the appliance names it, reduced to what the
// application entity reads; the managed services complete the record.

#include <string>

class BackupItem {
public:
    BackupItem() = default;
    virtual ~BackupItem() = default;
    BackupItem(const BackupItem&) = default;
    BackupItem& operator=(const BackupItem&) = default;

    virtual void setName(const std::string& v) { name_ = v; }
    virtual void setType(const std::string& v) { type_ = v; }
    virtual void setPath(const std::string& v) { path_ = v; }
    virtual std::string getName() const { return name_; }
    virtual std::string getType() const { return type_; }
    virtual std::string getPath() const { return path_; }

private:
    std::string name_;
    std::string type_;
    std::string path_;
};
