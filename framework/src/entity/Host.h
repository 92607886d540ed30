#pragma once
// The machine the agent runs on: name, operating system, time zone and IPv4
// addresses, discovered once and written as the "host" element.

#include <list>
#include <string>

#include <ace/OS_NS_sys_utsname.h>

#include "framework/src/entity/ManagedEntity.h"

class Host : public ManagedEntity {
public:
    enum { HOST_OK = 0, HOST_ERROR = 1 };

    Host();
    Host(const std::string& name, const std::string& displayName, const std::string& type,
         const std::string& description);

    virtual std::string getHostname() const { return hostname_; }
    virtual std::string getOSRelease() const { return utsname_.release; }
    virtual std::string getOSVersion() const { return utsname_.version; }
    virtual std::string getProcessorArch() const { return utsname_.machine; }
    virtual std::string getOSArch() const { return osarch_; }
    virtual std::string getTimezone() const { return timezone_; }
    virtual std::list<std::string> getIPAddresses() const { return ipAddresses_; }
    virtual std::string getPrimaryIP() const { return primaryIPAddress_; }
    virtual bool getIsDst() const { return isDst_; }
    virtual bool getIsCluster() const { return isCluster_; }
    virtual std::string getOSType() const { return "Solaris_x86"; }
    // "HostId" of the agent configuration, read at each call.
    virtual std::string getHostId() const;
    // The "host" element; 0.
    virtual int saveAsXml(std::string& out);
    // A host is never read back: -1.
    virtual int loadFromXml(const std::string& xml);
    virtual bool isProtectable() const { return false; }
    // Fills the fields from the operating system; call once per object.
    virtual int discoverHostDetails();
    // Platform hook run during discovery; nothing here.
    virtual void getHostDetails(std::string* hostname, ACE_utsname* uts);
    virtual void setPrimaryIPAddress();
    // Appends the addresses of "ifconfig -a" to `out`; 0 or the runner's error.
    virtual int getHostIpAddress(std::list<std::string>& out);

    // IPv4 addresses of `hostname` from the resolver, none of 127/8 nor 0.0.0.0.
    static std::list<std::string> resolveIPv4(const std::string& hostname);

private:
    ACE_utsname utsname_;
    std::string timezone_;
    bool isDst_ = false;
    std::list<std::string> ipAddresses_;
    std::string primaryIPAddress_;
    std::string hostname_;
    std::string osarch_;
    bool isCluster_ = false;
};
