#include "qrn/common/config/XmlFileParser.h"

#include <cstdarg>
#include <cstring>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "qrn/common/utils/KeldoraLogger.h"

namespace {

// Only the error code and position are logged: the message text of libxml2
// quotes the input, and requests carry passwords.
void logStructuredError(void*, xmlErrorPtr err)
{
    if (err == nullptr)
        return;
    if (err->level == XML_ERR_WARNING) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "XML warning %d at line %d, column %d", err->code, err->line, err->int2);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "XML error %d at line %d, column %d", err->code, err->line, err->int2);
    }
}

// The generic channel gets preformatted texts that may quote input: drop them.
void dropGenericError(void*, const char*, ...) {}

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

constexpr int kMemoryOptions = XML_PARSE_RECOVER | XML_PARSE_NONET;
constexpr int kFileOptions = XML_PARSE_NONET;

// The library sets up its global state (its lock among it) on first use, without a lock of
// its own: threads that touched it first at once each made one. Set up before main, while
// the program has one thread; the agent's start does the rest (its error handlers).
const bool kLibrarySetUp = (xmlInitParser(), true);

} // namespace

void XmlFileParser::InstallErrorHandlers()
{
    xmlSetStructuredErrorFunc(nullptr, logStructuredError);
    xmlSetGenericErrorFunc(nullptr, dropGenericError);
}

void XmlFileParser::InitializeXmlParser()
{
    xmlInitParser();
    // New threads start with these handlers too.
    xmlThrDefSetStructuredErrorFunc(nullptr, logStructuredError);
    xmlThrDefSetGenericErrorFunc(nullptr, dropGenericError);
    InstallErrorHandlers();
    xmlCheckVersion(20907);
}

void XmlFileParser::CleanupXmlParser()
{
    xmlCleanupParser();
}

namespace {

// Position just past the first `end` at or after `from`, or `length` when there is none.
size_t skipPast(const char* p, size_t length, size_t from, const char* end)
{
    const size_t n = std::strlen(end);
    for (size_t i = from; i + n <= length; ++i)
        if (std::memcmp(p + i, end, n) == 0)
            return i + n;
    return length;
}

bool startsAt(const char* p, size_t length, size_t i, const char* s)
{
    const size_t n = std::strlen(s);
    return i + n <= length && std::memcmp(p + i, s, n) == 0;
}

} // namespace

bool XmlFileParser::withinLimits(const char* p, size_t length, size_t maxAttributes, size_t maxDepth)
{
    size_t depth = 0;
    size_t i = 0;
    while (i < length) {
        if (p[i] != '<') {
            ++i;
            continue;
        }
        if (startsAt(p, length, i, "<!--")) {
            i = skipPast(p, length, i + 4, "-->");
        } else if (startsAt(p, length, i, "<![CDATA[")) {
            i = skipPast(p, length, i + 9, "]]>");
        } else if (startsAt(p, length, i, "<?")) {
            i = skipPast(p, length, i + 2, "?>");
        } else if (startsAt(p, length, i, "<!ENTITY")) {
            // An entity's value is parsed as markup where the entity is used, after its
            // character references are replaced: no count of this text holds for it. A value
            // that could become markup is refused.
            char quote = 0;
            size_t j = i + 8;
            for (; j < length && (quote != 0 || p[j] != '>'); ++j) {
                const char c = p[j];
                if (c == '<' || (c == '&' && j + 1 < length && p[j + 1] == '#'))
                    return false;
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                }
            }
            i = j + 1;
        } else if (startsAt(p, length, i, "<!")) {
            // Declarations of an internal subset start with "<!" as well and are met one by one.
            // A '<' inside one is read as markup: libxml2 parses attribute defaults as markup
            // and recovers from a broken declaration at the next tag.
            size_t j = i + 2;
            while (j < length && p[j] != '>' && p[j] != '<')
                ++j;
            i = j < length && p[j] == '>' ? j + 1 : j;
        } else if (startsAt(p, length, i, "</")) {
            if (depth > 0)
                --depth;
            i = skipPast(p, length, i + 2, ">");
        } else {
            // A start tag: every attribute has one '=' outside the quoted values.
            size_t attributes = 0;
            char quote = 0;
            bool empty = false;
            size_t j = i + 1;
            for (; j < length; ++j) {
                const char c = p[j];
                // No value holds a '<': libxml2 ends the tag there and reads the next one.
                if (c == '<')
                    break;
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    if (++attributes > maxAttributes)
                        return false;
                } else if (c == '>') {
                    empty = p[j - 1] == '/';
                    break;
                }
            }
            if (!empty && ++depth > maxDepth)
                return false;
            i = j < length && p[j] == '<' ? j : j + 1;
        }
    }
    return true;
}

XmlFileParser::XmlFileParser() : doc(nullptr), root(nullptr) {}

XmlFileParser::~XmlFileParser()
{
    freeDoc();
}

void XmlFileParser::freeDoc()
{
    if (doc != nullptr)
        xmlFreeDoc(doc);
    doc = nullptr;
    root = nullptr;
}

bool XmlFileParser::ownsNode(const xmlNode* node) const
{
    return node != nullptr && doc != nullptr && root != nullptr && node->doc == doc;
}

