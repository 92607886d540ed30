#pragma once
// An application of the database kind: version, credentials and log mode. Abstract;
// the database providers implement the archive-mode test. The credentials are never
// written to XML.

#include <string>

#include "framework/src/entity/Application.h"

class Database : public Application {
public:
    Database() = default;
    // The display type is the type.
    Database(const std::string& name, const std::string& displayName, const std::string& type,
             const std::string& desc, const std::string& username, const std::string& password);

    // The "application" element with "version" and "logmode"; 0, or 1 when the base
    // text is empty (out untouched).
    int saveAsXml(std::string& out) override;
    int loadFromXml(const std::string& xml) override;

    virtual int getCredentials(std::string& username, std::string& password) const;
    virtual int getVersion(std::string& version) const;
    virtual int setCredentials(const std::string& username, const std::string& password);
    virtual int setVersion(const std::string& version);
    virtual bool isRunningArchiveMode() = 0;
    virtual int setLogMode(const std::string& logMode);
    virtual int getLogMode(std::string& logMode) const;

private:
    std::string version_;
    std::string username_;
    std::string password_;
    std::string logMode_;
};
