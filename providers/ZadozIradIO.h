#pragma once
// What a copy run hands the copy-engine child and what it reads back: the option lists
// written to the child's standard input, and the output receiver that relays every line
// to the log and turns sizes, progress, errors and skipped files into the syncer's figures.

#include <map>
#include <string>
#include <vector>

#include "qrn/common/framework/ChildProcessLauncher.h"

class ExecutionResult;
class SmartVolumeSyncer;

// Key and value lines in key byte order, ended by an empty line.
class ZadozIradStdIn : public ChildProcessIOReceiver {
public:
    ZadozIradStdIn& add(const std::string& key, const std::string& value);
    // An empty list changes nothing, else the key's list is replaced. Values the engine
    // could not read back as one line (empty, or holding a line feed) are left out.
    ZadozIradStdIn& add(const std::string& key, const std::vector<std::string>& values);
    bool hasData() const { return !inputs_.empty(); }

    void processStarted(ChildProcess*, ChildProcessLauncher*) override {}
    void write(const std::string&) override {}
    std::string read() override;

private:
    std::map<std::string, std::vector<std::string>> inputs_;
};

class ZadozIradStdOut : public ChildProcessIOReceiver {
public:
    ZadozIradStdOut(SmartVolumeSyncer& syncer, ExecutionResult& result,
                    std::map<std::string, std::vector<std::string>>& skippedFiles);

    void processStarted(ChildProcess*, ChildProcessLauncher* launcher) override { launcher_ = launcher; }
    void write(const std::string& line) override;
    std::string read() override { return std::string(); }

    // Where the message of a line starts: after the engine's own log header, if any.
    static std::string::size_type findStartOfMessage(const std::string& line);
    static bool isProgressMessage(const std::string& message);

private:
    void parse(const std::string& message);

    const std::string STATS = "stats: ";
    const std::string DURATION = "duration: ";
    const std::string APPLICATION_SIZE = "Application-size: ";
    const std::string APPLICATION_RESERVED_SIZE = "Application-Reserved-size: ";
    const std::string BYTES_COPIED = "Bytes Copied: ";
    SmartVolumeSyncer& syncer_;
    ExecutionResult& result_;
    ChildProcessLauncher* launcher_ = nullptr;
    std::map<std::string, std::vector<std::string>>& skippedFiles_;
};
