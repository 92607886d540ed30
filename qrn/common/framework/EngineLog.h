#pragma once
// The framing layer and the messengers log through the process-wide engine logger.
#include <ace/Mutex.h>
#include <ace/Singleton.h>

#include "qrn/common/framework/QRNLogger.h"

#define ENGINE_LOG(level, ...) ACE_Singleton<QRNLogger, ACE_Mutex>::instance()->logMsgFmt(level, __VA_ARGS__)
