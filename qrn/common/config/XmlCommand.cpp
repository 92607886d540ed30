#include "qrn/common/config/XmlCommand.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <libxml/parser.h>

#include "qrn/common/config/XmlFileParser.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// The local code page is UTF-8 here: the conversion keeps the text up to its
// first NUL character.
std::string toCodePage(const std::string& s) { return std::string(s.c_str()); }

// Length of the character at p (at most n bytes, n > 0) and whether XML 1.0 can carry
// it. A broken UTF-8 sequence counts as one character as long as the longest start of
// it (one byte at least) that could still begin a well-formed one.
struct XmlChar {
    size_t len;
    bool ok;
};

XmlChar xmlCharAt(const unsigned char* p, size_t n)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return {1, c >= 0x20 || c == '\t' || c == '\n' || c == '\r'};
    bool valid = false;
    const size_t len = strings::utf8SequenceAt(p, n, valid);
    // U+FFFE and U+FFFF are not characters of XML either.
    if (valid && c == 0xef && p[1] == 0xbf && p[2] >= 0xbe)
        valid = false;
    return {len, valid};
}

// The value as XML 1.0 can carry it. A C0 control other than tab, line feed and
// carriage return, U+FFFE, U+FFFF or a byte that is not UTF-8 cannot be written even as
// a reference, and one of them (say in a file name) would make the whole reply
// unreadable; each goes out as U+FFFD instead. The value ends at a NUL, as always.
std::string toXmlChars(const std::string& s)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.c_str());
    const size_t n = std::strlen(s.c_str());
    size_t i = 0;
    while (i < n && p[i] >= 0x20 && p[i] < 0x80)
        ++i;
    if (i == n)
        return s.size() == n ? s : s.substr(0, n);
    std::string out(s, 0, i);
    out.reserve(n + 8);
    while (i < n) {
        const XmlChar ch = xmlCharAt(p + i, n - i);
        if (ch.ok)
            out.append(s, i, ch.len);
        else
            out += "\xef\xbf\xbd";
        i += ch.len;
    }
    return out;
}

// Roots whose text keeps its line breaks on the wire.
bool IsPKICommand(const std::string& rootName)
{
    return rootName == START_PKI_INITIALIZATION_ELEMENT || rootName == FINISH_PKI_INITIALIZATION_ELEMENT ||
           rootName == HELLO_CONNECTOR_ELEMENT;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// strtoul with 32-bit limits: a magnitude above the maximum saturates, a minus
// sign negates modulo 2^32.
uint32_t strtou32(const char* s)
{
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = (*s == '-');
        ++s;
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; *s >= '0' && *s <= '9'; ++s) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*s - '0');
        if (magnitude > UINT32_MAX) {
            overflow = true;
            break;
        }
    }
    if (overflow)
        return UINT32_MAX;
    uint32_t v = static_cast<uint32_t>(magnitude);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

