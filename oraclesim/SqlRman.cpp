// sqlplus's answers for the .sql files of the RMAN driver, read from the database's RMAN
// model (what the stand-in rman did). A "--set <file>=<text>" of the database answers
// before these.

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

std::string dbTime(const Json& db) { return dbClock(db, "%Y%m%d%H%M%S"); }

std::string arg(const std::vector<std::string>& args, size_t i) { return i < args.size() ? args[i] : std::string(); }

std::string sequenceLine(const Json& rman) { return "1 " + std::to_string(rman.get("sequence").num(100)); }

}  // namespace

bool rmanSqlAnswer(const Json& state, const std::string& name, const std::string& base,
                   const std::vector<std::string>& args, std::string& out, const std::string& sql)
{
    const Json& db = state.get("dbs").get(name);
    const Json& rman = db.get("rman");
    const std::vector<Json>& copies = rman.get("copies").items();
    auto ofTag = [&](const Json& c) { return lower(c.get("tag").str()) == lower(arg(args, 1)); };
    out.clear();
    // The newest session, as v$rman_status keeps them: of the command id the query names
    // (its &1) when it picks by command_id, else of any; null when there is none.
    const bool byCommandId = lower(sql).find("command_id") != std::string::npos;
    const Json* session = nullptr;
    for (const Json& one : rman.get("sessions").items())
        if (!byCommandId || one.get("command_id").str() == arg(args, 0))
            session = &one;
    auto outputLines = [&session](const std::regex& wanted, const std::regex* unwanted) {
        int64_t n = 0;
        if (session != nullptr)
            for (const Json& line : session->get("output").items())
                if (std::regex_search(line.str(), wanted) && (unwanted == nullptr || !std::regex_search(line.str(), *unwanted)))
                    ++n;
        return n;
    };
    if (base == "detectRunningRmanJob.sql" || base == "monitingRmanJob.sql") {
        out = "0";
    } else if (base == "rmanErrorWarningOutput.sql") {
        static const std::regex critical("^(ORA-(00204|00205|00206|00210|00245|01110|19502|19504|27072)|RMAN-03009)");
        out = std::to_string(outputLines(critical, nullptr));
    } else if (base == "rmanRetriableError.sql") {
        static const std::regex retriable("^ORA-(19566|19583|19870|27037|27041|27072|00245)");
        out = std::to_string(outputLines(retriable, nullptr));
    } else if (base == "rmanStatus.sql") {
        // No session of that command id: no row.
        if (session != nullptr)
            out = session->get("status").str();
    } else if (base == "rmanIgnorableError.sql") {
        static const std::regex error("^(ORA|RMAN)-[0-9]+");
        static const std::regex stack("^RMAN-0(0569|0571|3002|3009)");
        static const std::regex ignorable(
            "^(RMAN-0(6207|6208|6210|6211|6212|6213|6214|8120|8137|8138)|ORA-19625|ORA-19587)");
        const int64_t all = outputLines(error, &stack);
        int64_t light = 0;
        if (session != nullptr)
            for (const Json& line : session->get("output").items())
                if (std::regex_search(line.str(), error) && !std::regex_search(line.str(), stack) &&
                    std::regex_search(line.str(), ignorable))
                    ++light;
        out = std::to_string(light) + " " + std::to_string(all - light);
    } else if (base == "getDBSystemdate.sql") {
        out = dbTime(db);
    } else if (base == "rmanBackupOutputBytes.sql") {
        int64_t sum = 0;
        for (const Json& c : copies)
            sum += c.get("bytes").num(0);
        for (const Json& p : rman.get("logpieces").items())
            sum += p.get("bytes").num(0);
        out = std::to_string(sum);
    } else if (base == "backupDatafiles.sql" || base == "backupDatafiles_nonactivdg.sql") {
        for (const Json& c : copies) {
            if (ofTag(c))
                out += (out.empty() ? "" : "\n") + c.get("file").str();
        }
    } else if (base == "backupDatafileCount.sql" || base == "backupDatafileCount_nonactivdg.sql") {
        size_t n = 0;
        for (const Json& c : copies)
            n += lower(c.get("tag").str()) == lower(arg(args, 0)) ? 1 : 0;
        out = std::to_string(n);
    } else if (base == "backupDatafileNameMaxLength.sql" || base == "backupDatafileNameMaxLength_nonactivdg.sql") {
        size_t longest = 0;
        for (const Json& c : copies)
            longest = std::max(longest, c.get("file").str().size());
        if (longest)
            out = std::to_string(longest);
    } else if (base == "backupToDatafileMap.sql") {
        for (const Json& c : copies) {
            if (ofTag(c))
                out += (out.empty() ? "" : "\n") + c.get("file").str() + " " + c.get("datafile").str();
        }
    } else if (base == "getLogSequences.sql" && logBackupSqlAnswer(rman, db, base, args, out)) {
    } else if (base == "getLogSequences.sql" || base == "getDGLogApplied.sql" || base == "getDGLogReceived.sql" ||
               base == "getActiveDGBeginLogSeq.sql") {
        out = sequenceLine(rman);
    } else if (base == "getStagingBackupPieces.sql") {
        out = piecesLike(rman, arg(args, 0) + "%") + "END";
    } else if (base == "getStagingDatafileCopies.sql") {
        out = copiesLike(rman, arg(args, 0) + "%") + "END";
    } else if (base == "validateLogBackup.sql" && db.get("set").has("archivedlogs")) {
        // The sequences &3 to &4 of thread &2 that pieces the control file knows under &1 hold.
        const long first = std::strtol(arg(args, 2).c_str(), nullptr, 10);
        const long last = std::strtol(arg(args, 3).c_str(), nullptr, 10);
        std::set<long> held;
        for (const Json& p : rman.get("logpieces").items()) {
            const long seq = std::strtol(p.get("sequence").str().c_str(), nullptr, 10);
            if (p.get("file").str().compare(0, arg(args, 0).size() + 1, arg(args, 0) + "/") == 0 &&
                p.get("thread").str() == arg(args, 1) && seq >= first && seq <= last)
                held.insert(seq);
        }
        out = last >= first && static_cast<long>(held.size()) == last - first + 1 ? std::to_string(held.size()) : "0";
    } else if (base == "validateLogBackup.sql") {
        // Every sequence of the range is in the piece.
        const long first = std::strtol(arg(args, 2).c_str(), nullptr, 10);
        const long last = std::strtol(arg(args, 3).c_str(), nullptr, 10);
        out = std::to_string(last >= first ? last - first + 1 : 0);
    } else if (base == "checkHotBackupMode.sql") {
        out = rman.get("hotbackup").boolean() ? std::to_string(words(db.get("set").get("datafiles").str()).size() + 1)
                                              : "0";
    } else if (base == "checkDataguardRACRecovery.sql") {
        const std::vector<Json>& insts = db.get("instances").items();
        if (rman.get("recovery").boolean(true))
            out = insts.empty() ? name : insts[0].get("name").str();
    } else if (base == "asmSoftwareVersion.sql") {
        out = "KDR_SEPARATOR_TAG=" + state.get("homes").get(db.get("home").str()).get("version").str();
    } else if (base == "blockCorruption.sql") {
        out.clear();
    } else if (logBackupSqlAnswer(rman, db, base, args, out, sql)) {
    } else {
        return imageCopySqlAnswer(state, name, base, out);
    }
    return true;
}

}  // namespace oraclesim
