#pragma once
// The "zadozirad" personality: a process that copies a tree, a set of listed files
// or a block device into staging storage and ends with an exit code that tells the
// agent how the run went.

#include <memory>

class SC_ZadozIrad {
public:
    SC_ZadozIrad();
    ~SC_ZadozIrad();
    SC_ZadozIrad(const SC_ZadozIrad&) = delete;
    SC_ZadozIrad& operator=(const SC_ZadozIrad&) = delete;

    // 0: go on with execute(); anything else is the exit code.
    int parseOptions(int argc, char** argv);
    // Runs the copy; returns the exit code.
    int execute();

    class impl;

private:
    std::unique_ptr<impl> impl_;
};
