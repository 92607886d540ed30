#include "qrn/common/utils/LastError.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The names we render, in priority order: when two names share a value the first
// listed one wins. Only the names this platform's <errno.h> defines are compiled in.
struct ErrnoName {
    int value;
    const char* name;
};

#define KDR_ERRNO_ENTRY(n) {n, #n},
const ErrnoName ERRNO_NAMES[] = {
#ifdef EPERM
    KDR_ERRNO_ENTRY(EPERM)
#endif
#ifdef ENOENT
    KDR_ERRNO_ENTRY(ENOENT)
#endif
#ifdef ESRCH
    KDR_ERRNO_ENTRY(ESRCH)
#endif
#ifdef EINTR
    KDR_ERRNO_ENTRY(EINTR)
#endif
#ifdef EIO
    KDR_ERRNO_ENTRY(EIO)
#endif
#ifdef ENXIO
    KDR_ERRNO_ENTRY(ENXIO)
#endif
#ifdef E2BIG
    KDR_ERRNO_ENTRY(E2BIG)
#endif
#ifdef ENOEXEC
    KDR_ERRNO_ENTRY(ENOEXEC)
#endif
#ifdef EBADF
    KDR_ERRNO_ENTRY(EBADF)
#endif
#ifdef ECHILD
    KDR_ERRNO_ENTRY(ECHILD)
#endif
#ifdef EAGAIN
    KDR_ERRNO_ENTRY(EAGAIN)
#endif
#ifdef ENOMEM
    KDR_ERRNO_ENTRY(ENOMEM)
#endif
#ifdef EACCES
    KDR_ERRNO_ENTRY(EACCES)
#endif
#ifdef EFAULT
    KDR_ERRNO_ENTRY(EFAULT)
#endif
#ifdef ENOTBLK
    KDR_ERRNO_ENTRY(ENOTBLK)
#endif
#ifdef EBUSY
    KDR_ERRNO_ENTRY(EBUSY)
#endif
#ifdef EEXIST
    KDR_ERRNO_ENTRY(EEXIST)
#endif
#ifdef EXDEV
    KDR_ERRNO_ENTRY(EXDEV)
#endif
#ifdef ENODEV
    KDR_ERRNO_ENTRY(ENODEV)
#endif
#ifdef ENOTDIR
    KDR_ERRNO_ENTRY(ENOTDIR)
#endif
#ifdef EISDIR
    KDR_ERRNO_ENTRY(EISDIR)
#endif
#ifdef EINVAL
    KDR_ERRNO_ENTRY(EINVAL)
#endif
#ifdef ENFILE
    KDR_ERRNO_ENTRY(ENFILE)
#endif
#ifdef EMFILE
    KDR_ERRNO_ENTRY(EMFILE)
#endif
#ifdef ENOTTY
    KDR_ERRNO_ENTRY(ENOTTY)
#endif
#ifdef ETXTBSY
    KDR_ERRNO_ENTRY(ETXTBSY)
#endif
#ifdef EFBIG
    KDR_ERRNO_ENTRY(EFBIG)
#endif
#ifdef ENOSPC
    KDR_ERRNO_ENTRY(ENOSPC)
#endif
#ifdef ESPIPE
    KDR_ERRNO_ENTRY(ESPIPE)
#endif
#ifdef EROFS
    KDR_ERRNO_ENTRY(EROFS)
#endif
#ifdef EMLINK
    KDR_ERRNO_ENTRY(EMLINK)
#endif
#ifdef EPIPE
    KDR_ERRNO_ENTRY(EPIPE)
#endif
#ifdef EDOM
    KDR_ERRNO_ENTRY(EDOM)
#endif
#ifdef ERANGE
    KDR_ERRNO_ENTRY(ERANGE)
#endif
#ifdef ENOMSG
    KDR_ERRNO_ENTRY(ENOMSG)
#endif
#ifdef EIDRM
    KDR_ERRNO_ENTRY(EIDRM)
#endif
#ifdef ECHRNG
    KDR_ERRNO_ENTRY(ECHRNG)
#endif
#ifdef EL2NSYNC
    KDR_ERRNO_ENTRY(EL2NSYNC)
#endif
#ifdef EL3HLT
    KDR_ERRNO_ENTRY(EL3HLT)
#endif
#ifdef EL3RST
    KDR_ERRNO_ENTRY(EL3RST)
#endif
#ifdef EUNATCH
    KDR_ERRNO_ENTRY(EUNATCH)
#endif
#ifdef EL2HLT
    KDR_ERRNO_ENTRY(EL2HLT)
#endif
#ifdef EDEADLK
    KDR_ERRNO_ENTRY(EDEADLK)
#endif
#ifdef ENOLCK
    KDR_ERRNO_ENTRY(ENOLCK)
#endif
#ifdef ECANCELED
    KDR_ERRNO_ENTRY(ECANCELED)
#endif
#ifdef ENOTSUP
    KDR_ERRNO_ENTRY(ENOTSUP)
#endif
#ifdef EDQUOT
    KDR_ERRNO_ENTRY(EDQUOT)
#endif
#ifdef EBADE
    KDR_ERRNO_ENTRY(EBADE)
#endif
#ifdef EBADR
    KDR_ERRNO_ENTRY(EBADR)
#endif
#ifdef EXFULL
    KDR_ERRNO_ENTRY(EXFULL)
#endif
#ifdef EBADRQC
    KDR_ERRNO_ENTRY(EBADRQC)
#endif
#ifdef EBADSLT
    KDR_ERRNO_ENTRY(EBADSLT)
#endif
#ifdef ENOSTR
    KDR_ERRNO_ENTRY(ENOSTR)
#endif
#ifdef ENODATA
    KDR_ERRNO_ENTRY(ENODATA)
#endif
#ifdef ETIME
    KDR_ERRNO_ENTRY(ETIME)
#endif
#ifdef ENOSR
    KDR_ERRNO_ENTRY(ENOSR)
#endif
#ifdef ENONET
    KDR_ERRNO_ENTRY(ENONET)
#endif
#ifdef ENOPKG
    KDR_ERRNO_ENTRY(ENOPKG)
#endif
#ifdef EREMOTE
    KDR_ERRNO_ENTRY(EREMOTE)
#endif
#ifdef ENOLINK
    KDR_ERRNO_ENTRY(ENOLINK)
#endif
#ifdef ECOMM
    KDR_ERRNO_ENTRY(ECOMM)
#endif
#ifdef EPROTO
    KDR_ERRNO_ENTRY(EPROTO)
#endif
#ifdef EMULTIHOP
    KDR_ERRNO_ENTRY(EMULTIHOP)
#endif
#ifdef EBADMSG
    KDR_ERRNO_ENTRY(EBADMSG)
#endif
#ifdef ENAMETOOLONG
    KDR_ERRNO_ENTRY(ENAMETOOLONG)
#endif
#ifdef EOVERFLOW
    KDR_ERRNO_ENTRY(EOVERFLOW)
#endif
#ifdef ENOTUNIQ
    KDR_ERRNO_ENTRY(ENOTUNIQ)
#endif
#ifdef EBADFD
    KDR_ERRNO_ENTRY(EBADFD)
#endif
#ifdef EREMCHG
    KDR_ERRNO_ENTRY(EREMCHG)
#endif
#ifdef ELIBACC
    KDR_ERRNO_ENTRY(ELIBACC)
#endif
#ifdef ELIBBAD
    KDR_ERRNO_ENTRY(ELIBBAD)
#endif
#ifdef ELIBSCN
    KDR_ERRNO_ENTRY(ELIBSCN)
#endif
#ifdef ELIBMAX
    KDR_ERRNO_ENTRY(ELIBMAX)
#endif
#ifdef ELIBEXEC
    KDR_ERRNO_ENTRY(ELIBEXEC)
#endif
#ifdef EILSEQ
    KDR_ERRNO_ENTRY(EILSEQ)
#endif
#ifdef ENOSYS
    KDR_ERRNO_ENTRY(ENOSYS)
#endif
#ifdef ELOOP
    KDR_ERRNO_ENTRY(ELOOP)
#endif
#ifdef ERESTART
    KDR_ERRNO_ENTRY(ERESTART)
#endif
#ifdef ESTRPIPE
    KDR_ERRNO_ENTRY(ESTRPIPE)
#endif
#ifdef ENOTEMPTY
    KDR_ERRNO_ENTRY(ENOTEMPTY)
#endif
#ifdef EUSERS
    KDR_ERRNO_ENTRY(EUSERS)
#endif
#ifdef ENOTSOCK
    KDR_ERRNO_ENTRY(ENOTSOCK)
#endif
#ifdef EDESTADDRREQ
    KDR_ERRNO_ENTRY(EDESTADDRREQ)
#endif
#ifdef EMSGSIZE
    KDR_ERRNO_ENTRY(EMSGSIZE)
#endif
#ifdef EPROTOTYPE
    KDR_ERRNO_ENTRY(EPROTOTYPE)
#endif
#ifdef ENOPROTOOPT
    KDR_ERRNO_ENTRY(ENOPROTOOPT)
#endif
#ifdef EPROTONOSUPPORT
    KDR_ERRNO_ENTRY(EPROTONOSUPPORT)
#endif
#ifdef ESOCKTNOSUPPORT
    KDR_ERRNO_ENTRY(ESOCKTNOSUPPORT)
#endif
#ifdef EPFNOSUPPORT
    KDR_ERRNO_ENTRY(EPFNOSUPPORT)
#endif
#ifdef EAFNOSUPPORT
    KDR_ERRNO_ENTRY(EAFNOSUPPORT)
#endif
#ifdef EADDRINUSE
    KDR_ERRNO_ENTRY(EADDRINUSE)
#endif
#ifdef EADDRNOTAVAIL
    KDR_ERRNO_ENTRY(EADDRNOTAVAIL)
#endif
#ifdef ENETDOWN
    KDR_ERRNO_ENTRY(ENETDOWN)
#endif
#ifdef ENETUNREACH
    KDR_ERRNO_ENTRY(ENETUNREACH)
#endif
#ifdef ENETRESET
    KDR_ERRNO_ENTRY(ENETRESET)
#endif
#ifdef ECONNABORTED
    KDR_ERRNO_ENTRY(ECONNABORTED)
#endif
#ifdef ECONNRESET
    KDR_ERRNO_ENTRY(ECONNRESET)
#endif
#ifdef ENOBUFS
    KDR_ERRNO_ENTRY(ENOBUFS)
#endif
#ifdef EISCONN
    KDR_ERRNO_ENTRY(EISCONN)
#endif
#ifdef ENOTCONN
    KDR_ERRNO_ENTRY(ENOTCONN)
#endif
#ifdef ESHUTDOWN
    KDR_ERRNO_ENTRY(ESHUTDOWN)
#endif
#ifdef ETIMEDOUT
    KDR_ERRNO_ENTRY(ETIMEDOUT)
#endif
#ifdef ECONNREFUSED
    KDR_ERRNO_ENTRY(ECONNREFUSED)
#endif
#ifdef EHOSTDOWN
    KDR_ERRNO_ENTRY(EHOSTDOWN)
#endif
#ifdef EHOSTUNREACH
    KDR_ERRNO_ENTRY(EHOSTUNREACH)
#endif
#ifdef EALREADY
    KDR_ERRNO_ENTRY(EALREADY)
#endif
#ifdef EINPROGRESS
    KDR_ERRNO_ENTRY(EINPROGRESS)
#endif
#ifdef ESTALE
    KDR_ERRNO_ENTRY(ESTALE)
#endif
};
#undef KDR_ERRNO_ENTRY

