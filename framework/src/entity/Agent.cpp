#include "framework/src/entity/Agent.h"

#include <ctime>

#include <ace/OS_NS_sys_time.h>

#include "agentutils/ConnectorConfig.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

const ACE_Time_Value kProcessStart = ACE_OS::gettimeofday();

std::string utcText(time_t t)
{
    struct tm tmv;
    char buf[256];
    if (::gmtime_r(&t, &tmv) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv) == 0)
        return std::string();
    return buf;
}

}  // namespace

ACE_Time_Value Agent::processStartTime()
{
    return kProcessStart;
}

Agent::Agent() : startTime_(processStartTime()) {}

Agent::Agent(const std::string& name, const std::string& displayName, const std::string& type,
             const std::string& description, const std::string& version, uint16_t servicePort,
             uint16_t protocolVersion)
    : ManagedEntity(name, displayName, type, description), version_(version), servicePort_(servicePort),
      protocolVersion_(protocolVersion), startTime_(processStartTime())
{
}

ACE_Time_Value Agent::getUptime() const
{
    return ACE_OS::gettimeofday() - startTime_;
}

int Agent::loadFromXml(const std::string&)
{
    return -1;
}

std::string Agent::getServicePortString() const
{
    return servicePort_ == 0 ? std::string() : XmlCommand::toString(servicePort_);
}

std::string Agent::getProtocolVersionString() const
{
    return protocolVersion_ == 0 ? std::string() : XmlCommand::toString(protocolVersion_);
}

std::string Agent::getUptimeString() const
{
    return XmlCommand::toString(static_cast<int64_t>(getUptime().sec()));
}

int Agent::saveAsXml(std::string& out)
{
    ConnectorConfig& cfg = KeldoraSingleton<ConnectorConfig>::ref();
    XmlCommand x("agent", 0u);
    x.addAttr("name", getName());
    x.addAttr("type", getType());
    x.addAttr("desc", getDescription());
    x.addAttr("port", getServicePortString());
    x.addAttr(AGENT_PROTOCOL_VERSION, getProtocolVersionString());
    x.addAttr("version", getVersion());
    x.addAttr("uptime", getUptimeString());
    x.addAttr(UPLOAD_DISC_UPLOAD_VERSION, cfg.getValue(ConnectorConfig::UPGRADE_VERSION));
    const int code = cfg.get<int>(ConnectorConfig::UPGRADE_CODE);
    if (code != -1)
        x.addAttrInt32(UPLOAD_DISC_ERROR_CODE, code);
    if (code != -1 && code != 0) {
        const char* msg = getQRNErrorMsg(code);
        x.addAttr(UPLOAD_DISC_ERROR_MESSAGE,
                  std::string(msg != nullptr ? msg : "") + ". " + cfg.getValue(ConnectorConfig::UPGRADE_ERROR));
    }
    const long long date = cfg.get<long long>(ConnectorConfig::UPGRADE_DATE);
    if (date != 0)
        x.addAttr(UPLOAD_DISC_INSTALL_DATE, utcText(static_cast<time_t>(date)));

    VdsManager& vds = vdsManager();
    XmlCommand* block = new XmlCommand(BLOCKCBT_ELEMENT, 0u);
    std::string errorMsg, serverVersion, driverVersion, protocolVersion;
    if (vds.getcbtversion(errorMsg, serverVersion, driverVersion, protocolVersion) == 0) {
        block->addAttr("state", "enabled");
        block->addAttr(CONNECTOR_CBT_DRIVER_VERSION, driverVersion);
    } else {
        block->addAttr("state", "disabled");
    }
    block->addAttr(BLOCKCBT_CAPABLE, vds.blockCbtSupported() ? BLOCKCBT_CAPABLE_TRUE : BLOCKCBT_CAPABLE_FALSE);
    XmlCommand* cbt = new XmlCommand(CONNECTOR_CBT_ELEMENT, 0u);
    cbt->addChild(block);
    x.addChild(cbt);
    out = x.serialize(false);
    return 0;
}
