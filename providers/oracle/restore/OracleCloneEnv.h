#pragma once
// The environment the clone scripts of an application-aware mount start from: shell
// text placed before the script's command (C-shell or Bourne form), the secrets that go
// into the script's process environment only, and the inputs it is made of.

#include <cstdint>
#include <map>
#include <string>

namespace appmount {

// value as one single-quoted shell word, for the C shell (csh) or the Bourne shell.
std::string shellWord(const std::string& value, bool csh);

// One entry: "setenv N V;" or "N=V;export N;". V is written as one shell word the
// receiving shell reads back unchanged; false (nothing written) for a name that is no
// shell variable name, or a value the C shell cannot take in one word (a line break).
bool appendEntry(std::string& text, const std::string& name, const std::string& value, bool csh);

// Pass-through names that never enter the text: the interpreter and loader variables a
// user script may not set, and the login's own HOME, SHELL, USER and LOGNAME.
bool droppedName(const std::string& name);
// Names whose values travel like the database password: in the environment, never text.
bool secretName(const std::string& name);

struct CloneEnvInputs {
    std::map<std::string, std::string> provisionmap;
    bool isrestore = false;
    bool grandchild = false;
    bool remount = false;
    std::string datamvMode;
    std::string psid;
    std::string hostIp;
    std::string imageBeginTime;
    int imageOffset = 0;
    std::string ou, op;
    bool ischild = false;
    std::string opname;
    std::string dbTimeZone;
    bool useexistingorapw = false;
    // The job's name: the clone leaves the files for the reply in its touch folder.
    std::string jobname;
    // The database owner's login shell is a C shell and the mount does not use ASM.
    bool csh = false;
};

struct CloneEnv {
    std::string cmd;        // before the clone script
    std::string exportCmd;  // before the TNS script, which root runs: always the Bourne form
    std::map<std::string, std::string> secrets;  // opass and the secret pass-through options
    bool csh = false;
};

CloneEnv buildCloneEnv(const CloneEnvInputs& in);

// The ASM entries (ASM_BASE, ASM_HOME when known, useasm); Bourne form.
void appendAsmEntries(CloneEnv& env, const std::string& asmBase, const std::string& asmHome,
                      const std::string& gridUser);
// osuser, nasracnodelist and rachostnames of a NAS mount on a node list.
void appendNasEntries(CloneEnv& env, const std::string& username, const std::string& nodeList,
                      const std::string& rachostnames);
// The entries of the TNS step after a successful clone.
struct TnsFlags {
    bool israc = false;
    std::string standalone;  // the option's own text when it is "true"
    bool notnsupdate = false;
    bool addlistenerentry = false;
    bool nooratabupdate = false;
};
void appendTnsEntries(CloneEnv& env, const TnsFlags& flags);

// The recovery time stamp of a roll-forward: 14 digits, in UTC with a database time
// zone, else moved by the source's "GMT+hhmm" offset (and one hour with DST).
std::string recoveryTimestamp(const std::string& recovertime, const std::string& stz, const std::string& dbTimeZone,
                              bool useDST);

// "OUTOFBAND" or "INBAND" (also for an unknown mode); "" for a log mount.
std::string dataMovementText(const std::string& mountType, int dataMovementMode);

// Copies every regular file of srcDir whose path holds "_datafiles_readonly_catalog.conf_L"
// into destDir under its name less the last two characters, replacing what is there;
// a file that cannot be copied is logged and the next one tried. logFormat takes the
// source and target paths.
void copyReadonlyCatalogs(const std::string& srcDir, const std::string& destDir, const char* logFormat);

}  // namespace appmount
