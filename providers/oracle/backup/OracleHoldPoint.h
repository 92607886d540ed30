#pragma once
// Named places where an Oracle backup job waits as long as a file of that name exists in
// the temporary-data folder; an operator plants the file to hold a job at that point.

#include <string>

class JobSession;

namespace OracleHoldPoint {

// tmpdata/<app string>_<type>_<app id>.<marker>; empty when the name would not be one
// path component (such a hold point is never waited for).
std::string spinFileName(const JobSession& session, const std::string& marker, const std::string& middle = "");

// Waits in 3-second polls while the marker's file exists. 0 when passed, 5140 when the
// job was cancelled meanwhile.
int wait(JobSession* session, const std::string& marker, const std::string& operation);

}  // namespace OracleHoldPoint
