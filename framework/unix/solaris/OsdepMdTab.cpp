// SVM metadevice names in md.tab: free names for the metadevices a mounted image
// describes, and mirrors split to their first submirror and reattached later. md.tab is
// rewritten whole through a temporary file in its own folder, never through the shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "framework/unix/UnixUtils.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

using osdep_text::baseName;

namespace {

// An entry's text before its "#" comment, and the comment (with its "#").
std::string definitionOf(const std::string& line) { return line.substr(0, line.find('#')); }
std::string commentOf(const std::string& line) {
    const size_t hash = line.find('#');
    return hash == std::string::npos ? std::string() : line.substr(hash);
}

// The words of an entry; a comment holds none.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(definitionOf(line));
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

bool isDefinition(const std::string& line) { return !fields(line).empty(); }

// A metadevice of a disk set (blue/d10): not a name of this host's local set.
bool inDiskSet(const std::string& name) { return name.find('/') != std::string::npos; }

// A state database replica (mddb01) or a hot spare pool (hsp001): an entry of md.tab
// that is no metadevice and keeps its name.
bool isReplicaOrHotSparePool(const std::string& name) {
    for (const char* kind : {"mddb", "hsp"}) {
        const size_t n = std::strlen(kind);
        if (name.size() > n && name.compare(0, n, kind) == 0 &&
            name.find_first_not_of("0123456789", n) == std::string::npos)
            return true;
    }
    return false;
}

// Renames whole words only: a word equal to an old name, or the last component of a
// path word (/dev/md/dsk/d10). d1 never matches inside d10.
std::string renameWords(const std::string& entry, const std::map<std::string, std::string>& names) {
    const std::string line = definitionOf(entry);
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            out += line[i++];
            continue;
        }
        size_t end = line.find(' ', i);
        if (end == std::string::npos) end = line.size();
        std::string word = line.substr(i, end - i);
        const size_t slash = word.rfind('/');
        const std::string last = slash == std::string::npos ? word : word.substr(slash + 1);
        auto it = names.find(last);
        if (it != names.end())
            word = (slash == std::string::npos ? std::string() : word.substr(0, slash + 1)) + it->second;
        out += word;
        i = end;
    }
    return out + commentOf(entry);
}

bool runCmd(const std::string& cmd, std::string& output, const char* failFmt, KELDORA_LOGGER_SEVERITY level) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Spawning cmd: %s", cmd.c_str());
    int exitcode = 0;
    if (UnixUtils::instance().runPopenCmd(cmd, exitcode, output) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, level, failFmt, cmd.c_str(), UnixUtils::POPEN_FAILED);
        return false;
    }
    return true;
}

}  // namespace

int OsdepVdsManager::readMdTab(std::vector<std::string>& lines) {
    std::ifstream in(mdTabPath());
    if (!in) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to read %s, errno %d", mdTabPath().c_str(), errno);
        return INTERNAL_ERROR;
    }
    // One entry a line: a backslash-newline continues an entry, and the entry is
    // written back joined, which md.tab reads the same.
    std::string line;
    bool continued = false;
    while (std::getline(in, line)) {
        for (char& c : line)
            if (c == '\t') c = ' ';
        // A backslash that ends a comment is the comment's.
        const bool continues = !line.empty() && line.back() == '\\' && line.find('#') == std::string::npos;
        if (continues) line.pop_back();
        if (continued) {
            std::string& entry = lines.back();
            entry.erase(entry.find_last_not_of(' ') + 1);
            entry += " " + line.substr(std::min(line.find_first_not_of(' '), line.size()));
        } else
            lines.push_back(line);
        continued = continues;
    }
    return 0;
}

int OsdepVdsManager::writeMdTab(const std::vector<std::string>& lines) {
    const std::string path = mdTabPath();
    const size_t slash = path.rfind('/');
    std::string tmpl = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/md.tab.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to create a temporary file for %s, errno %d",
                path.c_str(), errno);
        return INTERNAL_ERROR;
    }
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && ::stat(path.c_str(), &st) == 0) ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(name.data(), path.c_str()) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to rewrite %s, errno %d", path.c_str(), errno);
        ::unlink(name.data());
        return INTERNAL_ERROR;
    }
    return 0;
}

