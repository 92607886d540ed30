#pragma once

struct QrnErrorEntry {
    int code;
    const char* message;
};

// The message of an error code. An unlisted code gives "No descriptive error
// message found for errorcode = <code>", held in a buffer of the calling thread
// until that thread asks for its next unlisted code. Never null.
const char* getQRNErrorMsg(int errorcode);

// The catalogue code for an exit code of the file-copy engine (0 stays 0).
int convertZadozIradCode(int errorcode);
