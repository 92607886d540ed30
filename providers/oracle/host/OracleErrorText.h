// What the Oracle tools' output says about a failure, as it may reach a reply or the log.

#pragma once

#include <string>

namespace oracle_errors {

// The message lines of a tool's output (ORA-01194: ..., SP2-0734: ..., LRM-00109: ...,
// RMAN-03002: ...), "; "-joined in their order, without RMAN's frame lines around its
// error stack; secrets masked; at most about 2 KiB. Empty when the output holds none.
std::string reasonOf(const std::string& output);

// A tool's output as the log may show it: secrets masked, only its last 16 KiB.
std::string shownOutput(const std::string& output);

// The text of a log file after the last line that is banner (the whole file when no line
// is), at most its last 64 KiB.
std::string logTextAfter(const std::string& path, const std::string& banner);

}  // namespace oracle_errors