int OsdepVdsManager::changeMetaDeviceNames(const std::string& uniqstr, std::string& newVolName) {
    std::string release;
    if (!runCmd("uname -r", release, "Failed to run cmd %s with error %d", KELDORA_INFO)) return INTERNAL_ERROR;
    release = release.substr(0, release.find_first_of(" \t\n"));
    std::vector<std::string> lines;
    if (readMdTab(lines) != 0) return INTERNAL_ERROR;
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const std::string& l : lines) {
        if (!isDefinition(l)) continue;
        const std::string name = fields(l).front();
        if (!isReplicaOrHotSparePool(name) && !inDiskSet(name) && seen.insert(name).second) names.push_back(name);
    }
    std::map<std::string, std::string> prefixed;
    for (const std::string& n : names) prefixed[n] = "kdrvol_" + uniqstr + "_" + n;
    for (std::string& l : lines)
        if (isDefinition(l)) l = renameWords(l, prefixed);
    if (writeMdTab(lines) != 0) return INTERNAL_ERROR;
    if (release == "5.11") return 0;

    const std::vector<std::string> free = getVolNumbers(uniqstr, names.size());
    if (free.size() != names.size()) return INTERNAL_ERROR;
    if (names.empty()) return 0;
    newVolName = free.front();
    std::map<std::string, std::string> numbered;
    for (size_t i = 0; i < names.size(); ++i) numbered[prefixed[names[i]]] = free[i];
    for (std::string& l : lines)
        if (isDefinition(l)) l = renameWords(l, numbered);
    return writeMdTab(lines);
}

std::vector<std::string> OsdepVdsManager::getVolNumbers(const std::string& /*uniqstr*/, size_t n) {
    std::vector<std::string> names;
    std::string output;
    if (!runCmd("metastat -ap | awk '{print $1}'| sed '/^$/d' | cut -d 'd' -f 2 | sort -n", output,
                "Failed to run cmd %s with error %d", KELDORA_INFO))
        return names;
    long last = -1;
    std::istringstream in(output);
    std::string line;
    while (names.size() < n && std::getline(in, line)) {
        const long number = std::atol(line.c_str());
        for (long k = last + 1; number - last >= 2 && k < number && names.size() < n; ++k)
            names.push_back("d" + std::to_string(k));
        last = number;
    }
    while (names.size() < n) names.push_back("d" + std::to_string(++last));
    std::string joined;
    for (const std::string& s : names) joined += (joined.empty() ? "" : " ") + s;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Free Volume Names %s", joined.c_str());
    return names;
}

int OsdepVdsManager::changeForMirrors(std::vector<std::string>& mdList, const std::string& /*uniqstr*/) {
    std::vector<std::string> lines;
    if (readMdTab(lines) != 0) return INTERNAL_ERROR;
    bool anyMirror = false;
    for (std::string& l : lines) {
        const std::vector<std::string> f = fields(l);
        // A set's mirror would be attached in the local set: it is left whole.
        if (!isDefinition(l) || f.size() < 3 || f[1] != "-m" || inDiskSet(f[0])) continue;
        anyMirror = true;
        mdList.push_back("mirrorName=" + baseName(f[0]));
        // Read and write options (-g, -S) stay on the line; they are no submirrors.
        std::string kept = f[0] + " " + f[1] + " " + f[2];
        for (size_t i = 3; i + 1 < f.size(); ++i) {
            if (f[i][0] == '-')
                kept += " " + f[i];
            else
                mdList.push_back(baseName(f[i]));
        }
        const std::string comment = commentOf(l);
        l = kept + (comment.empty() ? "" : " " + comment);
    }
    if (!anyMirror) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to get mirror information with error");
        return 0;
    }
    return writeMdTab(lines);
}

int OsdepVdsManager::attachMirrors(const std::vector<std::string>& mdList) {
    const std::string marker = "mirrorName=";
    std::string mirror;
    for (const std::string& entry : mdList) {
        const size_t at = entry.find(marker);
        if (at != std::string::npos) {
            mirror = baseName(entry.substr(at + marker.size()));
            continue;
        }
        const std::string cmd = "metattach " + EscapeHelper::shellQuote(mirror) + " " +
                                EscapeHelper::shellQuote(baseName(entry)) + " 2>/dev/null ";
        std::string output;
        if (!runCmd(cmd, output, "Failed to run command %s with error %d", KELDORA_WARN)) return INTERNAL_ERROR;
    }
    return 0;
}

void OsdepVdsManager::replaceSubstr(std::string& text, const std::string& oldPiece, const std::string& newPiece) {
    if (oldPiece.empty()) return;
    for (size_t pos = text.find(oldPiece); pos != std::string::npos; pos = text.find(oldPiece, pos)) {
        text.replace(pos, oldPiece.size(), newPiece);
        pos += newPiece.size();
    }
}

void OsdepVdsManager::addSubstr(std::string& text, const std::string& oldPiece, const std::string& newPiece) {
    if (oldPiece.empty()) return;
    for (size_t pos = text.find(oldPiece); pos != std::string::npos; pos = text.find(oldPiece, pos)) {
        if ((pos > 0 && text[pos - 1] == '\\') || pos + 1 == text.size()) return;
        text.replace(pos, oldPiece.size(), newPiece);
        pos += newPiece.size();
    }
}
