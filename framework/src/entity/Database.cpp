/*
 * Adds a version, a log mode and a pair of credentials to what Application holds. Writing lets the
 * base class produce its text first and then extends it, while loading is handed to the base class
 * and reads nothing more here. The accessors copy strings in and out unchecked and return 0.
 */
#include "framework/src/entity/Database.h"

#include <memory>

#include "qrn/common/config/XmlCommand.h"

Database::Database(const std::string& name, const std::string& displayName, const std::string& type,
                   const std::string& desc, const std::string& username, const std::string& password)
    : Application(name, displayName, type, type, desc), username_(username), password_(password)
{
}

int Database::saveAsXml(std::string& out)
{
    std::string text;
    Application::saveAsXml(text);
    // The base class delivers finished text, so it is parsed back into a tree to put two more
    // attributes on its root.
    std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(text));
    if (!root)
        return 1;
    root->addAttr("version", version_);
    root->addAttr("logmode", logMode_);
    // Assigned last, so the early return leaves the caller's string alone.
    out = root->serialize(false);
    return 0;
}

int Database::loadFromXml(const std::string& xml)
{
    return Application::loadFromXml(xml);
}

int Database::getCredentials(std::string& username, std::string& password) const
{
    username = username_;
    password = password_;
    return 0;
}

int Database::getVersion(std::string& version) const
{
    version = version_;
    return 0;
}

int Database::setCredentials(const std::string& username, const std::string& password)
{
    username_ = username;
    password_ = password;
    return 0;
}

int Database::setVersion(const std::string& version)
{
    version_ = version;
    return 0;
}

int Database::setLogMode(const std::string& logMode)
{
    logMode_ = logMode;
    return 0;
}

int Database::getLogMode(std::string& logMode) const
{
    logMode = logMode_;
    return 0;
}
