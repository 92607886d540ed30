#pragma once
// Reads a gzip file back whole for tests; "<unreadable>" when it cannot be opened.

#include <string>

#include <zlib.h>

inline std::string gunzip(const std::string& path) {
    gzFile gz = ::gzopen(path.c_str(), "rb");
    if (gz == nullptr) return "<unreadable>";
    std::string text;
    char buf[4096];
    int n;
    while ((n = ::gzread(gz, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    ::gzclose(gz);
    return text;
}

// For path types (boost::filesystem::path).
template <class Path>
std::string gunzip(const Path& path) {
    return gunzip(path.string());
}
