#pragma once
// Small helpers the Unix device-manager files share: documents parsed from text, path
// texts compared and tidied, and the removal of an empty directory by command.

#include <strings.h>

#include <string>

#include "framework/unix/UnixUtils.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/EscapeHelper.h"

namespace unix_text {

constexpr int kNotXml = 5001;      // the text is no XML document
constexpr int kXmlContent = 5189;  // a document without the expected contents

// The root element of a document, or null for a text that is not XML.
inline XmlCommandPtr parseDocument(const std::string& text) {
    XmlCommandPtr e(XmlCommand::deserialize(text));
    if (e && e->name.empty()) e.reset();
    return e;
}

// The root element, null unless the text is one whole, well-formed document: the
// recovering reader would read a value up to a flaw in it, drop an element, or stop at a
// cut and take what came before as all there is.
inline XmlCommandPtr parseWholeDocument(const std::string& text) {
    if (!XmlCommand::isWellFormed(text)) return XmlCommandPtr();
    return parseDocument(text);
}

// A volume's metadata document, whole: a copy cut short would stand for a volume with
// fewer LUNs, or with defaults in place of its options.
inline XmlCommandPtr parseVolumeDocument(const std::string& text) { return parseWholeDocument(text); }

inline bool endsWithNoCase(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && strcasecmp(s.c_str() + s.size() - suffix.size(), suffix.c_str()) == 0;
}

// Every "//" made "/", then the trailing "/" removed (a text of slashes becomes empty).
inline std::string collapseSlashes(std::string p) {
    for (size_t at = p.find("//"); at != std::string::npos; at = p.find("//")) p.erase(at, 1);
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

// True when a component of the path is "." or "..": such a path may name another folder
// than its text shows.
inline bool hasDotComponent(const std::string& p) {
    size_t start = 0;
    for (;;) {
        const size_t slash = p.find('/', start);
        const std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "." || part == "..") return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

// True when the text holds a control character: the mount table, one mount a line with
// tab-separated fields, cannot show a mount point like that.
inline bool hasControlChar(const std::string& p) {
    for (char c : p)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// The folder a mount point names: the agent writes a space of a mount point with a
// backslash before it, so "/a\ b" is the folder "/a b".
inline std::string hostPath(std::string p) {
    for (size_t at = p.find("\\ "); at != std::string::npos; at = p.find("\\ ", at + 1)) p.replace(at, 2, " ");
    return p;
}

// The agent's text of a folder's path: a backslash before each space that has none.
inline std::string escapedPath(const std::string& p) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == ' ' && (i == 0 || p[i - 1] != '\\')) out += '\\';
        out += p[i];
    }
    return out;
}

// rmdir of one directory through the shell runner: the runner's result.
inline int runRmdir(const std::string& path, int& exitcode) {
    std::string output;
    return UnixUtils::instance().runPopenCmd("rmdir " + EscapeHelper::shellQuote(path) + " 2>&1", exitcode, output);
}

}  // namespace unix_text