template <typename T>
T clampTo(long long v)
{
    if (v < static_cast<long long>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (v > static_cast<long long>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

} // namespace

XmlCommand::XmlCommand()
    : children(nullptr), next(nullptr), search(nullptr), bConvertToCurrentCodePage_(false)
{
}

XmlCommand::XmlCommand(const std::string& n, unsigned int flags)
    : name(n), children(nullptr), next(nullptr), search(nullptr), bConvertToCurrentCodePage_((flags & 1u) == 0)
{
}

XmlCommand::XmlCommand(const std::string& n, const std::string& v)
    : name(n), value(v), children(nullptr), next(nullptr), search(nullptr), bConvertToCurrentCodePage_(false)
{
}

XmlCommand::~XmlCommand()
{
    // Siblings are freed in a loop so a long child list does not recurse.
    XmlCommand* c = children;
    children = nullptr;
    while (c != nullptr) {
        XmlCommand* following = c->next;
        c->next = nullptr;
        delete c;
        c = following;
    }
}

// ---- attributes ----

void XmlCommand::addAttr(const std::string& n, const std::string& v) { attributes[n] = v; }
void XmlCommand::addAttr(const std::string& n, const char* v)
{
    // A null text is stored as empty (and therefore not written) rather than crashing.
    attributes[n] = v != nullptr ? v : "";
}
void XmlCommand::addAttrBool(const std::string& n, bool v) { attributes[n] = v ? "true" : "false"; }
void XmlCommand::addAttrInt32(const std::string& n, int32_t v) { attributes[n] = toString(v); }
void XmlCommand::addAttrUint32(const std::string& n, uint32_t v) { attributes[n] = toString(v); }
void XmlCommand::addAttrInt64(const std::string& n, int64_t v) { attributes[n] = toString(v); }
void XmlCommand::addAttrUint64(const std::string& n, uint64_t v) { attributes[n] = toString(v); }

std::string XmlCommand::toString(const uint64_t& v) { return std::to_string(v); }
std::string XmlCommand::toString(const int64_t& v) { return std::to_string(v); }
std::string XmlCommand::toString(const uint32_t& v) { return std::to_string(v); }
std::string XmlCommand::toString(const int32_t& v) { return std::to_string(v); }
std::string XmlCommand::toString(const uint16_t& v) { return std::to_string(v); }
std::string XmlCommand::toString(const int16_t& v) { return std::to_string(v); }

bool XmlCommand::findValue(const std::string& n, std::string& out, const char* def) const
{
    auto it = attributes.find(n);
    if (it != attributes.end()) {
        out = it->second;
        return true;
    }
    if (def != nullptr)
        out = def;
    return false;
}

const char* XmlCommand::findValue(const char* n) const
{
    if (n == nullptr)
        return nullptr;
    auto it = attributes.find(n);
    return it != attributes.end() ? it->second.c_str() : nullptr;
}

std::string XmlCommand::findValue(const std::string& n, const std::string& def) const
{
    return optValue(n, def);
}

std::string XmlCommand::optValue(const std::string& n, const std::string& defaultValue) const
{
    auto it = attributes.find(n);
    return it != attributes.end() ? it->second : defaultValue;
}

bool XmlCommand::optValueBool(const std::string& n, bool defaultValue) const
{
    auto it = attributes.find(n);
    if (it == attributes.end())
        return defaultValue;
    const std::string& v = it->second;
    if (v == "true" || v == "yes")
        return true;
    if (v == "false" || v == "no")
        return false;
    return defaultValue;
}

int32_t XmlCommand::optValueInt32(const std::string& n, int32_t defaultValue) const
{
    const char* v = findValue(n.c_str());
    return v != nullptr ? clampTo<int32_t>(std::strtoll(v, nullptr, 10)) : defaultValue;
}

uint32_t XmlCommand::optValueUInt32(const std::string& n, uint32_t defaultValue) const
{
    const char* v = findValue(n.c_str());
    return v != nullptr ? strtou32(v) : defaultValue;
}

int64_t XmlCommand::optValueInt64(const std::string& n, int64_t defaultValue) const
{
    const char* v = findValue(n.c_str());
    return v != nullptr ? static_cast<int64_t>(std::strtoll(v, nullptr, 10)) : defaultValue;
}

uint64_t XmlCommand::optValueUInt64(const std::string& n, uint64_t defaultValue) const
{
    const char* v = findValue(n.c_str());
    return v != nullptr ? static_cast<uint64_t>(std::strtoull(v, nullptr, 10)) : defaultValue;
}

int64_t XmlCommand::optValueInt64Hex(const std::string& n, int64_t defaultValue) const
{
    const char* v = findValue(n.c_str());
    return v != nullptr ? static_cast<int64_t>(std::strtoll(v, nullptr, 16)) : defaultValue;
}

int XmlCommand::optValueInt(const std::string& n, int defaultValue) const
{
    // Like atoi, but a number that does not fit saturates instead of being undefined.
    const char* v = findValue(n.c_str());
    return v != nullptr ? clampTo<int>(std::strtoll(v, nullptr, 10)) : defaultValue;
}

bool XmlCommand::malformedUnsigned(const std::string& n) const
{
    const char* v = findValue(n.c_str());
    if (v == nullptr)
        return false;
    while (isBlank(*v))
        ++v;
    if (*v == '\0')
        return false;  // no number at all reads as 0, as it always has
    if (*v < '0' || *v > '9')
        return true;
    uint64_t value = 0;
    for (; *v >= '0' && *v <= '9'; ++v) {
        const uint64_t digit = static_cast<uint64_t>(*v - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return true;
        value = value * 10 + digit;
    }
    while (isBlank(*v))
        ++v;
    return *v != '\0';
}

// ---- children ----

void XmlCommand::addChild(XmlCommand* child)
{
    if (child == nullptr)
        return;
    child->next = children;
    children = child;
}

void XmlCommand::addChildBack(XmlCommand* child)
{
    if (child == nullptr)
        return;
    if (children == nullptr) {
        children = child;
        return;
    }
    XmlCommand* last = children;
    while (last->next != nullptr)
        last = last->next;
    last->next = child;
}

XmlCommand* XmlCommand::findChild(const std::string& ename)
{
    searchname = ename;
    for (search = children; search != nullptr; search = search->next)
        if (search->name == searchname)
            break;
    return search;
}

XmlCommand* XmlCommand::findNext()
{
    if (search == nullptr)
        return nullptr;
    for (search = search->next; search != nullptr; search = search->next)
        if (search->name == searchname)
            break;
    return search;
}

void XmlCommand::changeChild(const std::string& n, const std::string& val)
{
    for (search = children; search != nullptr; search = search->next) {
        if (search->name == n) {
            search->value = val;
            return;
        }
    }
}

void XmlCommand::inheritChildren(XmlCommand* alt)
{
    if (alt == nullptr || alt->children == nullptr || alt == this)
        return;
    XmlCommand* last = alt->children;
    while (last->next != nullptr)
        last = last->next;
    last->next = children;
    children = alt->children;
    alt->children = nullptr;
    alt->search = nullptr;
}

void XmlCommand::removeChildWithName(const std::string& ename)
{
    XmlCommand** link = &children;
    while (*link != nullptr) {
        XmlCommand* c = *link;
        if (c->name == ename) {
            *link = c->next;
            c->next = nullptr;
            if (search == c)
                search = nullptr;
            delete c;
        } else {
            link = &c->next;
        }
    }
}

void XmlCommand::addHostEvent(const std::string& n, std::vector<HostEvent> events)
{
    if (events.empty())
        return;
    XmlCommand* wrapper = new XmlCommand(n, 0u);
    for (const HostEvent& e : events) {
        XmlCommand* ev = new XmlCommand("event", 0u);
        ev->addAttrInt32("type", e.getHostEventType());
        ev->addAttrInt32("id", e.getHostEventId());
        ev->addAttr("eventmsg", e.getHostEventMsg());
        wrapper->addChild(ev);
    }
    addChild(wrapper);
}

XmlCommand* XmlCommand::clone() const
{
    XmlCommand* copy = deserialize(serialize(true));
    return copy != nullptr ? copy : new XmlCommand();
}

// ---- writing ----

xmlNodePtr XmlCommand::makeNode(const XmlCommand* xmlcmd)
{
    xmlNodePtr node = xmlNewNode(nullptr, X(xmlcmd->name.c_str()));
    if (node == nullptr)
        return nullptr;
    // The text is character data as it stands: libxml2 escapes it on output.
    if (!xmlcmd->value.empty()) {
        const std::string text = toXmlChars(xmlcmd->value);
        xmlNodeAddContentLen(node, X(text.data()), static_cast<int>(text.size()));
    }
    for (const auto& attr : xmlcmd->attributes) {
        if (attr.second.empty())
            continue;
        const std::string v =
            toXmlChars(xmlcmd->bConvertToCurrentCodePage_ ? toCodePage(attr.second) : attr.second);
        xmlNewProp(node, X(attr.first.c_str()), X(v.c_str()));
    }
    return node;
}

void XmlCommand::serializeChildWithlibxml(xmlNodePtr root, const XmlCommand* xmlcmd)
{
    if (root == nullptr || xmlcmd == nullptr)
        return;
    xmlNodePtr node = makeNode(xmlcmd);
    if (node == nullptr)
        return;
    for (const XmlCommand* c = xmlcmd->children; c != nullptr; c = c->next)
        serializeChildWithlibxml(node, c);
    xmlAddChild(root, node);
}

std::string XmlCommand::serializeWithlibxml(const XmlCommand* xmlcmd)
{
    if (xmlcmd == nullptr)
        return std::string();
    XmlFileParser::InstallErrorHandlers();
    xmlDocPtr doc = xmlNewDoc(X("1.0"));
    if (doc == nullptr)
        return std::string();
    doc->charset = XML_CHAR_ENCODING_UTF8;
    xmlNodePtr root = makeNode(xmlcmd);
    if (root == nullptr) {
        xmlFreeDoc(doc);
        return std::string();
    }
    for (const XmlCommand* c = xmlcmd->children; c != nullptr; c = c->next)
        serializeChildWithlibxml(root, c);
    xmlDocSetRootElement(doc, root);

    xmlChar* buffer = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &buffer, &size, "UTF-8");
    xmlFreeDoc(doc);
    std::string text;
    if (buffer != nullptr) {
        if (size > 0)
            text.assign(C(buffer), static_cast<size_t>(size));
        xmlFree(buffer);
    }
    if (!IsPKICommand(xmlcmd->name))
        text.erase(std::remove_if(text.begin(), text.end(), [](char ch) { return remove_nl_pred(ch); }), text.end());
    return text;
}

std::string XmlCommand::serializeWithlibxml() const
{
    return serializeWithlibxml(this);
}

std::string XmlCommand::serialize(const XmlCommand* xmlcmd)
{
    return xmlcmd == nullptr ? std::string() : serializeWithlibxml(xmlcmd);
}

std::string XmlCommand::serialize(bool noheader) const
{
    std::string text = serializeWithlibxml(this);
    if (noheader && !text.empty()) {
        static const char kDeclEnd[] = "UTF-8\"?>";
        size_t pos = text.find(kDeclEnd);
        if (pos != std::string::npos) {
            size_t start = pos + sizeof(kDeclEnd) - 1;
            while (start < text.size() && isBlank(text[start]))
                ++start;
            text.erase(0, start);
        }
    }
    return text;
}

// ---- reading ----

void XmlCommand::fillFromNode(XmlCommand& target, xmlNodePtr node)
{
    target.name = C(node->name);
    // A reused target must not leak what it held.
    XmlCommand* old = target.children;
    target.children = nullptr;
    target.search = nullptr;
    while (old != nullptr) {
        XmlCommand* following = old->next;
        old->next = nullptr;
        delete old;
        old = following;
    }
    target.next = nullptr;

    const bool convert = target.bConvertToCurrentCodePage_;

    for (xmlAttrPtr attr = node->properties; attr != nullptr; attr = attr->next) {
        std::string text;
        xmlNodePtr v = attr->children;
        if (v != nullptr) {
            if (v->type != XML_TEXT_NODE || v->next != nullptr)
                continue; // a reference to an entity we do not expand
            if (v->content != nullptr)
                text = C(v->content);
        }
        if (convert)
            text = toCodePage(text);
        target.attributes.emplace(C(attr->name), text);
    }

    XmlCommand* tail = nullptr;
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            XmlCommand* child = new XmlCommand();
            fillFromNode(*child, c);
            if (tail == nullptr)
                target.children = child;
            else
                tail->next = child;
            tail = child;
        } else if (c->type == XML_TEXT_NODE) {
            target.value = c->content != nullptr ? C(c->content) : "";
        }
    }
}

