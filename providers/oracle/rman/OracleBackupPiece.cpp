#include "providers/oracle/rman/OracleBackupPiece.h"

#include <strings.h>

#include <sstream>

#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/EncHelper.h"

namespace {

void addIfSet(XmlCommand& e, const std::string& name, const std::string& value)
{
    if (!value.empty()) e.addAttr(name, value);
}

const char* flag(bool v) { return v ? "true" : "false"; }

// Stream extraction from the start of the text; a text that does not start with a number gives 0.
template <typename T>
T extracted(const std::string& text)
{
    std::istringstream in(text);
    T v = 0;
    in >> v;
    return in.fail() ? 0 : v;
}

// An unsigned number read from its leading digits: a stream reads "-5" into an unsigned type
// as 2^64 - 5.
uint64_t leadingDigits(const std::string& text)
{
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos || !isdigit(static_cast<unsigned char>(text[start]))) return 0;
    return extracted<uint64_t>(text.substr(start));
}

}  // namespace

int OracleBackupPiece::saveAsMetaDataXml(std::string& xml) const
{
    XmlCommand root(ORACLE_BACKUP_META_DATA, 0u);
    addIfSet(root, ORACLE_BACKUP_META_SID, sid_);
    addIfSet(root, ORACLE_BACKUP_META_PRIMARYSID, primarysid_);
    addIfSet(root, ORACLE_BACKUP_META_HOST, hostName_);
    addIfSet(root, ORACLE_BACKUP_META_TYPE, backupType_);
    addIfSet(root, ORACLE_BACKUP_META_LOGSEQ_START, startLogSeq_);
    addIfSet(root, ORACLE_BACKUP_META_LOGSEQ_END, endLogSeq_);
    addIfSet(root, ORACLE_BACKUP_META_TAG, tag_);
    root.addAttrUint64(ORACLE_BACKUP_META_STARTTIME, toMillis(startTime_));
    root.addAttrUint64(ORACLE_BACKUP_META_COMPLETETIME, toMillis(completionTime_));
    root.addAttrUint64("archivecompletiontime", archiveCompletionTime_);
    addIfSet(root, "archivenextfromtime", nextfromtime_);
    root.addAttrUint64("existinglogstatingsize", existingLogStagingSize_);
    root.addAttrUint64("freelogstatingsize", freeLogStagingSize_);
    root.addAttrUint64("availablelogstatingsize", availableLogStagingSize_);
    addIfSet(root, APPLICATION_OPTION_USERNAME, username_);
    if (!password_.empty()) addIfSet(root, APPLICATION_OPTION_PASSWORD, OracleUtil::encrypt(password_));
    root.addAttrUint64(APPLICATION_BACKUP_OPTION_STAGINGDISK_SIZE, stagingVDiskSize_);
    root.addAttrInt32(ORACLE_BACKUP_OPTION_DB_INCARNATION, incarnation_);
    addIfSet(root, ORACLE_OPTION_SPFILE_PATH, spfilepath_);
    addIfSet(root, "DBID", dbid_);
    addIfSet(root, "DB_RECOVERY_FILE_DEST", fra_);
    root.addAttr(ORACLE_ASM_INSTANCE, flag(asminstance_));
    root.addAttr(ORACLE_USE_OMF, flag(useomf_));
    root.addAttr("israc", flag(isRAC_));
    addIfSet(root, "instancename", instanceName_);
    if (useASM_) root.addAttr("useasm", "true");
    if (isChild_) root.addAttr("ischild", "true");
    root.addAttr("BCT", flag(bct_));
    addIfSet(root, ORACLE_BACKUP_OPTION_RMAN_LOG, rmanLogLoc_);
    if (cdb_) {
        addIfSet(root, ORACLE_BACKUP_OPTION_CATALOG_DB, cdb_->getDBName());
        addIfSet(root, ORACLE_BACKUP_OPTION_CATALOG_USER, cdb_->getUserName());
        if (!cdb_->getPassword().empty())
            addIfSet(root, ORACLE_BACKUP_OPTION_CATALOG_PASSWORD, OracleUtil::encrypt(cdb_->getPassword()));
    }

    XmlCommand* sequences = new XmlCommand(QUORVANE_LOG_SEQUENCES, 0u);
    for (const std::shared_ptr<LogSeq>& seq : logSeqVec_) {
        if (!seq) continue;
        std::string text;
        seq->saveAsXml(text);
        XmlCommand* element = XmlCommand::deserialize(text);
        if (element == nullptr || element->name.empty()) {
            delete element;
            continue;
        }
        sequences->addChild(element);  // at the front: the range added last comes first
    }
    root.addChild(sequences);
    xml = root.serialize(false);
    return 0;
}

