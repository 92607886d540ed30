#pragma once
// Option sets that the appliance sends inside job commands.

#include <map>
#include <string>

class XmlCommand;

// Name/value options read from the children of one element, with named sub-collections
// attached by callers. A value the appliance marks as secret ("type" "encrypt") is held
// only in encrypted, encoded form (EncHelper::encryptEncodeAes256); consumers decrypt it.
class NameValueCollection {
public:
    NameValueCollection() = default;
    // Each direct child of `element` is one option: element name and text. A null
    // element gives an empty set.
    explicit NameValueCollection(const XmlCommand* element);
    NameValueCollection(const NameValueCollection&) = default;
    NameValueCollection& operator=(const NameValueCollection&) = default;
    virtual ~NameValueCollection() = default;

    // An empty name is ignored; an existing name keeps its first value.
    virtual void add(const std::string& name, const std::string& value);
    virtual void remove(const std::string& name);
    // The stored value when present and not empty, else defaultValue. Case-sensitive.
    virtual std::string find(const std::string& name, const std::string& defaultValue) const;
    // Name/value pairs only; sub-collections are not counted.
    virtual size_t size() const { return collection.size(); }
    virtual std::map<std::string, std::string> getCollection() const { return collection; }
    // Stores a copy of `sub` completed with this collection's pairs (pairs of `sub` win).
    // An existing sub-collection of that name is kept.
    virtual void addSubCollection(const std::string& name, const NameValueCollection& sub);
    // The sub-collection of that name; without one, a copy of this collection, so a
    // missing per-item set falls back to the job-wide options.
    virtual NameValueCollection getSubCollection(const std::string& name) const;

private:
    std::map<std::string, std::string> collection;
    std::map<std::string, NameValueCollection> subcollections;
};
