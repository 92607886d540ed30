/*
 * Asks the operating system for the machine's name, system data, time zone and IPv4 addresses, and
 * writes them as one XML element. discoverHostDetails fills the fields that saveAsXml later reads,
 * so it has to run before saving. Addresses come from the ifconfig listing, and from the resolver
 * only when the listing yields none; both routes drop what isUnreachable rejects. The first
 * address kept becomes the primary one.
 */
#include "framework/src/entity/Host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

#include <ace/OS_NS_unistd.h>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/UnixUtils.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "providers/oracle/host/ASMHelper.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const char* const kIfconfig = "/usr/sbin/ifconfig -a 2>/dev/null";

// Any address of 127/8 (a Debian-style hosts file names the host 127.0.1.1), or the 0.0.0.0 of
// an interface plumbed without an address: the appliance can reach none of them.
bool isUnreachable(const std::string& addr)
{
    struct in_addr in;
    // Text that does not parse as dotted IPv4 is not judged here and counts as reachable.
    if (::inet_pton(AF_INET, addr.c_str(), &in) != 1)
        return false;
    const uint32_t host = ntohl(in.s_addr);
    return (host >> 24) == 127 || host == INADDR_ANY;
}

std::string timezoneText()
{
    ::tzset();
    long offset = ::timezone;  // seconds west of UTC, standard time
    std::string text = "GMT";
    if (offset != 0) {
        // The sign turns round because the C library counts seconds west of UTC while the text
        // counts east. An offset of 18000 gives "GMT-0500", -19800 gives "GMT+0530", and 0 stays
        // plain "GMT".
        text += offset > 0 ? "-" : "+";
        const long abs = std::labs(offset) % (100 * 3600);  // keeps the hours to two digits; real offsets are under a day
        char buf[10];
        std::snprintf(buf, sizeof buf, "%.2d%.2d", static_cast<int>(abs / 3600), static_cast<int>((abs % 3600) / 60));
        text += buf;
    }
    return text;
}

bool daylightSavingNow()
{
    time_t now = ::time(nullptr);
    struct tm tmv;
    // tm_isdst is negative when the library cannot tell, and that counts as no daylight saving, as
    // does a failed conversion.
    return ::localtime_r(&now, &tmv) != nullptr && tmv.tm_isdst > 0;
}

}  // namespace

Host::Host()
{
    // Zeroed so that the getters built on this structure return empty strings before discovery has
    // run.
    std::memset(&utsname_, 0, sizeof utsname_);
}

Host::Host(const std::string& name, const std::string& displayName, const std::string& type,
           const std::string& description)
    : ManagedEntity(name, displayName, type, description)
{
    std::memset(&utsname_, 0, sizeof utsname_);
}

std::string Host::getHostId() const
{
    return KeldoraSingleton<ConnectorConfig>::ref().getValue(ConnectorConfig::HOSTID);
}

int Host::loadFromXml(const std::string&)
{
    return -1;
}

void Host::getHostDetails(std::string*, ACE_utsname*) {}

void Host::setPrimaryIPAddress()
{
    // With an empty list the earlier primary address stays.
    if (!ipAddresses_.empty())
        primaryIPAddress_ = ipAddresses_.front();
}

int Host::discoverHostDetails()
{
    // Only a negative result is a failure, since uname on Solaris may return a positive value on
    // success.
    if (ACE_OS::uname(&utsname_) < 0) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get Host system information: %s",
                "discoverHostDetails", err.c_str());
        return HOST_ERROR;
    }
    char name[256];
    if (ACE_OS::hostname(name, sizeof name) != 0) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get hostname: %s", "discoverHostDetails",
                err.c_str());
        return HOST_ERROR;
    }
    // A name cut to fit the buffer may arrive without its terminator, so one is forced before the
    // string is built.
    name[sizeof name - 1] = '\0';
    std::string hostname(name);
    // The hook gets pointers and runs before the identity is set, so an override can still change
    // the name or the system data that are stored.
    getHostDetails(&hostname, &utsname_);
    setIdentity(hostname, hostname, "HOST");
    hostname_ = hostname;

    timezone_ = timezoneText();
    isDst_ = daylightSavingNow();

    // The return value is not used; whether the list is empty decides what follows. The call
    // appends, so a second discovery on the same object would list the addresses twice.
    getHostIpAddress(ipAddresses_);
    if (ipAddresses_.empty() && !hostname_.empty())
        ipAddresses_ = resolveIPv4(hostname_);
    // Without an address the result is HOST_ERROR, although name, identity and time zone are
    // already filled in by then.
    if (!ipAddresses_.empty()) {
        setPrimaryIPAddress();
        return HOST_OK;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get Host Ip Addresses", "discoverHostDetails");
    return HOST_ERROR;
}

std::list<std::string> Host::resolveIPv4(const std::string& hostname)
{
    std::list<std::string> out;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from returning the same address once for each
    // type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (::getaddrinfo(hostname.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
        return out;
    for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(struct sockaddr_in))
            continue;
        char buf[INET_ADDRSTRLEN];
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) == nullptr)
            continue;
        std::string addr(buf);
        // One entry per address, in the resolver's order.
        if (!isUnreachable(addr) && std::find(out.begin(), out.end(), addr) == out.end())
            out.push_back(addr);
    }
    ::freeaddrinfo(res);
    return out;
}

