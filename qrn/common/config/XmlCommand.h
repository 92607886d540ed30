#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "qrn/common/config/HostEvent.h"

class XmlFileParser;

// One XML element of a request, reply or stored record: name, text, attributes
// kept in byte-wise name order and an owned, singly linked list of children.
// Trees live on the heap; a parent owns its children. Never copied by value:
// clone() is the deep copy.
class XmlCommand {
public:
    using AttrMap = std::map<std::string, std::string>;

    XmlCommand();
    // Bit 0 of flags set turns the code-page conversion of attribute values off.
    XmlCommand(const std::string& name, unsigned int flags);
    XmlCommand(const std::string& name, const std::string& value);
    ~XmlCommand();
    XmlCommand(const XmlCommand&) = delete;
    XmlCommand& operator=(const XmlCommand&) = delete;

    void setConvertToLocalCodePath(bool bConvert) { bConvertToCurrentCodePage_ = bConvert; }

    // Setters; each replaces an earlier value of the same name.
    void addAttr(const std::string& name, const std::string& value);
    void addAttr(const std::string& name, const char* value);
    void addAttr(const std::string& name, bool v) { addAttrBool(name, v); }
    void addAttr(const std::string& name, int16_t v) { attributes[name] = toString(v); }
    void addAttr(const std::string& name, uint16_t v) { attributes[name] = toString(v); }
    void addAttr(const std::string& name, int32_t v) { addAttrInt32(name, v); }
    void addAttr(const std::string& name, uint32_t v) { addAttrUint32(name, v); }
    void addAttr(const std::string& name, int64_t v) { addAttrInt64(name, v); }
    void addAttr(const std::string& name, uint64_t v) { addAttrUint64(name, v); }
    void addAttrBool(const std::string& name, bool v);
    void addAttrInt32(const std::string& name, int32_t v);
    void addAttrUint32(const std::string& name, uint32_t v);
    void addAttrInt64(const std::string& name, int64_t v);
    void addAttrUint64(const std::string& name, uint64_t v);
    void removeAttr(const std::string& name) { attributes.erase(name); }
    const AttrMap& getAttributes() const { return attributes; }

    static std::string toString(const uint64_t& v);
    static std::string toString(const int64_t& v);
    static std::string toString(const uint32_t& v);
    static std::string toString(const int32_t& v);
    static std::string toString(const uint16_t& v);
    static std::string toString(const int16_t& v);

    // Readers. The default is used only when the attribute is absent; a present
    // value is always converted (no digits gives 0).
    bool findValue(const std::string& name, std::string& out, const char* def) const;
    const char* findValue(const char* name) const;
    std::string findValue(const std::string& name, const std::string& def) const;
    std::string optValue(const std::string& name, const std::string& defaultValue) const;
    bool optValueBool(const std::string& name, bool defaultValue) const;
    int32_t optValueInt32(const std::string& name, int32_t defaultValue) const;
    uint32_t optValueUInt32(const std::string& name, uint32_t defaultValue) const;
    int64_t optValueInt64(const std::string& name, int64_t defaultValue) const;
    uint64_t optValueUInt64(const std::string& name, uint64_t defaultValue) const;
    int64_t optValueInt64Hex(const std::string& name, int64_t defaultValue) const;
    int optValueInt(const std::string& name, int defaultValue) const;
    // True when the attribute is present and its text is neither empty nor one whole
    // unsigned decimal number of at most 64 bits (blanks around it aside). The unsigned
    // readers take such a text as far as it goes: "-5" wraps to 2^64-5 and "12abc" reads
    // as 12; a request whose sizes, offsets or times must be exact refuses it instead.
    bool malformedUnsigned(const std::string& name) const;

    // Child list. addChild puts the child first, addChildBack appends it (with
    // any siblings chained behind it). Null children are ignored.
    void addChild(XmlCommand* child);
    void addChildBack(XmlCommand* child);
    XmlCommand* findChild(const std::string& ename);
    XmlCommand* findNext();
    void changeChild(const std::string& name, const std::string& val);
    void inheritChildren(XmlCommand* alt);
    void removeChildWithName(const std::string& ename);
    // Adds an element `name` holding one "event" per host event as the first child.
    void addHostEvent(const std::string& name, std::vector<HostEvent> events);
    XmlCommand* clone() const;

    // Text form. serialize(false) gives the wire text with the XML declaration,
    // serialize(true) the same without it.
    std::string serialize(bool noheader) const;
    std::string serializeWithlibxml() const;
    static std::string serializeWithlibxml(const XmlCommand* xmlcmd);
    static std::string serialize(const XmlCommand* xmlcmd);
    static void serializeChildWithlibxml(xmlNodePtr root, const XmlCommand* xmlcmd);

    // Returns null for an empty text; otherwise a new tree owned by the caller
    // (an empty element when the text holds no document).
    static XmlCommand* deserialize(const std::string& xmlstring);
    static void deserialize(XmlCommand& xmlcmd, const std::string& xmlstring);
    static XmlCommand* deserialize(XmlFileParser& xmlparser, void* node);
    static void deserialize(XmlCommand& xmlcmd_in, XmlFileParser& xmlparser, void* node);
    // Whether the text (from its first '<', trailing blanks and NULs aside) is one
    // well-formed document: deserialize recovers from errors by dropping or cutting
    // what it cannot read, which a request must never be carried out with.
    static bool isWellFormed(const std::string& xmlstring);

    static std::string sanitize(const std::string& str);
    static std::string urlEncode(const std::string& toEncode);
    static std::string urlDecode(const std::string& toDecode);
    static std::string charToHex(unsigned char c);
    static unsigned char hexToChar(const std::string& str);

    std::string name;
    std::string value;
    AttrMap attributes;
    XmlCommand* children;
    XmlCommand* next;
    XmlCommand* search;
    std::string searchname;

protected:
    static bool remove_nl_pred(int c) { return c == 10 || c == 13; }
    static xmlNodePtr makeNode(const XmlCommand* xmlcmd);
    static void fillFromNode(XmlCommand& target, xmlNodePtr node);

    bool bConvertToCurrentCodePage_;
};

using XmlCommandPtr = std::unique_ptr<XmlCommand>;
