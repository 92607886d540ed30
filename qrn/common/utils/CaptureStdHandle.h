#ifndef QRN_COMMON_UTILS_CAPTURESTDHANDLE_H
#define QRN_COMMON_UTILS_CAPTURESTDHANDLE_H

#include <string>

// Moves standard output or standard error onto a pipe and hands every line written to
// it (without its newline) to a callback, on a reader thread of its own.
enum CaptureStdHandleResult : unsigned {
    CAPTURE_SUCCESS = 0,
    CAPTURE_ALREADY_CAPTURED = 1,
    CAPTURE_INVALID_STREAM = 2,
    CAPTURE_FREOPEN_FAILED = 3,
    CAPTURE_NOT_SAME_STREAM = 4,
    CAPTURE_INVALID_FD = 5,
    CAPTURE_PIPE_FAILED = 6,
    CAPTURE_DUP_FAILED = 7,
    CAPTURE_DUP2_FAILED = 8
};

typedef void (*CaptureCallback)(const std::string& line);

// Longest pending line; a longer one is handed on in pieces of this size. One piece is
// one log line, so it stays within the logger's message length (64 KiB with the
// terminator), which would cut a longer one.
const size_t CAPTURE_MAX_LINE = 64 * 1024 - 1;

int captureStdOut(CaptureCallback callback);
int captureStdErr(CaptureCallback callback);
void restoreStdOut();
void restoreStdErr();

// The logger's access to the saved original descriptors.
class CaptureStdHandle {
public:
    static void registerOriginal(int stdFd, int origFd);
};

#endif
