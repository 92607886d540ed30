// What the restore runs leave besides their output: rman's "log=FILE" gets the session's
// text (appended with "append", else replacing the file), as the caller, and only a
// regular file is written; a log the caller may not write is left as it is.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
