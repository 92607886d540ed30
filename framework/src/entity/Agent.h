#pragma once
// A host agent as described to the appliance: the agent itself or an agent-like
// service found on the host. Written as the "agent" element with the state of the
// last self-upgrade and of changed-block tracking; never read back.

#include <cstdint>
#include <string>

#include <ace/Time_Value.h>

#include "framework/src/entity/ManagedEntity.h"

class Agent : public ManagedEntity {
public:
    static constexpr uint16_t DEFAULT_SERVICE_PORT = 5106;

    Agent();
    Agent(const std::string& name, const std::string& displayName, const std::string& type,
          const std::string& description, const std::string& version, uint16_t servicePort,
          uint16_t protocolVersion);

    virtual uint16_t getServicePort() const { return servicePort_; }
    virtual uint16_t getProtocolVersion() const { return protocolVersion_; }
    virtual std::string getVersion() const { return version_; }
    // Time since the agent process started.
    virtual ACE_Time_Value getUptime() const;
    // The "agent" element; 0.
    virtual int saveAsXml(std::string& out);
    virtual int loadFromXml(const std::string& xml);
    virtual bool isProtectable() const { return false; }
    virtual std::string getServicePortString() const;
    virtual std::string getProtocolVersionString() const;
    virtual std::string getUptimeString() const;

    // When the process started (taken when the program was loaded).
    static ACE_Time_Value processStartTime();

private:
    std::string version_;
    uint16_t servicePort_ = DEFAULT_SERVICE_PORT;
    uint16_t protocolVersion_ = 0;
    ACE_Time_Value startTime_;
};