// The platform's text for a number, empty when it has none. The GNU strerror_r never
// fails: it answers "Unknown error N" for numbers it does not know, which we take as
// no text at all.
std::string platformText(int error) {
    char buffer[1024];
    buffer[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(error, buffer, sizeof(buffer));
    if (text == nullptr) {
        return std::string();
    }
    static const char UNKNOWN[] = "Unknown error";
    if (std::strncmp(text, UNKNOWN, sizeof(UNKNOWN) - 1) == 0) {
        return std::string();
    }
    return std::string(text);
#else
    if (strerror_r(error, buffer, sizeof(buffer)) != 0) {
        return std::string();
    }
    return std::string(buffer);
#endif
}

}  // namespace

LastError::LastError() : error_(errno) {
    errno = error_;
}

error_type_t LastError::lastError() {
    return errno;
}

const std::string& LastError::str() const {
    if (!message_.empty()) {
        return message_;
    }
    std::string text = platformText(error_);
    while (!text.empty()) {
        const unsigned char last = static_cast<unsigned char>(text.back());
        if (std::isspace(last) || last == '.') {
            text.pop_back();
        } else {
            break;
        }
    }
    if (text.empty()) {
        text = "Unknown error code";
    }
    text += " [";
    text += errnoToString(error_);
    text += "]";
    if (text.size() > 1023) {
        text.resize(1023);
    }
    message_ = text;
    return message_;
}

bool LastError::isFileOrPathNotFound() const { return error_ == ENOENT; }
bool LastError::isAlreadyExists() const { return error_ == EEXIST; }
bool LastError::isDiskFull() const { return error_ == ENOSPC; }
bool LastError::isSharingViolation() const { return error_ == EBUSY; }
bool LastError::isIoError() const { return error_ == EIO; }

std::string LastError::errnoToString(error_type_t error) {
    for (const ErrnoName& entry : ERRNO_NAMES) {
        if (entry.value == error) {
            return entry.name;
        }
    }
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%d", static_cast<int>(error));
    return buffer;
}
