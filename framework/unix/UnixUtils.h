#pragma once
// The agent's one runner of host commands through the system shell, with the small
// file and path helpers around it. Values that go into a command line are quoted with
// EscapeHelper::shellQuote (and literal text in grep, awk or sed patterns with
// EscapeHelper::regexLiteral) by the caller.
//
// Runners return 0 when the command ran (its exit code is in `exitcode`: the shell's
// exit status, 128 + signal when the shell itself was killed) and 5421 when it could not
// be started. A running command stands in the set of children that the agent's stop
// kills (with the commands it started); its input is empty, its standard error the
// agent's own. Output lines are read in pieces of at most 1,023 bytes, each
// trimmed of surrounding white space and followed by a newline.
//
// Per-job command log: when the GENERIC category logs TRACE and the calling thread has
// a job name, every command is appended to "<job folder>/<job>.log" with a time stamp,
// and the runners append the output lines they read.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class UnixUtils {
public:
    static constexpr int POPEN_FAILED = 5421;
    static constexpr int STAT_FAILED = 5422;
    static constexpr int REALPATH_FAILED = 5423;
    static constexpr int SPAWN_FAILED = 5424;
    static constexpr int RENAME_FAILED = 5425;
    static constexpr int MKDIR_FAILED = 5427;
    static constexpr int OPEN_CONFIG_FAILED = 5313;
    static constexpr int WRITE_CONFIG_FAILED = 5192;
    static constexpr int READ_FILE_FAILED = 5582;

    // The process-wide runner (or the one installed with install()).
    static UnixUtils& instance();
    // Puts `utils` in place of the process-wide runner (null: the built-in one again);
    // the caller keeps it alive while installed.
    static void install(UnixUtils* utils);

    UnixUtils() = default;
    virtual ~UnixUtils() = default;
    UnixUtils(const UnixUtils&) = delete;
    UnixUtils& operator=(const UnixUtils&) = delete;

    // Records the command in the per-job command log when that applies; the command
    // itself is never changed. Code that runs a command by other means calls it first.
    virtual void changeCmd(std::string& cmd);

    virtual int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines,
                            std::string& Output, bool logCmd);
    virtual int runPopenCmd(const std::string& cmd, int& exitcode);
    virtual int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure);
    virtual int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, std::string& Output);
    virtual int runPopenCmd(const std::string& cmd, int& exitcode, std::string& Output);
    // Logs the first lines - 1 output lines.
    virtual int runPopenCmdLogAll(const std::string& cmd, int& exitcode, std::string& Output, uint64_t lines);
    virtual int runPopenCmdLogAll(const std::string& cmd, int& exitcode, uint64_t lines);
    virtual int runPopenCmdLogAllExceptCmd(const std::string& cmd, int& exitcode, uint64_t lines);
    // Logs up to `lines` output lines, none when a line holds one of ignore_strings
    // (output_ignored then true).
    virtual int runPopenCmdCondLogOutput(const std::string& cmd, const std::vector<std::string>& ignore_strings,
                                         bool& output_ignored, int& exitcode, bool logfailure, uint64_t lines,
                                         std::string& Output, bool logCmd);
    virtual int runPopenCmdCondLogOutput(const std::string& cmd, const std::vector<std::string>& ignore_strings,
                                         bool& output_ignored, int& exitcode, uint64_t lines);

    // The output as the command printed it, for readers that go by indentation: pieces
    // of at most pieceSize - 1 bytes, untrimmed, line ends kept. Logs "Spawning cmd: %s".
    // 0 (exit code as above) or 5421.
    virtual int runPopenRaw(const std::string& cmd, int& exitcode, std::vector<std::string>& pieces,
                            size_t pieceSize);

    // Absolute paths only; symbolic links followed. 0 or 5422.
    virtual int statPath(const std::string& filePath, struct stat& statbuf);
    // 0 or 5423; realPath written only on success.
    virtual int realPath(const std::string& filePath, std::string& realPath);
    // Device mounted exactly on mntpnt, or "".
    virtual std::string getMountpointDev(std::string mntpnt);
    // Mount point of dev (a block device under any of its paths), or "".
    virtual std::string getDevMountpoint(std::string dev);
    // No shell: the text is split into arguments; all standard streams on /dev/null.
    // exitcode gets the wait status. 0 or 5424.
    virtual int runACECmd(const std::string& cmd, int& exitcode);
    // Copies srcFile to tmpFile without the blocks from a line equal to `start` up to
    // the next line beginning with `end` (kept); renames tmpFile onto srcFile when a
    // block was found. 0 or 5425.
    virtual int removeBlock(std::string start, std::string end, std::string srcFile, std::string tmpFile);
    // Appends to an existing file. 0, 5313 (open) or 5192 (write).
    virtual int appendFile(const std::string& buf, std::string srcFile);
    virtual int renameFile(std::string srcFile, std::string dstFile);  // 0 or 5425
    // Only ASCII letters, digits, '-' and '_' kept.
    virtual std::string sanitizeVgName(std::string vgName);
    // Milliseconds since the epoch, never the same twice in the process (each call
    // holds the lock 10 ms after reading the clock).
    virtual std::string getUniqStr();
    virtual int readFromFile(const std::string& file, std::string& str);  // 0 or 5582
    // Counts (and logs) the processes using a device or, for any other path, the file
    // system mounted there. 0 or the error of the child-process runner.
    virtual int checkFSProcs(const std::string& dev, uint32_t& numprocs);
    // /bin/bash -c under the LVMCommandTimeout time-out; the child-process runner's result.
    virtual int runLongRunningCommand(const std::string& cmd, int& exitcode, std::string& output);
    virtual int createRestoreTargetpath(const std::string& targetpath);  // 0 or 5427

private:
    // changeCmd's work; the per-job command log written to, or "" when none applies.
    std::string recordCommand(const std::string& cmd);
    // The runners' common part: each output line goes to onLine, atEnd runs once the
    // output has ended.
    int runLines(const std::string& cmd, int& exitcode, bool logfailure, std::string& Output, bool logCmd,
                 const std::function<void(const std::string&)>& onLine, const std::function<void()>& atEnd);

    std::mutex uniqueMsecMutex;
};
