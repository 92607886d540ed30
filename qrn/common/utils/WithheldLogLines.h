#pragma once
// While withheld, the calling thread's log lines wait (the first few; later ones are
// dropped) until released, when they are written, or dropped: a connection that has not
// shown who it is must not push the appliance's lines out of the log.

void withholdThreadLogLines();
void releaseThreadLogLines();
void dropThreadLogLines();
bool threadLogLinesWithheld();

// The agent's own lines, written at once whatever the calling thread withholds: a bad
// setting first read in a stranger's session is still the agent's to report.
class AgentsOwnLogLines {
public:
    AgentsOwnLogLines();
    ~AgentsOwnLogLines();
    AgentsOwnLogLines(const AgentsOwnLogLines&) = delete;
    AgentsOwnLogLines& operator=(const AgentsOwnLogLines&) = delete;

private:
    bool withheld_;
};
