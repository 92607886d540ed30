#pragma once

// ZFS on the simulated host. A pool lives in labels on its LUNs (`lun["zpool"]`: the whole
// pool configuration, its datasets and their properties, copied to every member), so that
// a cloned LUN carries its pool and export/import move it. An imported pool is also
// `state["zpools"][NAME]`. A dataset's data is a folder on its own tmpfs inside the slice
// folder of the pool's first member; mounting binds it onto the mount point and adds the
// mnttab line (a mount point the rig may not create or cover is only listed).

#include <cstdint>
#include <string>
#include <vector>

#include "hostsim/src/Cli.h"

namespace hostsim {

// Rows as zfs and zpool print them: blank-aligned under a header, or (`scripted`, -H) one
// tab between fields and no header; `tabs` keeps the header but separates by tabs.
std::string columns(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                    bool scripted, bool tabs);

// The size as zfs and zpool print it: 512, 1.50K, 10G, 123G.
std::string niceSize(uint64_t bytes);

Json* findPool(Json& state, const std::string& name);
// The imported pool a LUN belongs to, or "".
std::string poolOfLun(const Json& state, const std::string& lun);
// Pool size in bytes (the members' usable space).
uint64_t poolBytes(const Json& state, const Json& pool);
// "ONLINE", "DEGRADED", ...: "UNAVAIL" while a member cannot be reached.
std::string poolHealth(const Json& state, const Json& pool);
// Copies the pool's configuration into every member's label.
void writeLabels(Json& state, const std::string& name, bool exported);

struct Dataset {
    std::string pool;    // the imported pool's name
    Json* poolRec = nullptr;
    Json* rec = nullptr;  // the dataset in poolRec["datasets"]
    std::string rel;     // "" for the pool's own file system, else the path below it
    std::string full() const { return rel.empty() ? pool : pool + "/" + rel; }
};
// A dataset of an imported pool; false when there is none of that name.
bool findDataset(Json& state, const std::string& name, Dataset& out);
// Why a text is not a dataset name ("" when it is one).
std::string datasetNameError(const std::string& name);
// The folder holding the dataset's data (a tmpfs of the pool's size inside the rig).
std::string datasetDir(const Json& pool, const Json& ds);
void makeDatasetFolder(const Json& state, const Json& pool, const Json& ds);
// Forgets the pool label of a LUN and the dataset folders it held.
void dropPoolData(Json& state, const std::string& lun);

// A property as `zfs get` prints it.
struct PropValue {
    std::string value, source;
};
bool knownDatasetProperty(const std::string& prop);
PropValue datasetProperty(const Json& state, const Dataset& d, const std::string& prop);
const std::vector<std::string>& datasetProperties();

// The mount record of a dataset (`special` its name), or -1.
int datasetMount(const Json& state, const std::string& full);
// Mounts the dataset at `mp`: "" or the error to print.
std::string mountDataset(Json& state, const Dataset& d, const std::string& mp, bool legacy, bool readOnly,
                         const std::string& options);
// Unmounts mount record `index`: "" or the error to print.
std::string unmountRecord(Json& state, size_t index, bool force);
// Mounts every dataset of a pool that mounts itself, parents first: the errors printed.
std::vector<std::string> mountPoolDatasets(Json& state, const std::string& pool);
// Unmounts every mounted dataset of a pool, children first: "" or the first error (then
// nothing is unmounted).
std::string unmountPoolDatasets(Json& state, const std::string& pool, bool force);

// mnttab lines of FileSystems.cpp.
void mnttabAdd(const Json& m);
void mnttabDrop(const Json& m);
// What a reboot does to the mounts: every one undone (the last mounted first, a busy one
// too) and gone from /etc/mnttab. Pools stay imported; busy marks stay set.
void dropAllMounts(Json& state);

int zpool(Call& c);
int zfs(Call& c);
int zdb(Call& c);
int fmadm(Call& c);
// mount -F zfs of a dataset whose mount point is "legacy"; the exit code of mount.
int zfsLegacyMount(Call& c, const std::string& dataset, const std::string& mp, const std::string& options,
                   bool readOnly);

}  // namespace hostsim
