#include "qrn/common/utils/ProcessLimits.h"

#include <sys/resource.h>

#include <cerrno>

int raiseOpenFileLimit() {
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return errno;
  if (files.rlim_cur >= files.rlim_max) return 0;
  files.rlim_cur = files.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0 ? 0 : errno;
}
