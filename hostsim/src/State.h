#pragma once

// The simulated host's state: one JSON file in $KDR_SIMHOST (default /run/hostsim), read
// and written under one flock per call, plus the folders that stand for slices and
// exports and the logs of what the product ran.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "hostsim/src/Json.h"

namespace hostsim {

// Thrown for a failure of the rig itself (state unreadable, lock refused).
struct RigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// $KDR_SIMHOST, else /run/hostsim when that is the rig's; RigError otherwise.
std::string root();
std::string statePath();                   // root()/state.json
std::string logDir();                      // root()/log
std::string lunDataDir(const std::string& lun);  // root()/data/<LUN>

// The state file, locked for the life of the object (or until unlock()).
class Host {
public:
    enum class Mode { Shared, Exclusive };
    explicit Host(Mode mode);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    Json& state() { return state_; }
    const Json& state() const { return state_; }
    // Writes the state through a temporary file and rename (exclusive mode only).
    void save();
    void unlock();

private:
    int lockFd_ = -1;
    Mode mode_;
    Json state_;
};

// The state of a host nobody has set up yet: release 5.10, node name "simhost", no LUN.
Json defaultState();

// Known switches and their defaults; `ctl switch` refuses other names.
struct SwitchDefault {
    const char* name;
    bool on;
};
const std::vector<SwitchDefault>& knownSwitches();
bool switchOn(const Json& state, const std::string& name);

// ---- LUNs, labels and slices (sizes in 512-byte sectors) ----
constexpr uint64_t kSector = 512;
constexpr uint64_t kEfiFirst = 34;          // first usable sector of an EFI label
constexpr uint64_t kEfiReserved = 16384;    // s8
constexpr uint64_t kVtocFirst = 16065;      // s0 of a VTOC label
constexpr uint64_t kVtocMaxSectors = 0xFFFFFFFFull;  // beyond it the 32-bit table overflows

// Solaris partition tags and flags used here.
constexpr uint16_t kTagUsr = 4, kTagBackup = 5, kTagReserved = 11;
constexpr uint16_t kFlagUnmountable = 1;

struct Slice {
    int num;
    uint16_t tag;
    uint16_t flag;
    uint64_t start;
    uint64_t size;
};
// The slices a label gives a disk of `sectors` (empty for "none" or a disk too small).
std::vector<Slice> labelSlices(const std::string& label, uint64_t sectors);
// Smallest disk, in bytes, a label fits on.
uint64_t minimumSize(const std::string& label);

Json* findLun(Json& state, const std::string& id);
const Json* findLun(const Json& state, const std::string& id);
// The LUN (id) that owns a path, or "".
std::string lunOfPath(const Json& state, const std::string& path);
// Mapped, the path online (on the array and on the host), its transport up: devfsadm
// makes its nodes.
bool pathVisible(const Json& state, const std::string& lunId, const std::string& path);
bool transportUp(const Json& state, const Json& lun);
// Puts `label` on the LUN and makes the folder of each data slice (on a tmpfs of its size
// when the rig runs in a private namespace).
void applyLabel(Json& state, const std::string& lunId, const std::string& label);

// The "vpd83" of a LUN whose target does not support the page (--vpd83 none).
constexpr const char* kNoVpd83 = "NONE";
// The page 0x83 answer of a LUN: --vpd83 as given, else one NAA designator (code set 1,
// type 3) made of the LUN id's bytes.
std::vector<uint8_t> vpd83(const Json& lun);

// ---- Device nodes: /dev/dsk/<path>s0..s7 (block) and /dev/rdsk (char) ----
struct NodeInfo {
    std::string lun;
    std::string path;
    int slice;
    bool raw;
};
// Index of a path in the registry, added when new.
int64_t nodeIndex(Json& state, const std::string& path);
dev_t nodeDevice(const Json& state, int64_t index, int slice, bool raw);
std::optional<NodeInfo> nodeOf(const Json& state, dev_t rdev);

// /dev/md/[SET/]dsk/<UNIT> (block) and /dev/md/[SET/]rdsk/<UNIT> (char), inside the rig
// only; their minors lie past every disk path's.
void makeMetadeviceNodes(Json& state, const std::string& set, const std::string& unit);
void removeMetadeviceNodes(const std::string& set, const std::string& unit);

// ---- Safety ----
// True inside the rig: a mount namespace other than the one scripts/in-simhost.sh started from.
bool inPrivateNamespace();
bool isTmpfs(const std::string& path);
// `path` normalised lexically, or "" when not absolute.
std::string normalPath(const std::string& path);
// A folder under root() for data; mounts a tmpfs of `bytes` on it when that is safe.
void makeDataFolder(const std::string& dir, uint64_t bytes);
void removeDataFolder(const std::string& dir);
// Binds the data folder `from` (below root()) onto the folder `onto`: 0 or an errno. Only
// inside the rig, and never onto a system folder or the rig's own state (EPERM). `covered`
// gets the path of the folder the bind went on, links resolved: what a mount table shows.
int bindFolder(const std::string& from, const std::string& onto, bool readOnly, std::string* covered = nullptr);
// `path` with its links resolved (normalised lexically when it cannot be).
std::string resolvedPath(const std::string& path);
// Undoes a bind made by bindFolder: 0 or an errno (EBUSY while in use and not `force`).
int unbindFolder(const std::string& onto, bool force);
// Copies what the folder `from` holds into the existing folder `to`: folders, files with
// their modes, links as links.
void copyTree(const std::string& from, const std::string& to);

// ---- Small helpers ----
std::string upper(std::string s);
bool isHex(const std::string& s);
// "12", "4K", "1G" ... in bytes; nullopt when malformed or zero.
std::optional<uint64_t> parseSize(const std::string& s);
std::optional<int64_t> parseInt(const std::string& s, int64_t lo, int64_t hi);
std::vector<std::string> split(const std::string& s, char sep);
std::string nowText();  // ISO time stamp (UTC, milliseconds)
void appendLine(const std::string& file, const std::string& line);
void mkdirs(const std::string& dir, mode_t mode = 0755);

}  // namespace hostsim
