#pragma once
// Owners of one file descriptor or stdio stream that close it when destroyed or given
// another one.

#include <cstdio>
#include <memory>
#include <unistd.h>

struct FileDescriptorHelper {
    static bool IsValid(int h) { return h >= 0; }
    static bool Close(int h) { return ::close(h) == 0; }
    static int GetInvalidValue() { return -1; }
};

struct StdioFileHelper {
    static bool IsValid(FILE* h) { return h != nullptr; }
    static bool Close(FILE* h) { return ::fclose(h) == 0; }
    static FILE* GetInvalidValue() { return nullptr; }
};

template <typename RAW_HANDLE_TYPE, typename HELPER_CLASS>
class SmartHandleT {
public:
    typedef RAW_HANDLE_TYPE HANDLE_TYPE;

    SmartHandleT() : handle_(HELPER_CLASS::GetInvalidValue()) {}
    explicit SmartHandleT(HANDLE_TYPE h) : handle_(h) {}
    SmartHandleT(SmartHandleT&& other) noexcept : handle_(other.handle_) {
        other.handle_ = HELPER_CLASS::GetInvalidValue();
    }
    SmartHandleT& operator=(SmartHandleT&& other) noexcept {
        if (this != std::addressof(other)) {
            Close();
            handle_ = other.handle_;
            other.handle_ = HELPER_CLASS::GetInvalidValue();
        }
        return *this;
    }
    SmartHandleT(const SmartHandleT&) = delete;
    SmartHandleT& operator=(const SmartHandleT&) = delete;

    ~SmartHandleT() { Close(); }

    bool IsValid() const { return HELPER_CLASS::IsValid(handle_); }
    bool operator!() const { return !IsValid(); }
    explicit operator bool() const { return IsValid(); }

    // True when nothing was held; otherwise the close's result. The handle is forgotten
    // either way.
    bool Close() {
        if (!IsValid()) {
            return true;
        }
        const HANDLE_TYPE held = handle_;
        handle_ = HELPER_CLASS::GetInvalidValue();
        return HELPER_CLASS::Close(held);
    }

    operator HANDLE_TYPE() const { return handle_; }

    // Closes the held handle first.
    SmartHandleT& operator=(HANDLE_TYPE h) {
        if (h != handle_) {
            Close();
        }
        handle_ = h;
        return *this;
    }

    // For calls that hand back a handle through a pointer; the holder must be empty.
    HANDLE_TYPE* operator&() { return &handle_; }

private:
    HANDLE_TYPE handle_;
};

class SmartFile {
public:
    explicit SmartFile(FILE* fp = nullptr) : fp_(fp) {}
    ~SmartFile() { close(); }

    operator FILE*() const { return fp_; }
    bool operator!() const { return fp_ == nullptr; }

    // Closes the held stream first.
    SmartFile& operator=(FILE* fp) {
        if (fp != fp_) {
            close();
        }
        fp_ = fp;
        return *this;
    }

    void close() {
        if (fp_ != nullptr) {
            ::fclose(fp_);
            fp_ = nullptr;
        }
    }

private:
    SmartFile(const SmartFile&);
    SmartFile& operator=(const SmartFile&);

    FILE* fp_;
};
