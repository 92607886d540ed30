#include "zerizoze/agent/src/upload/BinaryReceiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/Messenger.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/Hex.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringUtils.h"
#include "qrn/common/utils/WithheldLogLines.h"

namespace binary_upload {

namespace {
const char kReceiving[] = ".receiving-";
}  // namespace

bool decodeHmac(const std::string& text, Digest& out) {
  std::string t = text;
  strings::trim(t, " \t");
  if (t.empty()) return true;  // nothing to decode: the digest stays all zero
  return Hex::decode(t, out);
}

std::string toHex(const Digest& d) { return Hex::encode(d, true); }

int checkHmac(const std::string& path, const Digest& expected, Digest& calculated, int& calcError) {
  calcError = EncHelper::hmacSha1(path.c_str(), calculated, sizeof calculated);
  if (calcError != 0) return 5125;
  return EncHelper::equalsConstTime(expected, sizeof expected, calculated, sizeof calculated) ? 0 : 5126;
}

int receiveChecked(Messenger& messenger, const std::string& path, uint64_t size, const Digest& expected,
                   const char* what) {
  // A new file beside the final one: whatever is there stays until this one has passed.
  const std::string::size_type slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    unsigned char r[8];
    if (!fillRandom(r, sizeof r)) break;
    temp = folder + "/" + kReceiving + Hex::encode(r, sizeof r, true);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!f) {
    LastError e;
    if (fd >= 0) {
      ::close(fd);
      Remove(temp, 1 | 4);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open '%s' for writing: %s\n", path.c_str(), e.c_str());
    return 5127;
  }
  uint64_t written = 0, received = 0;
  const int r = messenger.recv(f, &written, nullptr, nullptr, nullptr, &received);
  const bool closed = std::fclose(f) == 0;
  int code = 0;
  if (r != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to receive connector binary: %d\n", r);
    code = 5130;
  } else if (received != size) {
    // The peer sent another body than it announced: its request is at fault, not the disk.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Received %llu bytes for '%s', but %llu were announced\n",
            static_cast<unsigned long long>(received), path.c_str(), static_cast<unsigned long long>(size));
    code = 5001;
  } else if (written != size || !closed) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to write %u bytes to '%s', only %u were written\n", size,
            path.c_str(), written);
    code = 5128;
  } else {
    Digest calculated = {};
    int calcError = 0;
    code = checkHmac(temp, expected, calculated, calcError);
    if (code == 5125)
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to calculate the HMAC-SHA1 of the uploaded binary; error %d\n",
              calcError);
    else if (code == 5126)
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "The HMAC-SHA1 of the %s is not valid (expected %s, calculated %s)\n",
              what, toHex(expected).c_str(), toHex(calculated).c_str());
    else
      // Its sender holds the key: whatever it said before the challenge is worth keeping.
      releaseThreadLogLines();
    if (code == 0)
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "The HMAC-SHA1 of the %s is valid (expected %s, calculated %s)\n",
              what, toHex(expected).c_str(), toHex(calculated).c_str());
  }
  if (code == 0 && !Rename(temp, path, 0)) {
    LastError e;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open '%s' for writing: %s\n", path.c_str(), e.c_str());
    code = 5127;
  }
  if (code != 0) Remove(temp, 1 | 4);
  return code;
}

bool isReceptionName(const std::string& name) { return name.compare(0, sizeof kReceiving - 1, kReceiving) == 0; }

int removeLeftovers(const std::string& folder, int depth) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) removed += removeLeftovers(path, depth - 1);
    } else if (S_ISREG(st.st_mode) && isReceptionName(name) &&
               ::unlink(path.c_str()) == 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Removed %s, a file whose reception did not finish", path.c_str());
      ++removed;
    }
  }
  return removed;
}

void setResult(XmlCommand& reply, int code) {
  reply.addAttr("value", code == 0 ? "OK" : "failed");
  if (code == 0) return;
  reply.addAttrInt32("errorcode", code);
  reply.addAttr("message", getQRNErrorMsg(code));
}

}  // namespace binary_upload
