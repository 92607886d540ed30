#pragma once
#include <libxml/tree.h>

#include <cstddef>

// Owner of one parsed libxml2 document with name look-ups on its nodes.
// Nodes cross the interface as void* and stay valid while the parser lives.
// Results of the parse calls: 0 success, -1 no document, -2 no root element,
// -3 the named element is missing.
class XmlFileParser {
public:
    // Once per process, on the main thread, before any parse.
    static void InitializeXmlParser();
    static void CleanupXmlParser();
    // Routes libxml2's diagnostics of the calling thread to the log (code, line
    // and column only). The parse and write calls do this themselves.
    static void InstallErrorHandlers();

    // The most attributes one element and the deepest nesting a request may have.
    static constexpr size_t kMaxAttributes = 256;
    static constexpr size_t kMaxDepth = 256;
    // One linear pass over a document, before any tree is built: false when an element
    // has more than maxAttributes attributes or elements nest deeper than maxDepth, or when
    // an entity is declared whose value could become markup.
    // libxml2 checks the attributes of an element against each other, so their number
    // must be bounded before it sees them.
    static bool withinLimits(const char* buffer, size_t length, size_t maxAttributes = kMaxAttributes,
                             size_t maxDepth = kMaxDepth);

    XmlFileParser();
    virtual ~XmlFileParser();
    XmlFileParser(const XmlFileParser&) = delete;
    XmlFileParser& operator=(const XmlFileParser&) = delete;

    int parseXmlFile(const char* path);
    int parseXmlFile(const char* path, const char* elemName);
    int parseXmlMemory(const char* buffer, int length);
    int parseXmlMemory(const char* buffer, int length, const char* elemName);
    // Without recovery: -1 unless the whole text is well-formed, so that nothing of it
    // was dropped, cut or replaced (undefined entities, characters outside XML, bytes
    // that are not UTF-8, text over libxml2's length limits).
    int parseXmlMemoryStrict(const char* buffer, int length);

    void* locateElement(const char* name);
    void* locateElement(const char* name, void* node);
    void* locateChild(const char* name, void* parent);
    void* locateNextSibling(const char* name, void* node);

    const char* getRootName();
    const char* getName(void* node);
    const char* getChildName();
    const char* getChildName(void* node);
    const char* getNextSiblingName(void* node);
    const char* getAttribute(const char* name, void* node) const;

    xmlDocPtr getDoc() { return doc; }
    xmlNodePtr getRoot() { return root; }

private:
    int readMemory(const char* buffer, int length, const char* emptyMessage, int options);
    void freeDoc();
    bool ownsNode(const xmlNode* node) const;

    xmlDocPtr doc;
    xmlNodePtr root;
};
