/*
 * Reads the child elements of a job command into a name/value map and answers lookups from it.
 * Named sub-collections are merged with the parent's pairs when they are attached, not when they
 * are read, so pairs added to the parent later do not reach them.
 */
#include "framework/src/NameValueCollection.h"

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/EncHelper.h"

NameValueCollection::NameValueCollection(const XmlCommand* element)
{
    if (element == nullptr)
        return;
    for (const XmlCommand* child = element->children; child != nullptr; child = child->next) {
        std::string value = child->value;
        // An empty secret stays empty rather than being encrypted, so find() still gives the
        // default for it.
        if (!value.empty() && child->optValue(ATTR_NAMEVALUEOPTION_TYPE, "") == ATTR_NAMEVALUEOPTION_UUID_TYPE)
            value = EncHelper::encryptEncodeAes256(value);
        add(child->name, value);
    }
}

void NameValueCollection::add(const std::string& name, const std::string& value)
{
    if (name.empty())
        return;
    collection.emplace(name, value);
}

void NameValueCollection::remove(const std::string& name)
{
    if (name.empty())
        return;
    collection.erase(name);
}

std::string NameValueCollection::find(const std::string& name, const std::string& defaultValue) const
{
    auto it = collection.find(name);
    return it != collection.end() && !it->second.empty() ? it->second : defaultValue;
}

void NameValueCollection::addSubCollection(const std::string& name, const NameValueCollection& sub)
{
    if (subcollections.count(name) != 0)
        return;
    NameValueCollection merged(sub);
    // With {a=1, b=2} here and {b=3} in `sub`, the result is {a=1, b=3}: emplace in add() leaves
    // the existing b alone.
    for (const auto& kv : collection)
        merged.add(kv.first, kv.second);
    subcollections.emplace(name, std::move(merged));
}

NameValueCollection NameValueCollection::getSubCollection(const std::string& name) const
{
    auto it = subcollections.find(name);
    return it != subcollections.end() ? it->second : *this;
}
