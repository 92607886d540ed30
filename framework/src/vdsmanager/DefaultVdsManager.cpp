/*
 * Answers storage operations on a host with no device manager by refusing them. Each int method
 * here hands its own name to one helper, which writes a debug line and yields ENOTSUP, so the
 * caller gets a nonzero result. No argument is read or written, so outputs keep what the caller
 * put there. The two bool methods return false directly, with no log line, and the one void method
 * logs and drops the code.
 */
#include "framework/src/vdsmanager/DefaultVdsManager.h"

#include <cerrno>

#include "qrn/common/utils/KeldoraLogger.h"

namespace {

// Shared tail of the refusing methods: logs the name it is given, then supplies the code to
// return. The name goes through %s, so it must be a null-terminated string, which __func__ is.
int unsupported(const char* operation)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: no device manager on this host", operation);
    // Must stay nonzero: the interface reads 0 as success, and a caller would then go on to use
    // outputs that nobody filled in.
    return ENOTSUP;
}

}  // namespace

// A macro because __func__ has to expand inside the calling method; written within the helper it
// would read "unsupported" for every operation. It contains the return, so nothing placed after it
// runs. Use it in int methods only: in a bool method the nonzero ENOTSUP would convert to true,
// and in a void method it would not compile.
#define KDR_UNSUPPORTED() return unsupported(__func__)

