#pragma once
// Logging for the XML layer. Until the process logger is part of the tree the
// statements compile to nothing, so this library builds on its own.
#if __has_include("qrn/common/utils/KeldoraLogger.h")
#include "qrn/common/utils/KeldoraLogger.h"
#define QRN_CONFIG_LOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)
#define QRN_CONFIG_DEBUG KELDORA_DEBUG
#define QRN_CONFIG_INFO KELDORA_INFO
#define QRN_CONFIG_WARN KELDORA_WARN
#define QRN_CONFIG_ERROR KELDORA_ERROR
#else
#define QRN_CONFIG_LOG(sev, ...) do { } while (0)
#endif
