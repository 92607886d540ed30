#pragma once
// Runner of every child command of the Oracle layer: system tools through the shell,
// commands as the database owner through su, and the helper scripts with their login
// record on standard input. 0 when the child exited with status 0, else -1.

#include <map>
#include <string>
#include <vector>

class ShellUtil {
public:
    // cmd through /bin/sh; its standard output is appended to result, which is then
    // trimmed. Every runner keeps standard error out of result and logs it at debug. The time-out is not used: a command runs to its end.
    static int execute(const std::string& cmd, std::string& result, long timeout, bool mask);
    static int executeShell(const std::string& cmd, std::string& result, long timeout, bool mask);
    // The pairs are only logged; they do not reach the child.
    static int executeShell(const std::string& cmd, const std::map<std::string, std::string>& env,
                            std::string& result, long timeout, bool mask);
    // cmd in the login shell of username (echo Y | su - 'U' -c '...'); -1 without a run
    // for a user that is not a plain account name, does not exist or is root.
    static int executeShellSu(const std::string& cmd, const std::string& username, std::string& result,
                              long timeout, bool mask);
    // The program cmd (run without a shell) reads the record, one double-quoted shell
    // word, as the line the shell would echo, and a newline. The instance time zone of
    // sid (run from home, when known) goes into its environment.
    // The running executable, read from the first of links that resolves: Linux names it
    // /proc/self/exe, Solaris /proc/self/path/a.out. "" when none does.
    static std::string ownExecutable(const std::vector<std::string>& links = {"/proc/self/exe",
                                                                              "/proc/self/path/a.out"});
    static int executeShellHideInput(const std::string& cmd, const std::string& params, std::string& result,
                                     const std::string& sid, long timeout, bool mask,
                                     const std::string& home = std::string());
    // The same line fed to cmd run by su as username.
    static int executeShellHideInputSu(const std::string& cmd, const std::string& params,
                                       const std::string& username, std::string& result, long timeout,
                                       bool mask);

    // cmd through /bin/sh as the agent's user with the pairs added to its environment;
    // the pairs (secrets) reach no command text, argv or log line.
    static int executeShellWithSecrets(const std::string& cmd, const std::map<std::string, std::string>& secrets,
                                       std::string& result, bool mask);
    // cmd in username's login shell, started as a login shell ("-c" cmd) with the user's
    // groups and ids and an environment of HOME, USER, LOGNAME, SHELL, PATH and the
    // pairs only; the line "Y" on its input. -1 without a run for an account that
    // executeShellSu refuses.
    static int executeLoginShell(const std::string& cmd, const std::string& username,
                                 const std::map<std::string, std::string>& secrets, std::string& result, bool mask);

    // While one lives, the children that the calling thread's runners start are recorded
    // as runs of `kind` (see copy_engine_runs), so that an agent started after a crash
    // stops those that outlived it.
    class RecordRuns {
    public:
        explicit RecordRuns(const char* kind);
        ~RecordRuns();
        RecordRuns(const RecordRuns&) = delete;
        RecordRuns& operator=(const RecordRuns&) = delete;

    private:
        const char* previous_;
    };

    // While one lives, a cancel of the job does not end the children that the calling
    // thread's runners start: the clean-up after a cancelled or failed step (a database
    // stopped, a staging disk group dropped) has to run to its end.
    class CancelShield {
    public:
        CancelShield();
        ~CancelShield();
        CancelShield(const CancelShield&) = delete;
        CancelShield& operator=(const CancelShield&) = delete;
    };

    // Leading and trailing blanks, carriage returns and line feeds; always 0.
    static int trim(std::string& text);

    // The text of a command line as it may be logged.
    static std::string maskCommand(const std::string& cmd, bool mask);
    // The line a shell echoes for a double-quoted word: the enclosing quotes dropped and a
    // backslash before "\", "$", "`" or a double quote removed.
    static std::string resolveQuotedWord(const std::string& word);
    // One literal shell word in single quotes.
    static std::string quote(const std::string& word);
    // The same for text a C shell reads when csh: "!" is history there even in quotes.
    static std::string quote(const std::string& word, bool csh);

private:
    static int run(const std::string& shown, const char* const argv[], const std::string* input,
                   const std::string& user, const std::map<std::string, std::string>& env, bool dropTZ,
                   std::string& result, const std::string& program = std::string(), bool inheritEnv = true);
};
