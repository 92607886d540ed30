#pragma once
// Fixed keys for the encrypted option values, metadata and secrets of the tests.

#include "qrn/common/utils/EncKeys.h"

namespace {

const bool kKeys = [] {
    unsigned char bf[16], aes[32], mac[64];
    for (unsigned i = 0; i < sizeof aes; ++i)
        aes[i] = static_cast<unsigned char>(i * 7 + 1);
    for (unsigned i = 0; i < sizeof bf; ++i)
        bf[i] = static_cast<unsigned char>(i + 3);
    for (unsigned i = 0; i < sizeof mac; ++i)
        mac[i] = static_cast<unsigned char>(i * 3);
    EncKeys::instance().setClear(0x5a, bf, aes, mac);
    return true;
}();

}  // namespace
