#pragma once
#include <cstdint>
#include <string>

class XmlCommand;

// One SAN port of a host or of the appliance: an FC HBA port ("HBAPort", port
// and node WWN) or an iSCSI adapter ("IscsiAdapter", initiator IQN and portal IP).
class SanPortDetails {
public:
    enum SanPortType : uint32_t { TYPE_UNKNOWN = 0, TYPE_FC = 2, TYPE_ISCSI = 3 };
    enum SanPortState : int32_t { STATE_UNKNOWN = -1, STATE_OFFLINE = 0, STATE_ONLINE = 1 };

    SanPortDetails() = default;
    SanPortDetails(const SanPortDetails&) = default;
    SanPortDetails& operator=(const SanPortDetails&) = default;
    virtual ~SanPortDetails() = default;

    virtual SanPortType portType() const { return type; }
    virtual SanPortState portState() const { return state; }
    virtual bool portLoginStatus() const { return loginStatus; }
    virtual std::string iqnOrPortWwn() const { return iqnorportwwn; }
    virtual std::string iporNodeWwn() const { return ipornodewwn; }
    virtual bool isFC() const { return type == TYPE_FC; }
    virtual bool isISCSI() const { return type == TYPE_ISCSI; }
    virtual void setPortType(SanPortType t) { type = t; }
    virtual void setPortState(SanPortState s) { state = s; }
    virtual void setPortLoginStatus(bool b) { loginStatus = b; }
    virtual void setIqnOrPortWwn(const std::string& v) { iqnorportwwn = v; }
    virtual void setIpOrNodeWwn(const std::string& v) { ipornodewwn = v; }

    // The port as a complete XML text; empty for a port of unknown type.
    virtual std::string saveAsXml();
    virtual std::string toXmlHbaPort();
    virtual std::string toXmlIscsiAdapter();
    // 0 when the element was read as one of the two forms, 1 otherwise (the
    // record is then unchanged).
    virtual int fromXml(XmlCommand* element);
    virtual int fromXmlHbaPort(XmlCommand* element);
    virtual int fromXmlIscsiAdapter(XmlCommand* element);

private:
    std::string toXml(const char* elementName, const char* idAttr, const char* ipAttr) const;
    void applyStatus(const XmlCommand* element);

    std::string iqnorportwwn;
    std::string ipornodewwn;
    SanPortType type = TYPE_UNKNOWN;
    SanPortState state = STATE_UNKNOWN;
    bool loginStatus = false;
};
