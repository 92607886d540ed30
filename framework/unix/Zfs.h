#pragma once
// The agent's wrapper around zfs for datasets and zvols: whether ZFS is usable, zvol
// create and grow, dataset properties, the pool and dataset path of the many names of
// a ZFS device, and mounting and unmounting datasets (with the datasets below them).
// Datasets are named by their ZFS name (pool/path), never by a device path.
//
// Every value taken from a caller goes into a command as one shell-quoted word. Pool
// and dataset commands run under Zpool's pool-command lock. Sizes are 512-byte blocks.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/unix/Zpool.h"

// One parsed row of "zfs get -H".
struct ZfsProperty : PropertyRow {};

class Zfs {
public:
    static constexpr int MOUNT_FAILED = 5184;
    static constexpr int UMOUNT_FAILED = 5386;
    static constexpr int ZVOL_CREATE_FAILED = 5430;
    static constexpr int ZVOL_EXTEND_FAILED = 5431;
    static constexpr int GET_PROPERTY_FAILED = 5432;
    static constexpr int SET_PROPERTY_FAILED = 5433;
    static constexpr int SUBSET_PATH_FAILED = 5434;
    static constexpr int VOLUME_LIST_FAILED = 5435;
    static constexpr int OUT_OF_SPACE = 5578;
    static constexpr unsigned int PAUSE_SECONDS = 5;
    static constexpr int DEFAULT_ZVOL_BLOCK_SIZE = 131072;

    // The process-wide wrapper (or the one installed with install()).
    static Zfs& instance();
    // Puts `zfs` in place of the process-wide wrapper (null: the built-in one again).
    static void install(Zfs* zfs);

    Zfs() = default;
    virtual ~Zfs() = default;
    Zfs(const Zfs&) = delete;
    Zfs& operator=(const Zfs&) = delete;

    // Probed once per process ("zfs -?", then "zfs help"); a probe that could not be
    // started is no answer, and the next call probes again.
    virtual bool zfsAvailable();
    // Waits for the zvol's device link afterwards. 0 or 5430.
    virtual int zvolCreate(const std::string& pool, const std::string& volume, const std::string& size);
    // Only the last component of `volume` is used. 0 or 5431.
    virtual int extendZvol(const std::string& pool, const std::string& volume, const std::string& size);
    // Exactly four tab-separated columns. 0 or 5432.
    virtual int getProperty(const std::string& property, const std::string& dataset, ZfsProperty& result);
    // Judged by reading the value back: 0, 5433, or 5578 when the pool is out of space.
    virtual int setProperty(const std::string& property, const std::string& value, const std::string& dataset);
    virtual bool isLegacyMntpt(const std::string& dataset);

    // --- mounting; success is judged by the mount table.
    virtual int umountLegacy(const std::string& dataset, std::string mountPoint, bool force);  // 0 or 5386
    virtual int umount(const std::string& dataset, std::string mountPoint, bool force);        // 0 or 5386
    // The dataset's mounted descendants first (deepest first), then the dataset. 0 or 5386.
    virtual int umountFS(const std::string& dataset, bool force);
    virtual int mountLegacy(const std::string& dataset, const std::string& mountPoint,
                            const std::string& options);  // 0 or 5184
    virtual int mount(const std::string& dataset, const std::string& mountPoint,
                      const std::string& options);  // 0 or 5184
    // Waits for the pool, then mounts at mountPoint unless ZFS already mounted the dataset
    // where its inherited or default mount point says (override moves it). 0, 5184,
    // 5432 or 5578. `ready`, when given, is asked right before each command that can mount
    // the dataset (a new mount point moves a mounted one): false stops with 5184.
    virtual int mountDev(const std::string& dataset, const std::string& mountPoint, const std::string& options,
                         bool override, const std::function<bool()>& ready = nullptr);

    // --- names
    virtual std::string calcPoolName(const std::string& device);
    virtual bool isZfsPool(const std::string& device, std::string& poolName);
    virtual int getSubsetPath(const std::string& device, std::string& poolName, std::string& subset);
    virtual int findZvolFromZd(const std::string& device, std::string& zvol);  // 0 or 5435

    // --- sizes and ratios
    virtual bool isZfsCompressionEnabled(const std::string& dataset);
    virtual bool isZfsDedupEnabled(const std::string& dataset);
    virtual int getZfsCompressratio(const std::string& dataset, std::string& ratio);
    virtual int getZfsUsedCapacity(const std::string& dataset, uint64_t& used);
    virtual int zfsWaitForDeviceSymlink(const std::string& link);  // 0 or 5430

protected:
    // The mount table the unmounts walk.
    virtual std::string mountTable() const;

private:
    // Held through the probe: a caller that comes while it runs waits for its answer.
    std::mutex availMutex_;
    bool zfsAvailChecked_ = false;
    bool zfsAvail_ = false;
};
