#pragma once
// What the package and the agent upload share: a file that follows its request on the
// connection, stored only when its length and its HMAC-SHA-1 (the agent key) match.

#include <cstdint>
#include <string>

class Messenger;
class XmlCommand;

namespace binary_upload {

typedef unsigned char Digest[20];

// The request's "hmac": at most 40 hexadecimal digits, optional "0x", blanks around;
// fills the leading bytes of `out`. False for any other text.
bool decodeHmac(const std::string& text, Digest& out);
// 40 lower-case hexadecimal digits.
std::string toHex(const Digest& d);

// HMAC-SHA-1 of the file against `expected`, compared in constant time: 0, 5125 when it
// cannot be computed (the result of the computation in `calcError`), 5126 when it differs.
int checkHmac(const std::string& path, const Digest& expected, Digest& calculated, int& calcError);

// Receives the connection's next message into a new file beside `path` and checks it
// against `size` and `expected`: 0 once it has been renamed over `path`, or 5127 (not
// opened or not renamed), 5130 (not received), 5001 (a body of another length than
// announced: a bad request), 5128 (not all of it written: a full disk), 5125, 5126. On
// failure the new file is removed and `path` is untouched. `what` names the file in the
// HMAC log lines ("uploaded binary", "application package").
int receiveChecked(Messenger& messenger, const std::string& path, uint64_t size, const Digest& expected,
                   const char* what);

// True for a name of the files that receptions are made in (the start-up clean-up below
// removes them): no stored file may be given one.
bool isReceptionName(const std::string& name);

// At start: removes the files that receptions cut short by the agent's end left in
// `folder` and its sub-folders down to `depth` levels (symbolic links are not followed).
// The number removed.
int removeLeftovers(const std::string& folder, int depth);

// "value" "OK", or "failed" with "errorcode" and the catalogue's "message".
void setResult(XmlCommand& reply, int code);

}  // namespace binary_upload