int XmlFileParser::parseXmlFile(const char* path)
{
    freeDoc();
    if (path == nullptr)
        return -1;
    InstallErrorHandlers();
    doc = xmlReadFile(path, nullptr, kFileOptions);
    if (doc == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unable to parse the xml document(%s) ", path);
        return -1;
    }
    root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "xml document(%s) is empty!!! ", path);
        freeDoc();
        return -2;
    }
    return 0;
}

int XmlFileParser::parseXmlFile(const char* path, const char* elemName)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "xmlFilePath = %s, Elem Name = %s ", path, elemName);
    int rc = parseXmlFile(path);
    if (rc != 0)
        return rc;
    if (locateElement(elemName) == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Did not file the element %s ", elemName);
        freeDoc();
        return -3;
    }
    return 0;
}

int XmlFileParser::readMemory(const char* buffer, int length, const char* emptyMessage, int options)
{
    freeDoc();
    if (buffer != nullptr && length > 0) {
        InstallErrorHandlers();
        doc = xmlReadMemory(buffer, length, nullptr, nullptr, options);
    }
    if (doc == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unable to parse the in-memory xml buffer ");
        return -1;
    }
    root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s", emptyMessage);
        freeDoc();
        return -2;
    }
    return 0;
}

int XmlFileParser::parseXmlMemory(const char* buffer, int length)
{
    return readMemory(buffer, length, "In-memory xml buffer may be empty", kMemoryOptions);
}

int XmlFileParser::parseXmlMemoryStrict(const char* buffer, int length)
{
    return readMemory(buffer, length, "In-memory xml buffer may be empty", kFileOptions);
}

int XmlFileParser::parseXmlMemory(const char* buffer, int length, const char* elemName)
{
    int rc = readMemory(buffer, length, "In-memory xml buffer is empty", kMemoryOptions);
    if (rc != 0)
        return rc;
    if (locateElement(elemName) == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Did not file the element %s ", elemName);
        freeDoc();
        return -3;
    }
    return 0;
}

void* XmlFileParser::locateElement(const char* name)
{
    if (name == nullptr || root == nullptr)
        return nullptr;
    return locateElement(name, root);
}

void* XmlFileParser::locateElement(const char* name, void* node)
{
    xmlNodePtr start = static_cast<xmlNodePtr>(node);
    if (name == nullptr || !ownsNode(start))
        return nullptr;
    for (xmlNodePtr cur = start; cur != nullptr; cur = cur->next) {
        if (cur->type != XML_ELEMENT_NODE)
            continue;
        if (xmlStrEqual(cur->name, X(name)))
            return cur;
        if (cur->children != nullptr) {
            void* hit = locateElement(name, cur->children);
            if (hit != nullptr)
                return hit;
        }
    }
    return nullptr;
}

// The first element named name among cur and the siblings after it.
static xmlNodePtr firstElementFrom(xmlNodePtr cur, const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (; cur != nullptr; cur = cur->next)
        if (cur->type == XML_ELEMENT_NODE && xmlStrEqual(cur->name, X(name)))
            return cur;
    return nullptr;
}

void* XmlFileParser::locateChild(const char* name, void* parent)
{
    xmlNodePtr p = static_cast<xmlNodePtr>(parent);
    return p == nullptr ? nullptr : firstElementFrom(p->children, name);
}

void* XmlFileParser::locateNextSibling(const char* name, void* node)
{
    xmlNodePtr n = static_cast<xmlNodePtr>(node);
    return n == nullptr ? nullptr : firstElementFrom(n->next, name);
}

const char* XmlFileParser::getRootName()
{
    return root != nullptr ? C(root->name) : nullptr;
}

const char* XmlFileParser::getName(void* node)
{
    xmlNodePtr n = static_cast<xmlNodePtr>(node);
    if (n == nullptr || n->type != XML_ELEMENT_NODE)
        return nullptr;
    return C(n->name);
}

const char* XmlFileParser::getChildName()
{
    return getChildName(root);
}

const char* XmlFileParser::getChildName(void* node)
{
    xmlNodePtr n = static_cast<xmlNodePtr>(node);
    if (n == nullptr || n->type != XML_ELEMENT_NODE)
        return nullptr;
    xmlNodePtr first = n->children;
    if (first == nullptr || first->type != XML_ELEMENT_NODE)
        return nullptr;
    return C(first->name);
}

const char* XmlFileParser::getNextSiblingName(void* node)
{
    xmlNodePtr n = static_cast<xmlNodePtr>(node);
    if (n == nullptr || n->next == nullptr || n->next->type != XML_ELEMENT_NODE)
        return nullptr;
    return C(n->next->name);
}

const char* XmlFileParser::getAttribute(const char* name, void* node) const
{
    xmlNodePtr n = static_cast<xmlNodePtr>(node);
    if (name == nullptr || !ownsNode(n) || n->type != XML_ELEMENT_NODE)
        return nullptr;
    xmlAttrPtr attr = xmlHasProp(n, X(name));
    if (attr == nullptr || attr->type != XML_ATTRIBUTE_NODE)
        return nullptr;
    xmlNodePtr value = attr->children;
    if (value == nullptr)
        return "";
    if (value->type != XML_TEXT_NODE || value->next != nullptr)
        return nullptr;
    return value->content != nullptr ? C(value->content) : "";
}
