/*
 * Builds errors and keeps the latest one of each thread in a slot that last creates on first use,
 * so a thread that has stored none reads code 0.
 */
#include "qrn/common/utils/KdrError.h"

#include <memory>

KdrError::KdrError(int error) : error_(error), osError_(0) {}

KdrError::KdrError(const std::string& msg) : error_(-1), osError_(0), msg_(msg) {}

KdrError::KdrError(const boost::filesystem::path& filename, int error, const std::string& msg)
    : filename_(filename.string()), error_(error), osError_(0), msg_(msg) {}

// The system's text is added to the message in parentheses, so msg() alone tells both.
KdrError::KdrError(const boost::filesystem::path& filename, int error, const std::string& msg,
                   const LastError& osError)
    : filename_(filename.string()),
      error_(error),
      osError_(osError),
      msg_(msg + " (" + osError.str() + ")") {}

KdrError* KdrError::last() {
    thread_local std::unique_ptr<KdrError> slot;
    if (!slot) {
        slot.reset(new KdrError(0));
    }
    return slot.get();
}

const KdrError& KdrError::getLast() {
    return *last();
}

void KdrError::setLast(KdrError&& error) {
    *last() = std::move(error);
}