// Walks the listing line by line, with `iface` as the only state: a header line sets it, and the
// address lines after it count while it is not empty. Clearing it therefore skips the rest of that
// interface's block until the next header.
int Host::getHostIpAddress(std::list<std::string>& out)
{
    int exitCode = -1;
    std::string output;
    int rc = UnixUtils::instance().runPopenCmd(kIfconfig, exitCode, output);
    if (rc != 0 || exitCode != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failure executing command: %s", "getHostIpAddress",
                kIfconfig);
        // When the command ran but exited with an error, this is 0 and nothing has been appended.
        return rc;
    }
    static const char* const excluded[] = {"lo", "virbr"};
    std::vector<std::string> lines, fields;
    StringUtils::split(lines, output, "\n", false);
    std::string iface;
    std::list<std::string> found;
    for (const std::string& line : lines) {
        StringUtils::split(fields, line, " ", false);
        if (fields.size() < 2)
            continue;
        // A header line looks like "net0: flags=...", so its second field marks the start of a new
        // interface.
        if (fields[1].compare(0, 5, "flags") == 0) {
            iface = fields[0];
            // Only the last character goes, which is the colon closing the name. A logical
            // interface keeps its inner one: "net0:1:" becomes "net0:1".
            if (iface.find(':') != std::string::npos)
                iface.erase(iface.size() - 1);
            for (const char* prefix : excluded) {
                // This is a prefix test, so "lo" covers "lo0" and "lo0:1" alike, and any other
                // name that starts with those letters.
                if (iface.compare(0, std::strlen(prefix), prefix) == 0) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Skipping interface %s", "getHostIpAddress",
                            iface.c_str());
                    iface.clear();
                    break;
                }
            }
            continue;
        }
        // The global zone also sees the interfaces it lent to other zones; their addresses
        // reach that zone, not this agent.
        if (!iface.empty() && fields[0] == "zone" && fields[1] != "global") {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Skipping interface %s of zone %s", "getHostIpAddress",
                    iface.c_str(), fields[1].c_str());
            // Only addresses that come after the zone line are dropped; one already appended would
            // stay.
            iface.clear();
            continue;
        }
        // The whole word has to match, so "inet6" lines are passed over.
        if (iface.empty() || fields[0] != "inet")
            continue;
        std::string addr = fields[1];
        // The address may carry a prefix length, as in "A/24", of which only "A" is kept.
        size_t slash = addr.find('/');
        if (slash != std::string::npos)
            addr.erase(slash);
        strings::trim(addr, " \t");
        // A doubled blank after "inet" leaves no address in this field.
        if (addr.empty() || isUnreachable(addr))
            continue;
        out.push_back(addr);
        // `out` may already hold entries from the caller, so `found` collects this call's
        // addresses for the closing log line.
        found.push_back(addr);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Interface %s -> IP address: %s", "getHostIpAddress",
                iface.c_str(), addr.c_str());
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s", "getHostIpAddress",
            StringUtils::join(found, ", ").c_str());
    return 0;
}

int Host::saveAsXml(std::string& out)
{
    XmlCommand x("host", 0u);
    x.addAttr("name", getName());
    x.addAttr("ipaddress", getPrimaryIP());
    x.addAttr("ostype", getOSType());
    x.addAttr("osrelease", getOSRelease());
    x.addAttr("osversion", getOSVersion());
    x.addAttr("osarch", getOSArch());
    x.addAttr("cpu", getProcessorArch());
    x.addAttr("timezone", getTimezone());
    x.addAttr("isdst", getIsDst() ? "True" : "False");
    x.addAttr("hostuuid", getHostId());
    x.addAttr(CONNECTOR_CAPABILITY_OSAUTHENTICATION_CAPABLE, "True");
    std::string asmUser;
    // The attribute appears only when a user was found, so a reader has to cope without it. The
    // driver version below is optional in the same way.
    if (ASMHelper::getASMUser(asmUser))
        x.addAttr(ASM_OPTION_USERNAME, asmUser);
    std::string errorMsg, serverVersion, driverVersion, protocolVersion;
    if (vdsManager().getcbtversion(errorMsg, serverVersion, driverVersion, protocolVersion) == 0)
        x.addAttr(CONNECTOR_CBT_DRIVER_VERSION, driverVersion);
    if (ipAddresses_.size() > 1) {
        XmlCommand* alt = new XmlCommand("alternate-ipaddresses", 0u);
        for (const std::string& ip : ipAddresses_) {
            // The comparison is by value, so each entry equal to the primary is left out: of A, B
            // and C with A as primary, B and C are written.
            if (ip == primaryIPAddress_)
                continue;
            XmlCommand* e = new XmlCommand("ipaddress", 0u);
            e->addAttr("value", ip);
            alt->addChild(e);
        }
        x.addChild(alt);
    }
    out = x.serialize(false);
    return 0;
}
