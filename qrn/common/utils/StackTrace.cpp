#include "qrn/common/utils/StackTrace.h"

std::vector<std::string> GetStackTrace(bool, int, int) {
    return std::vector<std::string>();
}