int OracleBackupPiece::loadFromMetaDataXml(const std::string& xml)
{
    const XmlCommandPtr root(XmlCommand::deserialize(xml));
    if (!root) return 0;
    const XmlCommand& e = *root;
    std::string v;
    const struct {
        std::string name;
        std::string* member;
    } texts[] = {
        {ORACLE_BACKUP_META_SID, &sid_},
        {ORACLE_BACKUP_META_PRIMARYSID, &primarysid_},
        {ORACLE_BACKUP_META_TAG, &tag_},
        {ORACLE_BACKUP_META_HOST, &hostName_},
        {ORACLE_BACKUP_META_TYPE, &backupType_},
        {ORACLE_BACKUP_META_LOGSEQ_START, &startLogSeq_},
        {ORACLE_BACKUP_META_LOGSEQ_END, &endLogSeq_},
        {APPLICATION_OPTION_USERNAME, &username_},
        {ORACLE_BACKUP_OPTION_RMAN_LOG, &rmanLogLoc_},
        {ORACLE_OPTION_SPFILE_PATH, &spfilepath_},
        {"instancename", &instanceName_},
        {"DBID", &dbid_},
        {"DB_RECOVERY_FILE_DEST", &fra_},
        {"archivenextfromtime", &nextfromtime_},
    };
    for (const auto& t : texts)
        if (OracleUtil::findValue(e, t.name, v) == 0) *t.member = v;

    if (OracleUtil::findValue(e, APPLICATION_OPTION_PASSWORD, v) == 0) {
        const std::string clear = OracleUtil::decrypt(v);
        password_ = clear.empty() ? v : clear;
    }
    if (OracleUtil::findValue(e, APPLICATION_BACKUP_OPTION_STAGINGDISK_SIZE, v) == 0)
        stagingVDiskSize_ = leadingDigits(v);
    const struct {
        std::string name;
        ACE_Time_Value* member;
    } times[] = {{ORACLE_BACKUP_META_STARTTIME, &startTime_}, {ORACLE_BACKUP_META_COMPLETETIME, &completionTime_}};
    for (const auto& t : times) {
        if (OracleUtil::findValue(e, t.name, v) != 0) continue;
        ACE_Time_Value tv = ACE_Time_Value::zero;
        if (!v.empty()) OracleUtil::toTimeValue(v, tv);
        *t.member = tv;
    }
    const struct {
        std::string name;
        bool* member;
    } flags[] = {{ORACLE_ASM_INSTANCE, &asminstance_}, {"israc", &isRAC_}, {"useasm", &useASM_},
                 {"ischild", &isChild_},          {"BCT", &bct_},      {ORACLE_USE_OMF, &useomf_}};
    for (const auto& f : flags)
        if (OracleUtil::findValue(e, f.name, v) == 0 && strcasecmp(v.c_str(), "true") == 0) *f.member = true;
    const struct {
        std::string name;
        uint64_t* member;
    } sizes[] = {{"existinglogstatingsize", &existingLogStagingSize_},
                 {"freelogstatingsize", &freeLogStagingSize_},
                 {"availablelogstatingsize", &availableLogStagingSize_}};
    for (const auto& s : sizes)
        if (OracleUtil::findValue(e, s.name, v) == 0) *s.member = leadingDigits(v);
    if (OracleUtil::findValue(e, ORACLE_BACKUP_OPTION_DB_INCARNATION, v) == 0) incarnation_ = extracted<int32_t>(v);

    std::string db;
    std::string user;
    std::string password;
    if (OracleUtil::findValue(e, ORACLE_BACKUP_OPTION_CATALOG_DB, db) == 0 && !db.empty() &&
        OracleUtil::findValue(e, ORACLE_BACKUP_OPTION_CATALOG_USER, user) == 0 && !user.empty() &&
        OracleUtil::findValue(e, ORACLE_BACKUP_OPTION_CATALOG_PASSWORD, password) == 0) {
        cdb_ = std::make_shared<CatalogDBInfo>(db, user, EncHelper::decodeDecryptAes256(password));
    }
    return 0;
}

std::string OracleBackupPiece::tagOfMetadataFile(const std::string& path)
{
    std::string text;
    if (OracleUtil::getConfigFileContent(path, text) != 0) text.clear();
    OracleBackupPiece piece;
    piece.loadFromMetaDataXml(text);
    return piece.getTag();
}