void XmlCommand::deserialize(XmlCommand& xmlcmd_in, XmlFileParser& xmlparser, void* node)
{
    xmlNodePtr n = static_cast<xmlNodePtr>(node);
    if (n == nullptr || xmlparser.getRoot() == nullptr || n->doc != xmlparser.getDoc() ||
        n->type != XML_ELEMENT_NODE)
        return;
    fillFromNode(xmlcmd_in, n);
}

XmlCommand* XmlCommand::deserialize(XmlFileParser& xmlparser, void* node)
{
    XmlCommand* x = new XmlCommand();
    deserialize(*x, xmlparser, node);
    return x;
}

void XmlCommand::deserialize(XmlCommand& xmlcmd, const std::string& xmlstring)
{
    if (xmlstring.empty())
        return;
    size_t start = xmlstring.find('<');
    if (start == std::string::npos)
        return;
    size_t length = xmlstring.size() - start;
    if (length > static_cast<size_t>(INT_MAX))
        return;
    if (!XmlFileParser::withinLimits(xmlstring.data() + start, length)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Refusing an XML document with more than %zu attributes in one element or nested deeper than %zu "
                "levels",
                XmlFileParser::kMaxAttributes, XmlFileParser::kMaxDepth);
        return;
    }
    XmlFileParser parser;
    if (parser.parseXmlMemory(xmlstring.data() + start, static_cast<int>(length)) != 0)
        return;
    deserialize(xmlcmd, parser, parser.getRoot());
}

