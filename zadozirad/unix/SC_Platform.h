#pragma once

// Process-wide set-up of a copy run: raised limits, no creation mask, no SIGPIPE deaths,
// and an end of the run once the process that started it is gone.
class SC_PlatformBase {
public:
    virtual ~SC_PlatformBase() = default;
    virtual void init() = 0;
};

class SC_LinuxPlatform : public SC_PlatformBase {
public:
    void init() override;
};

// Share credentials of the engine threads; nothing to do on this platform.
class CifsAuthenticate {
public:
    static int connect() { return 0; }
    static int impersonateNetworkService() { return 0; }
    static void logoff() {}
    static void disconnect() {}
};
