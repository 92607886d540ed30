#pragma once
// The framing layer and the messengers log through the engine logger. Until that logger
// is part of the tree, their lines go to the process log at the matching severity.
#if __has_include("qrn/common/framework/QRNLogger.h")
#include <ace/Mutex.h>
#include <ace/Singleton.h>

#include "qrn/common/framework/QRNLogger.h"
#define ENGINE_LOG(level, ...) ACE_Singleton<QRNLogger, ACE_Mutex>::instance()->logMsgFmt(level, __VA_ARGS__)
#else
#include "qrn/common/utils/KeldoraLogger.h"
#define QRNLOG_DEBUG KELDORA_DEBUG
#define QRNLOG_INFO KELDORA_INFO
#define QRNLOG_WARN KELDORA_WARN
#define ENGINE_LOG(level, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, level, __VA_ARGS__)
#endif
