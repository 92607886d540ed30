#ifndef QRN_COMMON_UTILS_LASTERROR_H
#define QRN_COMMON_UTILS_LASTERROR_H

#include <cstdint>
#include <string>

typedef int32_t error_type_t;

// One operating-system error number and its readable text, which ends with the
// symbolic name of the number: "No such file or directory [ENOENT]".
class LastError {
public:
    // Captures the calling thread's errno and leaves errno unchanged.
    LastError();
    explicit LastError(error_type_t error) : error_(error) {}

    static error_type_t lastError();

    error_type_t error() const { return error_; }

    // Rendered on first use and cached.
    const std::string& str() const;
    const char* c_str() const { return str().c_str(); }

    bool isFileOrPathNotFound() const;
    bool isAlreadyExists() const;
    bool isDiskFull() const;
    bool isSharingViolation() const;
    bool isIoError() const;

    // Symbolic name of an errno value, or its decimal text when it has none.
    static std::string errnoToString(error_type_t error);

private:
    error_type_t error_;
    mutable std::string message_;
};

#endif
