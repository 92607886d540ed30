/*
 * Carries a failure as a value instead of throwing it. Code 0 means no error, and the conversion
 * to bool and the comparisons look at the code alone, so errors with different texts or errno
 * values can compare alike. The last error is read by reference and replaced by moving a new one
 * in.
 */
#ifndef QRN_COMMON_UTILS_KDRERROR_H
#define QRN_COMMON_UTILS_KDRERROR_H

#include <string>

#include <boost/filesystem/path.hpp>

#include "qrn/common/utils/LastError.h"

// A failed operation: code, file concerned, message and the errno of the failed call.
// Each thread keeps one as its last error (getLast / setLast).
class KdrError {
public:
    explicit KdrError(int error);
    explicit KdrError(const std::string& msg);
    KdrError(const boost::filesystem::path& filename, int error, const std::string& msg);
    KdrError(const boost::filesystem::path& filename, int error, const std::string& msg,
             const LastError& osError);

    KdrError(const KdrError&) = default;
    KdrError(KdrError&&) = default;
    KdrError& operator=(const KdrError&) = default;
    KdrError& operator=(KdrError&&) = default;

    // Sets the code only; texts and the errno stay.
    KdrError& operator=(int error) {
        error_ = error;
        return *this;
    }

    std::string filename() const { return filename_; }
    std::string sourceFilename() const { return sourceFilename_; }
    std::string msg() const { return msg_; }
    int error() const { return error_; }
    const LastError& osError() const { return osError_; }

    // True means failure, so "if (err)" enters the error branch. An error built from a message
    // alone counts too, its code being -1.
    explicit operator bool() const { return error_ != 0; }

    bool operator==(int error) const { return error_ == error; }
    bool operator!=(int error) const { return error_ != error; }
    bool operator<(int error) const { return error_ < error; }
    bool operator<=(int error) const { return error_ <= error; }
    bool operator>(int error) const { return error_ > error; }
    bool operator>=(int error) const { return error_ >= error; }

    static const KdrError& getLast();
    static void setLast(KdrError&& error);

private:
    // Private because it gives write access to the slot; setLast is the public way to change it.
    static KdrError* last();

    std::string filename_;
    std::string sourceFilename_;
    int error_;
    LastError osError_;
    std::string msg_;
};

#endif
