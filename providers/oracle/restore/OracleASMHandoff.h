#pragma once
// The hand-off of a restore to the ASM switch, rebalance and online-migration helpers:
// their settings read from the restore-init request and the restore options, and the
// space checks a migration passes before it may start.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "providers/oracle/host/RACInstance.h"

class ASMManager;

namespace oracle_asm_handoff {

enum { kTargetMissing = 5736, kNoSpace = 5738 };

// What every hand-off reads.
struct Common {
    std::string sid, oraclehome, oracleuser, clustered, databaserole, incarnation;
    std::vector<std::shared_ptr<RACInstance>> racnodes;
    std::string diskgroup;        // "mountedvgname", then the "volgroupname" option
    std::string migrationtarget;  // the "localtarget" option
    std::string pit;              // "recoverytime" of the restore options; empty without
};
Common readCommon(const std::string& request, const std::string& restoreOptions);

// The rebalance's new devices and power ("2" unless given).
struct Rebalance {
    std::vector<std::string> devices;
    std::string power = "2";
};
Rebalance readRebalance(const std::string& request);

// The migration's local target and thread count ("4" unless given).
struct Migrate {
    std::string localtarget;
    std::string threadcount = "4";
};
Migrate readMigrate(const std::string& request);

// Production's clusterware resource across a switch: what it held before the switch, and
// what changes once the switch succeeded (a switch that fails leaves it untouched).
struct SwitchResource {
    std::string resource;  // ora.<db_unique_name>.db
    std::string startDependencies, spfile;
    bool hadStart = false, hadSpfile = false;
    std::vector<std::string> dropped;  // disk groups the database no longer starts with
    std::string newSpfile;             // empty: SPFILE stays
};

// Where the database's spfile goes in diskgroup: the folders below the old group kept, a
// system-generated name (ASM creates none by it) or none at all giving spfile<db>.ora.
// Empty for a path that is no plain ASM file name.
std::string movedSpfile(const std::string& saved, const std::string& diskgroup, const std::string& db);

// The ASM queries of the migration checks.
class SpaceQueries {
public:
    virtual ~SpaceQueries() = default;
    // 1: ASM has the disk group; 0: it has none of that name; -1: ASM could not tell.
    virtual int diskgroupExists(const std::string& dg) = 0;
    virtual int totalMB(const std::string& dg, uint64_t& mb) = 0;
    virtual int freeMB(const std::string& dg, uint64_t& mb) = 0;
    // The space files may take with their mirrors (a mirrored group's raw free space
    // holds two or three copies).
    virtual int usableMB(const std::string& dg, uint64_t& mb) = 0;
};

// The queries answered by an ASM manager.
class ManagerSpace : public SpaceQueries {
public:
    explicit ManagerSpace(ASMManager& asmm) : asm_(asmm) {}
    int diskgroupExists(const std::string& dg) override;
    int totalMB(const std::string& dg, uint64_t& mb) override;
    int freeMB(const std::string& dg, uint64_t& mb) override;
    int usableMB(const std::string& dg, uint64_t& mb) override;

private:
    ASMManager& asm_;
};

// 0 when the target's usable space can take the source's used space (a source reporting
// more free than total uses nothing); 5736 or 5738 with the reason in errMsg (replaced), errMsg
// untouched on success. Logs nothing.
int migrationChecks(SpaceQueries& asmq, const std::string& dgname, const std::string& localtarget,
                    std::string& errMsg);

}  // namespace oracle_asm_handoff
