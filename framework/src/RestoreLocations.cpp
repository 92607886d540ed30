#include "framework/src/RestoreLocations.h"

#include <strings.h>

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"

namespace {

void appendSeparator(std::string& path)
{
    if (path.empty() || path.back() != '\\')
        path += '\\';
}

}  // namespace

RestoreLocations::RestoreLocations(const XmlCommand* element)
{
    if (element == nullptr || element->name != RESTORE_ELEMENT_RESTORELOCATIONS)
        return;
    usesourcelocation = element->optValueBool(ATTR_RESTORELOCATIONS_USESOURCELOCATION, false);
    if (usesourcelocation)
        return;
    for (const XmlCommand* child = element->children; child != nullptr; child = child->next) {
        if (child->name == RESTORELOCATIONS_ELEMENT_VOLUME) {
            std::string source = child->optValue(ATTR_VOLUMES_SOURCE, "");
            std::string target = child->optValue(ATTR_VOLUMES_TARGET, "");
            if (!target.empty())
                appendSeparator(target);
            volumelevel = true;
            add(source, target);
        } else if (child->name == RESTORELOCATIONS_ELEMENT_FILE) {
            std::string name = child->optValue(ATTR_FILES_NAME, "");
            std::string source = child->optValue(ATTR_VOLUMES_SOURCE, "");
            std::string target = child->optValue(ATTR_VOLUMES_TARGET, "");
            appendSeparator(source);
            source += name;
            appendSeparator(target);
            target += name;
            filelevel = true;
            add(source, target);
        }
    }
}

void RestoreLocations::add(const std::string& name, const std::string& value)
{
    if (name.empty())
        return;
    collection.emplace(name, value);
}

void RestoreLocations::remove(const std::string& name)
{
    if (name.empty())
        return;
    collection.erase(name);
}

std::string RestoreLocations::find(const std::string& name) const
{
    for (const auto& kv : collection)
        if (kv.first.size() == name.size() && ::strcasecmp(kv.first.c_str(), name.c_str()) == 0)
            return kv.second;
    return std::string();
}

void RestoreLocations::setVolumeLevel()
{
    volumelevel = true;
    usesourcelocation = false;
}
