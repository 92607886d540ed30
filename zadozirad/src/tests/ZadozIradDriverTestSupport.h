#pragma once
// Helpers for the copy-engine driver tests: a captured log, temporary folders and
// small file helpers.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/tests/LogCapture.h"

namespace driver_test {

// Every category passes INFO and above (DEBUG with `debug`) into a string while the
// object lives.
class LogCapture : public test_support::LogCapture {
public:
    explicit LogCapture(bool debug = false) : test_support::LogCapture(debug ? KELDORA_TRACE : KELDORA_INFO) {}
};

// Swaps a standard stream's buffer for a string buffer.
class StreamSwap {
public:
    StreamSwap(std::ios& stream, const std::string& input = std::string())
        : stream_(stream), buf_(input), old_(stream.rdbuf(&buf_)) {}
    ~StreamSwap() { stream_.rdbuf(old_); }
    std::string text() const { return buf_.str(); }

private:
    std::ios& stream_;
    std::stringbuf buf_;
    std::streambuf* old_;
};

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/zadozirad_driver_XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool fileExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// argv for calls that take (argc, argv); element 0 is the program name.
class Argv {
public:
    explicit Argv(std::vector<std::string> args) : args_(std::move(args)) {
        args_.insert(args_.begin(), "zadozirad");
        for (auto& a : args_) ptrs_.push_back(&a[0]);
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char*> ptrs_;
};

}  // namespace driver_test
