#pragma once
// Running under another user's identity. On this platform LinuxImpersonator never
// changes the process's credentials: logging on and impersonating always fail and the
// caller goes on under its own identity.

#include <cstdint>
#include <string>

class ImpersonatorBase {
public:
    typedef int32_t token_type;

    virtual ~ImpersonatorBase() {}
    virtual bool logon(const std::string& username, const std::string& password, token_type* r_handle) = 0;
    virtual bool impersonate(token_type token) = 0;
    // Logs on, then impersonates the token.
    virtual bool impersonate(const std::string& username, const std::string& password);
    virtual void unimpersonate() {}
};

class LinuxImpersonator : public ImpersonatorBase {
public:
    ~LinuxImpersonator() override {}
    bool logon(const std::string& username, const std::string& password, token_type* r_handle) override;
    bool impersonate(token_type token) override;
    using ImpersonatorBase::impersonate;
};
