#pragma once

#include <exception>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "zadozirad/src/ShutdownException.h"

// The copy engine's exception family. A throw site fills a builder right after the failing
// call (so errno is still the call's), lets it compose the message, and throws an SC_ExcT
// made from it:
//   throw SC_ExcT<SC_FILEOP_FAILED>(SC_FormatT<SC_FILEOP_FAILED>(errno).init("lstat64", p),
//                                   __FILE__, __LINE__);

enum all_exc {
    SC_INTERNAL_ERROR = 0, // the text of the throw site, unchanged
    SC_OP_FAILED = 1,      // "{op} failed: {error}"
    SC_FILEOP_FAILED = 2,  // "{op} failed for \"{file}\": {error}"
};

class SC_ExcFormat {
public:
    explicit SC_ExcFormat(int error);
    SC_ExcFormat(int error, int qrnError);
    explicit SC_ExcFormat(const char* errorText);
    explicit SC_ExcFormat(const std::string& errorText);

    std::string msg() const { return msg_.str(); }
    int error() const { return error_; }
    int qrnError() const { return qrnError_; }
    const std::string& file() const { return file_; }
    const std::string& sourceFile() const { return sourceFile_; }
    const std::string& syscall() const { return syscall_; }

    // The explicit text when one was given, else the errno's message with its symbolic name.
    std::string errorText() const;

protected:
    std::ostringstream msg_;
    int error_ = 0;
    int qrnError_ = 0;
    std::string error_text_;
    std::string file_;
    std::string sourceFile_;
    std::string syscall_;
};

template <int N>
class SC_FormatT;

template <>
class SC_FormatT<SC_INTERNAL_ERROR> : public SC_ExcFormat {
public:
    using SC_ExcFormat::SC_ExcFormat;
    SC_FormatT& init(const std::string& msg);
};

template <>
class SC_FormatT<SC_OP_FAILED> : public SC_ExcFormat {
public:
    using SC_ExcFormat::SC_ExcFormat;
    SC_FormatT& init(const std::string& syscall);
};

template <>
class SC_FormatT<SC_FILEOP_FAILED> : public SC_ExcFormat {
public:
    using SC_ExcFormat::SC_ExcFormat;
    SC_FormatT& init(const std::string& syscall, const boost::filesystem::path& file);
    // The message names only `file`; the source path is kept for sourceFilename().
    SC_FormatT& init(const std::string& syscall, const boost::filesystem::path& file,
                     const boost::filesystem::path& sourceFile);
};

class SC_Exc : public std::exception {
public:
    ~SC_Exc() override = default;
    virtual const char* file() const = 0;
    virtual int line() const = 0;
    virtual int error() const = 0;
    virtual int qrnError() const = 0;
    virtual std::string filename() const = 0;
    virtual std::string sourceFilename() const = 0;
    virtual bool isDiskFull() const = 0;
    virtual bool isUnrecoverableError() const = 0;
    virtual bool isReadError() const = 0;
    virtual bool isWriteError() const = 0;
    virtual bool isSizingError() const = 0;
    virtual bool isOpenError() const = 0;
    virtual bool isMetadataUpdateError() const = 0;
    virtual bool isSubDirectoryLimit() const = 0;
    virtual std::string errorText() const = 0;
    virtual std::string syscall() const = 0;
};

// Shared implementation of the three exception types; they differ only as types. The
// predicates read the failed call and errno, never the message text.
class SC_ExcBase : public SC_Exc {
public:
    SC_ExcBase(const SC_ExcFormat& fmt, const char* file, int line);

    const char* what() const noexcept override { return msg_.c_str(); }
    const char* file() const override { return file_; }
    int line() const override { return line_; }
    int error() const override { return error_; }
    int qrnError() const override { return qrnError_; }
    std::string filename() const override { return filename_; }
    std::string sourceFilename() const override { return sourceFilename_; }
    bool isDiskFull() const override;
    bool isUnrecoverableError() const override;
    bool isReadError() const override;
    bool isWriteError() const override;
    bool isSizingError() const override;
    bool isOpenError() const override;
    bool isMetadataUpdateError() const override;
    bool isSubDirectoryLimit() const override;
    std::string errorText() const override { return errortext_; }
    std::string syscall() const override { return syscall_; }

private:
    std::string error_msg_; // the message without stack frames
    std::string msg_;
    int error_;
    int qrnError_;
    std::string filename_;
    std::string sourceFilename_;
    const char* file_; // must have static lifetime (__FILE__)
    int line_;
    std::string errortext_;
    std::string syscall_;
};

template <int N>
class SC_ExcT : public SC_ExcBase {
public:
    SC_ExcT(const SC_ExcFormat& fmt, const char* file, int line) : SC_ExcBase(fmt, file, line) {}
};

class KdrError;

// The failed-file log's form of an engine exception: its file, its errno (not its result
// code) and "{op}:{error text}". The source file name travels apart (sourceFilename()).
KdrError toKdrError(const SC_Exc& e);

// Dump hook of every engine exception; it only makes sure the configuration exists.
void createDumpFile();

// The current call stack, innermost first, without the frames of the exception machinery
// and cut after the producer or worker thread's entry function.
std::list<std::string> getStackTrace();
std::list<std::string> trimStackTrace(std::list<std::string> frames);
