#pragma once
// While withheld, the calling thread's log lines wait (the first few; later ones are
// dropped) until released, when they are written, or dropped: a connection that has not
// shown who it is must not push the appliance's lines out of the log.

void withholdThreadLogLines();
void releaseThreadLogLines();
void dropThreadLogLines();
bool threadLogLinesWithheld();
