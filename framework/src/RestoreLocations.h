#pragma once
// Where a restore writes each source: whole volumes or single files, read from the
// "restore-locations" element of a restore command. Paths use "\" as separator
// whatever the host's own separator is.

#include <map>
#include <string>

class XmlCommand;

class RestoreLocations {
public:
    RestoreLocations() = default;
    // Nothing is read from a null element or one of another name; with
    // "usesourcelocation" true no entries are read.
    explicit RestoreLocations(const XmlCommand* element);
    RestoreLocations(const RestoreLocations&) = default;
    RestoreLocations& operator=(const RestoreLocations&) = default;
    virtual ~RestoreLocations() = default;

    // An empty source is ignored; an existing source keeps its first target.
    virtual void add(const std::string& name, const std::string& value);
    virtual void remove(const std::string& name);
    // Target of the first source equal to `name` ignoring case; empty when none.
    virtual std::string find(const std::string& name) const;
    virtual size_t size() const { return collection.size(); }
    virtual std::map<std::string, std::string> getCollection() const { return collection; }
    virtual void setCollection(const std::map<std::string, std::string>& c) { collection = c; }
    // Volume redirections replace restoring to the source location.
    virtual void setVolumeLevel();

    // At least one entry, or else restore to the source location.
    bool isValid() const { return !collection.empty() || usesourcelocation; }

    bool useSourceLocation() const { return usesourcelocation; }
    bool isFileLevel() const { return filelevel; }
    bool isVolumeLevel() const { return volumelevel; }

private:
    bool usesourcelocation = false;
    bool filelevel = false;
    bool volumelevel = false;
    std::map<std::string, std::string> collection;
};
