#include "zerizoze/agent/src/scanfs/FilesystemScanner.h"

#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/VolumeId.h"

int FilesystemScanner::scan(const std::string& volume, const std::string& snapshot, const OnEntry&,
                            const OnMessage& onMessage) {
  if (!enablePrivileges()) return 1;
  VolumeId id;
  if (!getVolumeId(snapshot.empty() ? volume : snapshot, &id)) return 1;
  // No volume identity is ever read on this platform, so no walk follows.
  onMessage("VOLUME: " + id.toString());
  return 1;
}