int DefaultVdsManager::queryFcHbaPorts(std::vector<HBAPort>&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::queryIscsiAdapters(std::vector<IscsiAdapter>&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::queryConnectorStats() { KDR_UNSUPPORTED(); }
int DefaultVdsManager::findVolumeUuid(const std::string&, std::string&, bool) { KDR_UNSUPPORTED(); }
// Neither size pointer is dereferenced, so null does no harm here, and the caller's variables keep
// their old values.
int DefaultVdsManager::computeSize(const std::string&, uint64_t*, uint64_t*, bool) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::getFSProp(const std::string&, FileSystemProp&, std::string&, const std::string&, bool)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::makeFS(std::string&, const std::string&, const FileSystemProp&, FileSystemProp&, bool)
{
    KDR_UNSUPPORTED();
}
// Logs the same text as the overload below, since __func__ gives the name without parameter types.
// A makeFs or extendFs flag that came in true is still true after the failure.
int DefaultVdsManager::fetchPartition(StagingVolumeDetails, const PartitionProp&, std::string&, bool, bool&, bool&,
                                      bool, const std::string&)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::fetchPartition(StagingVolumeDetails, const PartitionProp&, std::string&, bool, bool&, bool&,
                                      bool&, bool, const std::string&)
{
    KDR_UNSUPPORTED();
}
// The inherited scanLuns() ends here too. With three entries, the first call returns ENOTSUP and
// the other two are not tried; with an empty list this is not reached and scanLuns() returns 0.
int DefaultVdsManager::scanLun(LunDesc&, std::string&, bool&, const std::vector<SanPortDetails>&,
                               const std::vector<SanPortDetails>&, PartitionProp*, bool, bool, int)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::fetchLunId(const std::string&, std::string&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::removeLun(std::vector<LunDesc>&, const std::vector<SanPortDetails>&, bool, bool, bool, bool,
                                 bool)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::unmountLun(std::vector<LunDesc>&, std::vector<std::string>&) { KDR_UNSUPPORTED(); }
// The inherited seven-argument mountDev() forwards to this one, so either way of asking gives one
// log line and the same ENOTSUP.
int DefaultVdsManager::mountDev(const std::string&, std::vector<std::string>&, const std::string&, const std::string&,
                                const FileSystemProp&, bool)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::mountDev(std::string&, std::vector<std::string>&, std::vector<std::string>&,
                                const std::string&, const std::string&, bool)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::getMountProp(const std::string&, std::string&, std::string&, std::string&, std::string&, bool&)
{
    KDR_UNSUPPORTED();
}
// No lock is taken and lockContext stays as it came, so a failed call leaves nothing for
// unlockDev() to release.
int DefaultVdsManager::lockDev(const std::string&, void*&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::unlockDev(const std::string&, void*&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::unmountMntpt(const std::string&, bool, bool) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::exportVolume(const std::string&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::importVolume(const std::string&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::findLunExtents(const std::string&, std::vector<LunExtent>&, std::vector<LunDesc>&, bool)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::getFsMetadata(const std::string&, const FileSystemProp&, const std::string&,
                                     const std::vector<DiskMapDetails>&, std::string&)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::doSnapshot(const std::string&, const std::string&, std::string&, std::string&,
                                  DATA_MOVEMENT_MODE, bool, uint32_t)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::deleteSnapshot(const std::string&, const FileSystemProp&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::getNextFreeMountPoint(const std::string&, std::string&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::getNextFreeClusterMountPoint(const std::string&, std::string, std::string&)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::getBackupStagingMountPoint(const std::string&, const std::string&, const std::string&,
                                                  std::string&, const std::string&, std::vector<std::string>&)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::releaseMountPoint(std::string, bool, std::string, std::string) { KDR_UNSUPPORTED(); }
// There is no result to return, so the helper is called directly and its code is discarded. The
// debug line is the only sign that the call did nothing.
void DefaultVdsManager::syncMountPoint(std::string) { unsupported(__func__); }
int DefaultVdsManager::getVolumeConfigFiles(const std::string&, std::multimap<std::string, FILE*>&)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::getVolumeDetailsFromMetadata(const std::string&, VolumeDetails&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::updateVolumeWithLunMaps(std::string&, std::vector<DiskMapDetails>&,
                                               std::map<std::string, std::string>&, bool&)
{
    KDR_UNSUPPORTED();
}
// configFiles arrives by value, but copying the map copies just the FILE pointers, not the
// streams. None is read or closed here.
int DefaultVdsManager::scanVolumeAndUpdateMetadata(std::string&, std::string&, std::string&,
                                                   std::map<std::string, FILE*>, bool&, bool,
                                                   const std::vector<SanPortDetails>&,
                                                   const std::vector<SanPortDetails>&, const std::string&,
                                                   const std::vector<std::string>&, const bool&, bool)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::removeVolume(const std::string&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::removeLuns(const std::string&, const std::vector<SanPortDetails>&, bool, bool)
{
    KDR_UNSUPPORTED();
}
// Avoids the macro because ENOTSUP as a bool is true, which would report every volume as mounted.
bool DefaultVdsManager::isZjmMountedVolume(const std::string&) { return false; }
int DefaultVdsManager::findLunMountpoints(std::vector<LunDesc>&, std::vector<std::string>&,
                                          std::vector<std::string>&)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::LogonIscsiTarget(const std::string&, const std::string&, bool) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::cleanupStaleDevices(const std::vector<LunDesc>&, std::vector<LunDesc>&,
                                           const std::vector<SanPortDetails>&)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::createSourceHostLayout(const std::string&, std::string&, bool) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::unmountZFS(std::string&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::unmountZFS(const std::string&, const FileSystemProp&) { KDR_UNSUPPORTED(); }
int DefaultVdsManager::fetchMountOptions(const std::string&, const std::string&, const NameValueCollection&,
                                         const std::string&, const std::string&, const bool&,
                                         std::vector<std::string>&, bool&, bool&)
{
    KDR_UNSUPPORTED();
}
int DefaultVdsManager::fetchMountOptions(const std::string&, std::vector<std::string>, const std::string&,
                                         std::vector<std::string>&, bool, bool&)
{
    KDR_UNSUPPORTED();
}
// False also tells the caller that neither size output was set.
bool DefaultVdsManager::getMaxFSLVMCapabilities(const std::string&, uint64_t&, uint64_t&) { return false; }
// Returns int despite its question-like name, so 0 is the good answer. Testing the result as a
// truth value would read ENOTSUP as a yes.
int DefaultVdsManager::hasNFSPackges() { KDR_UNSUPPORTED(); }
int DefaultVdsManager::hasNFSConnectivity(const std::string&) { KDR_UNSUPPORTED(); }
