#pragma once
// The control-file creation script of an application-aware mount, made from the trace
// ("backup controlfile to trace") saved with the image in /kdr/touch/<configloc>: the
// first CREATE CONTROLFILE statement only, the database renamed to the new SID and the
// disk groups pointed at the restored ones.

#include <string>

#include "providers/oracle/restore/OracleRestoredMounts.h"

namespace oracle_restore {

// The script text for trace. The statement's first line is rewritten when olddbname and
// newsid differ (in upper case): the quoted old name (oldpsid when set, else olddbname)
// becomes the quoted new SID, REUSE becomes SET and NORESETLOGS RESETLOGS. datadg gets
// the first data file's disk group (backup-time name, with its "+"), or stays as passed.
std::string controlFileScript(const std::string& trace, const MountMap& mountmaps, const std::string& oldpsid,
                              const std::string& olddbname, const std::string& newsid, std::string& datadg);

// The statement's first line for a new name: outside quotes the words REUSE and
// NORESETLOGS become SET and RESETLOGS; a quoted name equal to oldName (upper case)
// becomes the quoted newName. A quoted name is never searched for keywords, so a new
// SID such as REUSEDB stays whole.
std::string renameCreateLine(const std::string& line, const std::string& oldName, const std::string& newName);

// Reads "<oldsid>_controlfile.trace", else "controlfile.trace", of the configuration
// folder and writes the script beside it as the trace's name + ".sql", mode 0755, never
// through a link or onto anything but a regular file. newcontrolfilepath is the
// script's path (empty when configloc or oldsid is not a plain Oracle name: then nothing
// is read or written). Always 0.
int createControlFileTrace(const MountMap& mountmaps, const std::string& configloc, const std::string& oldpsid,
                           const std::string& oldsid, const std::string& olddbname, const std::string& newsid,
                           std::string& newcontrolfilepath, std::string& datadg);

}  // namespace oracle_restore
