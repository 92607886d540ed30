/*
 * Holds the values of one label as strings and unsigned 64-bit numbers and hands them to and from
 * an XmlCommand. The setters store what they are given without checking it, and the numbers are
 * not related to each other here. A label is filled either field by field or in one call from an
 * element, and both ways end in the same private members.
 */
#pragma once
#include <cstdint>
#include <string>

// The declaration is enough because the element is passed by pointer, which keeps XmlCommand.h out
// of the units that include this header.
class XmlCommand;

// What the agent keeps of the ZFS vdev label of one disk. It travels as sixteen
// attributes of an element that belongs to the caller.
class ZpoolLabel {
public:
    // Declaring the copy operations and the destructor suppresses the implicit move operations, so
    // std::move on a label still copies its three strings.
    ZpoolLabel() = default;
    ZpoolLabel(const ZpoolLabel&) = default;
    ZpoolLabel& operator=(const ZpoolLabel&) = default;
    virtual ~ZpoolLabel() = default;

    virtual std::string getPoolName() const { return poolName_; }
    virtual std::string getTimestamp() const { return timestamp_; }
    virtual uint64_t getVersion() const { return version_; }
    virtual uint64_t getState() const { return state_; }
    virtual uint64_t getTxg() const { return txg_; }
    virtual uint64_t getPoolGuid() const { return poolGuid_; }
    virtual uint64_t getHostid() const { return hostid_; }
    virtual std::string getHostname() const { return hostname_; }
    virtual uint64_t getTopGuid() const { return topGuid_; }
    virtual uint64_t getGuid() const { return guid_; }
    virtual uint64_t getVdevChildren() const { return vdevChildren_; }
    virtual uint64_t getAshift() const { return ashift_; }
    virtual uint64_t getAsize() const { return asize_; }
    // Kept as a number, not a bool: a value such as 2 is stored, written and read back as 2.
    virtual uint64_t getIslog() const { return islog_; }
    virtual uint64_t getMetaslabArray() const { return metaslabArray_; }
    virtual uint64_t getMetaslabShift() const { return metaslabShift_; }

    virtual void setPoolName(const std::string& v) { poolName_ = v; }
    virtual void setTimestamp(const std::string& v) { timestamp_ = v; }
    virtual void setVersion(uint64_t v) { version_ = v; }
    virtual void setState(uint64_t v) { state_ = v; }
    virtual void setTxg(uint64_t v) { txg_ = v; }
    virtual void setPoolGuid(uint64_t v) { poolGuid_ = v; }
    virtual void setHostid(uint64_t v) { hostid_ = v; }
    virtual void setHostname(const std::string& v) { hostname_ = v; }
    virtual void setTopGuid(uint64_t v) { topGuid_ = v; }
    virtual void setGuid(uint64_t v) { guid_ = v; }
    virtual void setVdevChildren(uint64_t v) { vdevChildren_ = v; }
    virtual void setAshift(uint64_t v) { ashift_ = v; }
    virtual void setAsize(uint64_t v) { asize_ = v; }
    virtual void setIslog(uint64_t v) { islog_ = v; }
    virtual void setMetaslabArray(uint64_t v) { metaslabArray_ = v; }
    virtual void setMetaslabShift(uint64_t v) { metaslabShift_ = v; }

    // Both return 0. Reading overwrites every field; an absent attribute gives "" or 0.
    virtual int toXmlAttrs(XmlCommand* element);
    virtual int fromXmlAttrs(XmlCommand* element);

private:
    std::string poolName_;
    std::string timestamp_;
    // The numbers start at 0 and the strings empty, the same values fromXmlAttrs uses for absent
    // attributes, so a fresh label equals one read from an element without attributes.
    uint64_t version_ = 0;
    uint64_t state_ = 0;
    uint64_t txg_ = 0;
    uint64_t poolGuid_ = 0;
    uint64_t hostid_ = 0;
    std::string hostname_;
    uint64_t topGuid_ = 0;
    uint64_t guid_ = 0;
    uint64_t vdevChildren_ = 0;
    uint64_t ashift_ = 0;
    uint64_t asize_ = 0;
    uint64_t islog_ = 0;
    uint64_t metaslabArray_ = 0;
    uint64_t metaslabShift_ = 0;
};