bool XmlCommand::isWellFormed(const std::string& xmlstring)
{
    size_t start = xmlstring.find('<');
    if (start == std::string::npos)
        return false;
    size_t end = xmlstring.size();
    while (end > start && (xmlstring[end - 1] == '\0' || isBlank(xmlstring[end - 1])))
        --end;
    size_t length = end - start;
    if (length == 0 || length > static_cast<size_t>(INT_MAX))
        return false;
    if (!XmlFileParser::withinLimits(xmlstring.data() + start, length))
        return false;
    XmlFileParser parser;
    if (parser.parseXmlMemoryStrict(xmlstring.data() + start, static_cast<int>(length)) != 0)
        return false;
    // A document type declares entities and defaults of its own: values the request never
    // carried, which the reader drops or takes in silently.
    xmlDocPtr doc = parser.getDoc();
    return doc->intSubset == nullptr && doc->extSubset == nullptr;
}

XmlCommand* XmlCommand::deserialize(const std::string& xmlstring)
{
    if (xmlstring.empty())
        return nullptr;
    XmlCommand* x = new XmlCommand();
    deserialize(*x, xmlstring);
    return x;
}

// ---- text helpers ----

std::string XmlCommand::sanitize(const std::string& str)
{
    std::string out;
    out.reserve(str.size());
    for (char ch : str) {
        switch (ch) {
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += ch; break;
        }
    }
    return out;
}

