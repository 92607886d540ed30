// What the restore runs leave besides their output: rman's "log=FILE" gets the session's
// text (appended with "append", else replacing the file), as the caller, and only a
// regular file is written; a log the caller may not write is left as it is. A sysdba
// session reaches an idle instance also through a .sql file that starts it first (the
// mount and end of backup mode of an in-band restore).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

void writeRmanLog(int argc, char** argv, const std::string& text)
{
    std::string path;
    bool append = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.compare(0, 4, "log=") == 0)
            path = a.substr(4);
        else if (lower(a) == "append")
            append = true;
    }
    if (path.empty())
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                          0644);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
}

}  // namespace oraclesim

namespace oraclesim {

bool nextScriptStartsInstance(std::istringstream& lines)
{
    const std::streampos at = lines.tellg();
    std::string line;
    std::string file;
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        // PROMPT prints and runs nothing.
        if (text.empty() || lower(text).compare(0, 4, "set ") == 0 || lower(text).compare(0, 7, "prompt ") == 0)
            continue;
        if (text[0] == '@')
            file = words(text.substr(1)).empty() ? std::string() : words(text.substr(1)).front();
        break;
    }
    lines.clear();
    lines.seekg(at);
    if (file.empty())
        return false;
    std::istringstream script(readFile(file));
    while (std::getline(script, line)) {
        const std::string low = lower(trimmed(line));
        if (low.empty() || low.compare(0, 2, "--") == 0 || low.compare(0, 4, "set ") == 0)
            continue;
        return low.compare(0, 7, "startup") == 0;
    }
    return false;
}

}  // namespace oraclesim
