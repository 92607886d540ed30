#include "qrn/common/config/LogSeq.h"

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"

int LogSeq::saveAsXml(std::string& savedXml) const
{
    XmlCommandPtr element(new XmlCommand(QUORVANE_LOG_SEQUENCE, 0u));
    if (!threadNum_.empty()) {
        element->addAttr(QUORVANE_LOG_THREAD, threadNum_);
        element->addAttr(QUORVANE_BEGIN_LSN, startSeq_);
        element->addAttr(QUORVANE_END_LSN, endSeq_);
    }
    element->addAttrUint64(QUORVANE_BEGIN_PIT, beginTime_);
    element->addAttrUint64(QUORVANE_END_PIT, endTime_);
    savedXml = element->serialize(false);
    return 0;
}
