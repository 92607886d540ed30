// Multi-call entry point: the personality comes from the program name or the first
// argument.

#include <strings.h>

#include <cstdio>
#include <string>

#include "zadozirad/src/SC_ZadozIrad.h"

namespace {

std::string stemOf(const char* programName) {
    std::string name(programName ? programName : "");
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.erase(dot);
    return name;
}

bool beginsWithIgnoreCase(const std::string& text, const char* word) {
    size_t n = std::char_traits<char>::length(word);
    return text.size() >= n && ::strncasecmp(text.c_str(), word, n) == 0;
}

bool equalsIgnoreCase(const char* text, const char* word) {
    return ::strcasecmp(text, word) == 0;
}

int runCopyEngine(int argc, char** argv) {
    SC_ZadozIrad engine;
    int rc = engine.parseOptions(argc, argv);
    if (rc != 0) return rc;
    return engine.execute();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string stem = stemOf(argv[0]);
        if (beginsWithIgnoreCase(stem, "zadozirad")) return runCopyEngine(argc, argv);
        if (equalsIgnoreCase(argv[1], "zadozirad")) return runCopyEngine(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "This personality is not built yet\n");
    return 1;
}