std::string XmlCommand::charToHex(unsigned char c)
{
    static const char digits[] = "0123456789abcdef";
    std::string s("%");
    s += digits[c >> 4];
    s += digits[c & 0x0f];
    return s;
}

unsigned char XmlCommand::hexToChar(const std::string& str)
{
    if (str.empty())
        return 0;
    size_t i = 0;
    while (i < str.size() && std::isspace(static_cast<unsigned char>(str[i])))
        ++i;
    if (i >= str.size() || !std::isxdigit(static_cast<unsigned char>(str[i])))
        throw std::runtime_error("stream decode failure");
    uint16_t v = 0;
    for (; i < str.size() && std::isxdigit(static_cast<unsigned char>(str[i])); ++i) {
        char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(str[i])));
        int d = (ch >= 'a') ? ch - 'a' + 10 : ch - '0';
        v = static_cast<uint16_t>(v * 16 + d);
    }
    return static_cast<unsigned char>(v & 0xff);
}

std::string XmlCommand::urlEncode(const std::string& toEncode)
{
    std::string out;
    for (char ch : toEncode) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += ch;
        else
            out += charToHex(c);
    }
    return out;
}

std::string XmlCommand::urlDecode(const std::string& toDecode)
{
    std::string out;
    for (size_t i = 0; i < toDecode.size(); ++i) {
        if (toDecode[i] == '%') {
            std::string hex = toDecode.substr(i + 1, 2);
            out += static_cast<char>(hexToChar(hex));
            i += hex.size();
        } else {
            out += toDecode[i];
        }
    }
    return out;
}
