#pragma once
// The provider of ASM disk groups on the agent's device nodes; the work is ASMService's.

#include <string>

#include "framework/unix/solaris/VMProvider.h"

class ASMProvider : public VMProvider {
public:
    const char* type() const override { return KDR_VM_TYPE_ASM; }
    // True when the device is an ASM disk (none yet).
    virtual bool claims(const std::string& /*device*/) { return false; }
};
