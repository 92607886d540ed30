#include "zadozirad/src/SC_Exc.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/ZadozIradConfig.h"

namespace {

// A path as the path library prints it: between double quotes, with '"' and '&' escaped
// by an ampersand.
std::string quotedPath(const boost::filesystem::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    out += '"';
    return out;
}

std::string upper(const std::string& s) {
    std::string u(s);
    std::transform(u.begin(), u.end(), u.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return u;
}

bool containsNoCase(const std::string& text, const char* word) {
    return upper(text).find(upper(word)) != std::string::npos;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

} // namespace

SC_ExcFormat::SC_ExcFormat(int error) : error_(error) {}

SC_ExcFormat::SC_ExcFormat(int error, int qrnError) : error_(error), qrnError_(qrnError) {}

SC_ExcFormat::SC_ExcFormat(const char* errorText) : error_text_(errorText ? errorText : "") {}

SC_ExcFormat::SC_ExcFormat(const std::string& errorText) : error_text_(errorText) {}

std::string SC_ExcFormat::errorText() const {
    if (!error_text_.empty())
        return error_text_;
    return LastError(error_).str();
}

SC_FormatT<SC_INTERNAL_ERROR>& SC_FormatT<SC_INTERNAL_ERROR>::init(const std::string& msg) {
    msg_ << msg;
    return *this;
}

SC_FormatT<SC_OP_FAILED>& SC_FormatT<SC_OP_FAILED>::init(const std::string& syscall) {
    msg_ << syscall << " failed: " << errorText();
    syscall_ = syscall;
    return *this;
}

SC_FormatT<SC_FILEOP_FAILED>& SC_FormatT<SC_FILEOP_FAILED>::init(
    const std::string& syscall, const boost::filesystem::path& file) {
    file_ = file.string();
    msg_ << syscall << " failed for " << quotedPath(file) << ": " << errorText();
    syscall_ = syscall;
    return *this;
}

SC_FormatT<SC_FILEOP_FAILED>& SC_FormatT<SC_FILEOP_FAILED>::init(
    const std::string& syscall, const boost::filesystem::path& file,
    const boost::filesystem::path& sourceFile) {
    sourceFile_ = sourceFile.string();
    return init(syscall, file);
}

SC_ExcBase::SC_ExcBase(const SC_ExcFormat& fmt, const char* file, int line)
    : error_msg_(fmt.msg()),
      msg_(error_msg_),
      error_(fmt.error()),
      qrnError_(fmt.qrnError()),
      filename_(fmt.file()),
      sourceFilename_(fmt.sourceFile()),
      file_(file),
      line_(line),
      errortext_(fmt.errorText()),
      syscall_(fmt.syscall()) {
    createDumpFile();
    int i = 0;
    for (const std::string& frame : getStackTrace())
        msg_ += "\n    Frame " + std::to_string(i++) + ": " + frame;
}

bool SC_ExcBase::isDiskFull() const { return error_ == ENOSPC; }

bool SC_ExcBase::isUnrecoverableError() const {
    return error_ == EMFILE || error_ == ENOMEM || error_ == EOVERFLOW;
}

// A failure is classed by the call that failed: its name (the text before any argument
// list or description) and, for an open, its access mode. The path and the error text
// never count: a folder named "threads" or "openldap", or "Read-only file system", says
// nothing about which call failed.
namespace {

std::string callName(const std::string& call) {
    return call.substr(0, call.find_first_of("( "));
}

bool isOpenCall(const std::string& call) { return callName(call).find("open") != std::string::npos; }

// The access mode of an open, as "(Read, ...)" or "(ReadWrite, ...)".
std::string openMode(const std::string& call) {
    if (!isOpenCall(call)) return std::string();
    const size_t lp = call.find('(');
    if (lp == std::string::npos) return std::string();
    return call.substr(lp + 1, call.find_first_of(",)", lp + 1) - lp - 1);
}

} // namespace

bool SC_ExcBase::isReadError() const {
    return containsNoCase(callName(syscall_), "read") || openMode(syscall_).compare(0, 4, "Read") == 0;
}

bool SC_ExcBase::isWriteError() const {
    return containsNoCase(callName(syscall_), "write") || openMode(syscall_) == "ReadWrite";
}

bool SC_ExcBase::isSizingError() const {
    const std::string name = upper(callName(syscall_));
    return name == "SETFILESIZE" || name == "FTRUNCATE64";
}

bool SC_ExcBase::isOpenError() const { return isOpenCall(syscall_); }

bool SC_ExcBase::isMetadataUpdateError() const { return callName(syscall_) == "fchown"; }

bool SC_ExcBase::isSubDirectoryLimit() const {
    return callName(syscall_).compare(0, 13, "MakeDirectory") == 0 && error_ == EMLINK;
}

void createDumpFile() { (void)KeldoraSingleton<ZadozIradConfig>::ref(); }

std::list<std::string> trimStackTrace(std::list<std::string> frames) {
    while (!frames.empty() && !frames.front().empty() &&
           (startsWith(frames.front(), "SC_ExcT") || startsWith(frames.front(), "getStackTrace")))
        frames.pop_front();
    for (auto it = frames.begin(); it != frames.end(); ++it) {
        if (startsWith(*it, "FileList::WorkerThreadProc") ||
            startsWith(*it, "FileList::ProducerThreadProc")) {
            frames.erase(std::next(it), frames.end());
            break;
        }
    }
    return frames;
}

std::list<std::string> getStackTrace() {
    // The platform's stack capture gives nothing; keep the trimming for one that does.
    return trimStackTrace({});
}

KdrError toKdrError(const SC_Exc& e) {
    return KdrError(boost::filesystem::path(e.filename()), e.error(), e.syscall() + ":" + e.errorText());
}
