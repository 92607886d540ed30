// What a real 19c does that callers easily forget, each on unless a test asks for the
// easier answer by name ("ctl easy", Easy.cpp): glogin.sql and login.sql at every
// connect, bare numbers in NUMWIDTH, rows wrapped at LINESIZE, a mounted standby refusing
// dictionary views, and a forced dismount aborting the instances on the group.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

// What one profile script prints: its PROMPT lines and its selects of a quoted literal.
std::string profileOutput(const std::string& path)
{
    bool ok = false;
    const std::string text = readFile(path, &ok);
    if (!ok)
        return std::string();
    static const std::regex literal("select\\s+'([^']*)'\\s+from\\s+dual\\s*;?", std::regex::icase);
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        const std::string t = trimmed(line);
        const std::string low = lower(t);
        std::smatch m;
        if (low == "prompt" || low.compare(0, 7, "prompt ") == 0)
            out += (t.size() > 7 ? t.substr(7) : std::string()) + "\n";
        else if (std::regex_match(t, m, literal))
            out += m[1].str() + "\n";
    }
    return out;
}

// The disk groups a database's model keeps files in.
bool usesDiskgroup(const Json& db, const std::string& dg)
{
    const Json& set = db.get("set");
    for (const std::string& name : words(set.get("diskgroupNames.sql").str()))
        if (lower(name) == lower(dg))
            return true;
    for (const char* key : {"spFileDetail.sql", "datafileDeviceASM.sql"}) {
        const std::string text = lower(set.get(key).str());
        if (text.find("+" + lower(dg) + "/") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

std::string siteProfileOutput(const Json& state)
{
    if (easy(state, "no-site-profile"))
        return std::string();
    const char* home = std::getenv("ORACLE_HOME");
    std::string out;
    if (home && *home)
        out += profileOutput(std::string(home) + "/sqlplus/admin/glogin.sql");
    std::string login = profileOutput("login.sql");
    if (login.empty() && std::getenv("SQLPATH")) {
        std::istringstream dirs(std::getenv("SQLPATH"));
        for (std::string dir; login.empty() && std::getline(dirs, dir, ':');)
            if (!dir.empty())
                login = profileOutput(dir + "/login.sql");
    }
    return out + login;
}

bool dictionaryRefused(const Json& state, const Json& db, const std::string& sql)
{
    if (easy(state, "standby-dictionary"))
        return false;
    const std::string mode = db.has("openMode") ? db.get("openMode").str() : db.get("set").get("checkOpenMode.sql").str();
    if (lower(trimmed(mode)) != "mounted")
        return false;
    static const std::regex view("\\b(dba|cdb|all|user)_[a-z_$#]+", std::regex::icase);
    std::string statements;
    std::istringstream lines(sql);
    for (std::string line; std::getline(lines, line);)
        if (trimmed(line).compare(0, 2, "--") != 0)
            statements += line + "\n";
    return std::regex_search(statements, view);
}

const char* const kNotOpen =
    "ORA-01219: database or pluggable database not open: queries allowed on fixed tables or views only";

std::string numwidthShown(const Json& state, const std::string& sql, const std::string& answer)
{
    if (easy(state, "wide-numbers"))
        return answer;
    const std::string low = lower(sql);
    // A column made text is printed as it is.
    if (low.find("to_char(") != std::string::npos || low.find("trim(") != std::string::npos ||
        low.find("||") != std::string::npos)
        return answer;
    std::istringstream lines(answer);
    std::string out;
    bool first = true;
    for (std::string line; std::getline(lines, line); first = false) {
        const std::string t = trimmed(line);
        if (t.size() > 10 && t.find_first_not_of("0123456789") == std::string::npos) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.4E", std::strtod(t.c_str(), nullptr));
            line = buf;
        }
        out += (first ? "" : "\n") + line;
    }
    if (!answer.empty() && answer.back() == '\n')
        out += "\n";
    return out;
}

Layout layoutAfter(const std::string& text, Layout layout)
{
    // "set lin[esize] n" and "set wra[p] on|off", abbreviated as SQL*Plus allows, alone or
    // among other options of one SET.
    auto is = [](const std::string& w, const std::string& full, size_t shortest) {
        return w.size() >= shortest && w.size() <= full.size() && full.compare(0, w.size(), w) == 0;
    };
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> w = words(lower(line));
        if (w.empty() || w[0] != "set")
            continue;
        for (size_t i = 1; i + 1 < w.size(); ++i) {
            std::string value = w[i + 1];
            while (!value.empty() && value.back() == ';')
                value.pop_back();
            if (is(w[i], "linesize", 3) && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
                const unsigned long n = std::strtoul(value.c_str(), nullptr, 10);
                if (n >= 1 && n <= 32767)
                    layout.linesize = n;
            } else if (is(w[i], "wrap", 3) && (value == "on" || value == "off")) {
                layout.wrap = value == "on";
            }
        }
    }
    return layout;
}

std::string linesizeShown(const Json& state, const Layout& layout, const std::string& answer)
{
    if (easy(state, "wide-lines"))
        return answer;
    std::istringstream lines(answer);
    std::string out;
    bool truncated = false;
    for (std::string line; std::getline(lines, line);) {
        const bool error = line.compare(0, 4, "ORA-") == 0 || line.compare(0, 4, "SP2-") == 0 ||
                           line.compare(0, 4, "RMAN") == 0 || line == "ERROR:";
        if (error || line.size() <= layout.linesize) {
            out += line + "\n";
        } else if (!layout.wrap) {
            out += line.substr(0, layout.linesize) + "\n";
            truncated = true;
        } else {
            for (size_t at = 0; at < line.size(); at += layout.linesize)
                out += line.substr(at, layout.linesize) + "\n";
        }
    }
    if (!answer.empty() && answer.back() != '\n' && !out.empty())
        out.pop_back();
    return truncated ? "rows will be truncated\n\n" + out : out;
}

namespace {

// LANGUAGE_TERRITORY.CHARSET; the parts empty when NLS_LANG is unset (AMERICAN_AMERICA).
void nlsParts(std::string& language, std::string& territory, std::string& charset)
{
    const char* value = std::getenv("NLS_LANG");
    std::string v = value ? value : "";
    for (char& c : v)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const size_t dot = v.find('.');
    const std::string lt = v.substr(0, dot);
    charset = dot == std::string::npos ? std::string() : v.substr(dot + 1);
    const size_t bar = lt.find('_');
    language = lt.substr(0, bar);
    territory = bar == std::string::npos ? std::string() : lt.substr(bar + 1);
}

// The German of SQL*Plus's and the server's messages that the stand-in prints (UTF-8).
const char* const kGerman[][2] = {
    {"ORACLE instance started.", "ORACLE-Instanz hochgefahren."},
    {"ORACLE instance shut down.", "ORACLE-Instanz heruntergefahren."},
    {"Database mounted.", "Datenbank mit MOUNT angeschlossen."},
    {"Database opened.", "Datenbank ge\xc3\xb6" "ffnet."},
    {"Database closed.", "Datenbank geschlossen."},
    {"Database dismounted.", "Datenbank abgeh\xc3\xa4ngt."},
    {"Database altered.", "Datenbank wurde ge\xc3\xa4ndert."},
    {"System altered.", "System wurde ge\xc3\xa4ndert."},
    {"File created.", "Datei erstellt."},
    {"no rows selected", "Es wurden keine Zeilen ausgew\xc3\xa4hlt"},
    {"ORA-01034: ORACLE not available", "ORA-01034: ORACLE nicht verf\xc3\xbc" "gbar"},
    {"ORA-01017: invalid username/password; logon denied",
     "ORA-01017: Benutzername/Kennwort ung\xc3\xbcltig; Anmeldung abgelehnt"},
    {"SP2-0640: Not connected", "SP2-0640: Nicht verbunden"},
};

// UTF-8 text in a single-byte Western character set: each two-byte letter as its one
// byte.
std::string singleByte(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c == 0xc2 || c == 0xc3) && i + 1 < text.size()) {
            const unsigned char next = static_cast<unsigned char>(text[++i]);
            out += static_cast<char>(c == 0xc3 ? next + 0x40 : next);
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string nlsShown(const Json& state, const std::string& out)
{
    if (easy(state, "american-nls"))
        return out;
    std::string language, territory, charset;
    nlsParts(language, territory, charset);
    if (language != "GERMAN")
        return out;
    std::istringstream lines(out);
    std::string text;
    for (std::string line; std::getline(lines, line);) {
        for (const auto& pair : kGerman) {
            const std::string english = pair[0];
            if (line.compare(0, english.size(), english) == 0) {
                line = pair[1] + line.substr(english.size());
                break;
            }
        }
        text += line + "\n";
    }
    if (!out.empty() && out.back() != '\n' && !text.empty())
        text.pop_back();
    const bool unicode = charset.find("UTF8") != std::string::npos || charset.find("UTF-8") != std::string::npos;
    return unicode ? text : singleByte(text);
}

std::string nlsNumbers(const Json& state, const std::string& sql, const std::string& answer)
{
    if (easy(state, "american-nls"))
        return answer;
    std::string language, territory, charset;
    nlsParts(language, territory, charset);
    if (territory != "GERMANY")
        return answer;
    const std::string low = lower(sql);
    if (low.find("to_char(") != std::string::npos || low.find("||") != std::string::npos)
        return answer;
    static const std::regex number("(\\s*-?[0-9]*)\\.([0-9]+(E[-+][0-9]+)?\\s*)");
    std::istringstream lines(answer);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, number))
            line = m[1].str() + "," + m[2].str();
        out += line + "\n";
    }
    if (!answer.empty() && answer.back() != '\n' && !out.empty())
        out.pop_back();
    return out;
}

int forcedDismount(const std::string& dg)
{
    const Json state = readState();
    if (easy(state, "dismount-spares"))
        return 0;
    int down = 0;
    for (const std::string& name : state.get("dbs").keys()) {
        const Json& db = state.get("dbs").get(name);
        if (!db.get("running").boolean() || !usesDiskgroup(db, dg))
            continue;
        std::string why;
        setDbRunning(name, false, why);
        withState([&](Json& s) {
            s["dbs"][name]["aborted"] = "disk group " + dg + " force-dismounted";
            return true;
        });
        ++down;
    }
    return down;
}

}  // namespace oraclesim
