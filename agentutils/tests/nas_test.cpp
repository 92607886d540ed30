/*
 * Feeds small XML texts to the NAS request, reply, volume and export classes and checks the
 * fields, return codes and mount option text that come out. Most tests take the same path: share()
 * and prop() build the text, parse() turns it into a tree, and a class reads that tree. The NFS
 * and SMB tests add a step, as init() takes a request that has already been read. The process-wide
 * logger is the one shared state; LogCapture redirects it for tests that look for a message.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agentutils/NASVolumeMap.h"
#include "agentutils/NFSOptions.h"
#include "agentutils/NasExport.h"
#include "agentutils/NasMountOptions.h"
#include "agentutils/NasMountReq.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

// The returned pointer owns the tree, so callers keep it in a variable for as long as they use a
// node pointer taken from it.
std::unique_ptr<XmlCommand> parse(const std::string& xml) {
    return std::unique_ptr<XmlCommand>(XmlCommand::deserialize(xml));
}

std::string text(const XmlCommand* node) { return node->serialize(true); }

// Captures what the process log receives while the object lives.
class LogCapture {
public:
    LogCapture() { KeldoraSingleton<KeldoraLogger>::ref().init(&out_); }
    // The destructor body runs before out_ is destroyed, so the logger is off this stream while
    // the stream still exists. It goes to std::cerr whatever was set before, so an inner
    // LogCapture would also end the capture of an outer one.
    ~LogCapture() { KeldoraSingleton<KeldoraLogger>::ref().init(&std::cerr); }
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// Both texts are pasted in unescaped. That lets a test pass a character reference such as &#10;
// through to the parser, but a quote or '<' inside a value would break the element.
std::string share(const std::string& attrs, const std::string& children = "") {
    return "<nas-share " + attrs + ">" + children + "</nas-share>";
}

NasMountReq request(const std::string& xml) {
    NasMountReq req;
    auto node = parse(xml);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failure the caller still gets the partly read request, so later checks of the
    // same test may fail too.
    EXPECT_EQ(0, req.fromXml(node.get())) << xml;
    return req;
}

std::string prop(const std::string& name, const std::string& value) {
    return "<nas-mount-prop propName=\"" + name + "\" propValue=\"" + value + "\"/>";
}

}  // namespace

// The device text follows the share type: nfs gives "server:path", cifs gives "//server/path". For
// cifs a slash is put in only when the path has none in front, so "a/b" and "/a/b" give the same
// device while "//a" keeps both slashes. The type is matched by case: "CIFS" is still read without
// an error but yields an empty device.
TEST(NasMountReq, ReadsSharesAndBuildsTheirDevice) {
    struct Case {
        std::string attrs;
        std::string device;
    } cases[] = {
        {R"(servername="filer1" sharepath="/export/a" type="nfs")", "filer1:/export/a"},
        {R"(servername="filer1" sharepath="/a/b" type="cifs")", "//filer1/a/b"},
        {R"(servername="filer1" sharepath="a/b" type="cifs")", "//filer1/a/b"},
        {R"(servername="filer1" sharepath="//a" type="cifs")", "//filer1//a"},
        {R"(servername="filer1" sharepath="/a" type="CIFS")", ""},
        {R"(servername="filer1" sharepath="/with space" type="nfs")", "filer1:/with space"},
    };
    for (const auto& c : cases) {
        NasMountReq req = request(share(c.attrs));
        EXPECT_EQ(c.device, req.getUnixDev()) << c.attrs;
        EXPECT_TRUE(req.getProps().empty());
    }
}

TEST(NasMountReq, RefusesMissingAndForbiddenValues) {
    // In these cases 359 means a value was present but refused for its content. 1 means that an
    // attribute is missing or the element isn't a nas-share.
    struct Case {
        std::string xml;
        int rc;
        std::string warning;  // expected in the log, when not empty
    } cases[] = {
        {share(R"(servername="a;b" sharepath="/x" type="nfs")"), 359, ""},
        {share(R"(servername="10.0.0.1/x" sharepath="/x" type="nfs")"), 359, ""},
        // Ahead of ":path" it would be read as the mount command's own options.
        {share(R"(servername="-orw,suid" sharepath="/x" type="nfs")"), 359, ""},
        {share(R"(servername="-" sharepath="/x" type="nfs")"), 359, ""},
        {share(R"(sharepath="/x" type="nfs")"), 1, "NasMountReq: serverName attr missing"},
        {share(R"(servername="f" sharepath="/x'y" type="nfs")"), 359, ""},
        {share(R"(servername="f" type="nfs")"), 1, "NasMountReq: sharePath attr missing"},
        {share(R"(servername="f" sharepath="/x")"), 1, "NasMountReq: shareType attr missing"},
        {share(R"(servername="f" sharepath="/x" type="cifs" username="a b")"), 359, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs" clientmountpoint="/mnt/it's")"), 359, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs")", R"(<nas-mount-prop propName="ro"/>)"), 1,
         "NasMountReq: prop value attr missing"},
        {share(R"(servername="f" sharepath="/x" type="nfs")", R"(<nas-mount-prop propValue="true"/>)"), 1,
         "NasMountReq: prop name attr missing"},
        // Values that would end up in a mount command or name a folder on this host.
        // The identifiers name the job's volume set and volume, a file system's by its mount
        // point; no folder here is named after them.
        {share(R"(servername="f" sharepath="/x" type="nfs" id="/srv/data" volumeid="/srv/data")"), 0, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs" id="../../etc" volumeid="a/b")"), 0, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs" clientmountpoint="relative/dir")"), 359, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs" clientmountpoint="/mnt/../etc")"), 359, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs" clientmountpoint="/etc")"), 359, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs" clientmountpoint="/usr/bin/")"), 359, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs" clientmountpoint="/proc/1")"), 359, ""},
        // A "." leads to the same folder as without it: past the system-folder check, and a
        // mount point the mount table never shows, so no unmount would find the share again.
        {share(R"(servername="f" sharepath="/x" type="nfs" clientmountpoint="/./etc")"), 359, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs" clientmountpoint="/kdr/./mnt")"), 359, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs" clientmountpoint="/home/.")"), 359, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs" clientmountpoint="/srv/./data")"), 359, ""},
        // A line break or tab would split the share's mount-table line: no reader finds it again.
        {share("servername=\"f&#10;g\" sharepath=\"/x\" type=\"nfs\""), 359, ""},
        {share("servername=\"f&#9;g\" sharepath=\"/x\" type=\"nfs\""), 359, ""},
        {share("servername=\"f\" sharepath=\"/x&#10;y\" type=\"nfs\""), 359, ""},
        {share("servername=\"f\" sharepath=\"/x&#13;y\" type=\"nfs\""), 359, ""},
        {share("servername=\"f\" sharepath=\"/x&#9;y\" type=\"nfs\""), 359, ""},
        {share("servername=\"f\" sharepath=\"/x\" type=\"nfs\" clientmountpoint=\"/srv/a&#10;b\""), 359, ""},
        {share("servername=\"f\" sharepath=\"/x\" type=\"nfs\" clientmountpoint=\"/srv/a&#9;b\""), 359, ""},
        {share("servername=\"f\" sharepath=\"/x\" type=\"nfs\" clientmountpoint=\"/srv/a\x7f\""), 359, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs")", prop("opaqueoptions", "rw suid")), 359, ""},
        {share(R"(servername="f" sharepath="/x" type="nfs")", prop("sec", "sys;reboot")), 359, ""},
        {"<nas-mount servername=\"f\" sharepath=\"/x\" type=\"nfs\"/>", 1, ""},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so a warning logged by an earlier case can't satisfy the
        // search of a later one. It has to exist before fromXml() runs.
        LogCapture log;
        NasMountReq req;
        auto node = parse(c.xml);
        EXPECT_EQ(c.rc, req.fromXml(node.get())) << c.xml;
        if (!c.warning.empty()) {
            EXPECT_NE(std::string::npos, log.str().find(c.warning)) << c.xml;
        }
    }
}

// A failed fromXml() doesn't roll back. A caller that goes on after a non-zero code holds a
// half-filled request, so the code has to be checked before the fields are used.
TEST(NasMountReq, KeepsWhatWasReadBeforeAFailureAndClearsTheBadField) {
    NasMountReq req;
    auto node = parse(share(R"(servername="f" sharepath="/x" type="nfs" username="bad;user")"));
    EXPECT_EQ(359, req.fromXml(node.get()));
    EXPECT_EQ("f", req.getServerName());
    EXPECT_EQ("nfs", req.getType());
    EXPECT_EQ("", req.getUsername());

    NasMountReq partial;
    node = parse(share(R"(servername="f" sharepath="/x" type="nfs")",
                       prop("ro", "true") + R"(<nas-mount-prop propName="hard"/>)"));
    // The first property is complete and stays in the list. The second has no propValue, so
    // reading ends with 1 and no half-built entry is added.
    EXPECT_EQ(1, partial.fromXml(node.get()));
    ASSERT_EQ(1u, partial.getProps().size());
    EXPECT_EQ("ro", partial.getProps()[0].propName);
}

TEST(NasMountReq, AcceptsTheMountPointsAnApplianceUses) {
    // These must pass the same check that refuses "/etc" and "/usr/bin/" above. "/export/home2"
    // also shows that a folder name ending in a digit is fine.
    for (const char* mp : {"/kdr/mnt/mountpoint_42", "/mnt", "/data/restore", "/export/home2"}) {
        NasMountReq req;
        // The raw string leaves the clientmountpoint value open; the quote added after mp closes
        // it.
        auto node = parse(share(std::string(R"(servername="f" sharepath="/x" type="nfs" id="app-1.2_3" clientmountpoint=")") +
                                mp + "\""));
        EXPECT_EQ(0, req.fromXml(node.get())) << mp;
        EXPECT_EQ(mp, req.getClientMountPoint());
    }
}

TEST(NasMountReq, WritesItselfBackWithPropertiesReversed) {
    NasMountReq req = request(share(R"(servername="f" sharepath="/x" type="nfs" id="7")",
                                    prop("p1", "a") + prop("p2", "b")));
    // toXmlNode() hands over a new tree, which the caller has to free.
    std::unique_ptr<XmlCommand> node(req.toXmlNode());
    // children is the first child and next its sibling. Properties read as p1, p2 are written as
    // p2, p1, so code that depends on their order must allow for the reversal.
    ASSERT_EQ("p2", node->children->optValue("propName", ""));
    ASSERT_EQ("p1", node->children->next->optValue("propName", ""));
    // Every attribute is set, the empty ones too (the writer leaves those out).
    EXPECT_EQ(8u, node->getAttributes().size());
    EXPECT_EQ(1u, node->getAttributes().count("password"));

    NasMountReq copy;
    // Reads the tree directly and not its text, so the empty attributes are still in it. The 0
    // shows that an empty user name, password or mount point is accepted as not given.
    EXPECT_EQ(0, copy.fromXml(node.get()));
    EXPECT_EQ("f:/x", copy.getUnixDev());
    EXPECT_EQ(2u, copy.getProps().size());
}

TEST(NasMountReply, WritesFourAttributesAndNoType) {
    NasMountReply reply;
    reply.setMountPoint("/kdr/mnt/x");
    reply.setShareType("nfs");
    auto node = parse(reply.toXml());
    // Fatal, since the next lines dereference node.
    ASSERT_TRUE(node);
    EXPECT_EQ("nas-mount", node->name);
    EXPECT_EQ("/kdr/mnt/x", node->optValue("mountpoint", ""));
    // The share type was set above, yet the reply doesn't write it: a reader of the XML learns the
    // mount point but not the type.
    EXPECT_EQ(0u, node->getAttributes().count("type"));

    NasMountReply back;
    EXPECT_EQ(0, back.fromXml(node.get()));
    EXPECT_EQ("/kdr/mnt/x", back.getMountPoint());
    // A reply is read from nas-mount only; the request's element name is refused with 1.
    auto other = parse("<nas-share/>");
    EXPECT_EQ(1, back.fromXml(other.get()));
}

// Pins the exact option text, order included, so a new option or a changed default shows up in
// nearly every case below.
TEST(NFSMountReq, OptionTextFromProperties) {
    const std::string base = R"(servername="f" sharepath="/x" type="nfs")";
    const std::string defaults =
        "ro,soft,llock,intr,nosuid,vers=3,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,"
        "acdirmin=30,acdirmax=60";
    // Properties apply in order and the last one wins: version 0 then 4 gives "vers=4". A version
    // of 0 alone leaves "vers" out, as 0 does for the four attribute cache times, but timeo 0 is
    // written as "timeo=0" because its unset value is -1.
    struct Case {
        std::string props;
        std::string options;
    } cases[] = {
        // Without "suid" the share's set-id programs and device files stay powerless: the
        // host's mount allows them unless told not to.
        {"", defaults},
        {prop("ro", "false") + prop("hard", "true"),
         "rw,hard,llock,intr,nosuid,vers=3,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,"
         "acdirmin=30,acdirmax=60"},
        {prop("ro", "TRUE"), "rw," + defaults.substr(3)},
        {prop("lock", "true") + prop("ac", "false"),
         "ro,soft,noac,intr,nosuid,vers=3,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,"
         "acdirmin=30,acdirmax=60"},
        {prop("cto", "false"),
         "ro,soft,llock,intr,nocto,nosuid,vers=3,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,"
         "acdirmin=30,acdirmax=60"},
        {prop("timeo", "0"),
         "ro,soft,llock,intr,nosuid,vers=3,proto=tcp,timeo=0,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,"
         "acdirmin=30,acdirmax=60"},
        {prop("version", "0") + prop("version", "4"),
         "ro,soft,llock,intr,nosuid,vers=4,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,"
         "acdirmin=30,acdirmax=60"},
        {prop("version", "0"),
         "ro,soft,llock,intr,nosuid,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,acdirmin=30,"
         "acdirmax=60"},
        {prop("acregmin", "0") + prop("acregmax", "0") + prop("acdirmin", "0") + prop("acdirmax", "0"),
         "ro,soft,llock,intr,nosuid,vers=3,proto=tcp,rsize=1048576,wsize=1048576,async"},
        {prop("rsize", "65536") + prop("port", "2049") + prop("retrans", "5") + prop("bg", "true") +
             prop("async", "false") + prop("sec", "krb5") + prop("suid", "true"),
         "ro,soft,llock,intr,suid,vers=3,sec=krb5,proto=tcp,rsize=65536,wsize=1048576,port=2049,bg,retrans=5,"
         "sync,acregmin=3,acregmax=60,acdirmin=30,acdirmax=60"},
        // A number's leading digits count, as the mount command reads them.
        {prop("version", "4.1") + prop("timeo", "600s") + prop("retrans", "5x"),
         "ro,soft,llock,intr,nosuid,vers=4,proto=tcp,timeo=600,rsize=1048576,wsize=1048576,retrans=5,async,acregmin=3,"
         "acregmax=60,acdirmin=30,acdirmax=60"},
        // No digit, a minus for an unsigned option, or too large: dropped, never wrapped.
        {prop("rsize", "-1") + prop("timeo", "soon") + prop("wsize", "99999999999999999999") +
             prop("version", ".4") + prop("port", "-2049"),
         defaults},
        // A value that would bring options of its own, such as device files, is dropped.
        {prop("sec", "sys,devices") + prop("proto", "tcp,setuid"),
         "ro,soft,llock,intr,nosuid,vers=3,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,acdirmin=30,"
         "acdirmax=60"},
        {prop("opaqueoptions", "rw,hard,vers=4"), "rw,hard,vers=4,nosuid"},
        {prop("opaqueoptions", "rw,suid,dev,nosuid,setuid,devices"), "rw,nosuid"},
        {prop("opaqueoptions", "suid"), "nosuid"},
        // The mount reads "suid=1" as "suid", and the last of two opposite options wins.
        {prop("opaqueoptions", "nosuid,suid=1"), "nosuid"},
        {prop("opaqueoptions", "rw,devices=on,nosuid,setuid"), "rw,nosuid"},
    };
    // Booleans match the lower-case "true" alone, so ro="TRUE" counts as false and gives "rw";
    // substr(3) in that case cuts the "ro," off the defaults. A refused number falls back to its
    // default, as version ".4" still gives "vers=3". A refused proto text doesn't: "tcp,setuid"
    // removes "proto" from the line altogether.
    for (const auto& c : cases) {
        NFSMountReq nfs;
        // request() expects a clean read, so a comma in a value such as "sys,devices" gets past
        // fromXml(); it is the NFS side that drops it.
        nfs.init(request(share(base, c.props)));
        // Opaque options replace the whole default line and aren't merged with it. The set-id and
        // device words are taken out and a single "nosuid" goes at the end, so
        // "rw,suid,dev,nosuid,setuid,devices" becomes "rw,nosuid".
        EXPECT_EQ(c.options, nfs.getMountOptionsStr()) << c.props;
    }
}

TEST(NFSMountReq, ReadsOneRequestAtATimeAndKeepsNoCredentials) {
    NasMountReq req = request(share(R"(servername="f" sharepath="/x" type="nfs" username="u" password="p")",
                                    prop("cto", "false") + prop("timeo", "30")));
    NFSMountReq nfs;
    nfs.init(req);
    // It is cto="false" that turns this flag off; the request holds no property named after it.
    EXPECT_FALSE(nfs.isReaddirPlus());
    EXPECT_EQ(30, nfs.getTimeout());
    // The request carried "u" and "p", but the NFS form doesn't take them over. The SMB form does.
    EXPECT_EQ("", nfs.getUsername());
    EXPECT_EQ("", nfs.getPassword());
    // A second init() starts from the defaults again. Without that reset, the timeout of 30 and
    // the cleared flag would leak from the first share into this one.
    nfs.init(request(share(R"(servername="g" sharepath="/y" type="nfs")")));
    EXPECT_TRUE(nfs.isReaddirPlus());
    EXPECT_EQ(-1, nfs.getTimeout());
    EXPECT_EQ("g", nfs.getServerName());
}

TEST(NFSMountReq, OpaqueOptionsAreLogged) {
    LogCapture log;
    NFSMountReq nfs;
    nfs.init(request(share(R"(servername="f" sharepath="/x" type="nfs")", prop("opaqueoptions", "ro"))));
    // The message is written by this call, so log must still be alive here. It shows the options
    // as they were received, while the returned text already has "nosuid" added.
    EXPECT_EQ("ro,nosuid", nfs.getMountOptionsStr());
    EXPECT_NE(std::string::npos, log.str().find("getMountOptionsStr: Opaque options ro"));
}

// Sets some properties and leaves others out, to check both the values read and the defaults in
// one request.
TEST(SMBMountReq, DefaultsPropertiesAndCredentials) {
    SMBMountReq smb;
    smb.init(request(share(R"(servername="f" sharepath="/s" type="cifs" username="bob" password="secret")",
                           prop("setuids", "true") + prop("uid", "1000") + prop("gid", "-5") +
                               prop("brl", "false") + prop("domain", "CORP") + prop("rsize", "x"))));
    EXPECT_EQ("bob", smb.getUsername());
    EXPECT_EQ("secret", smb.getPassword());
    EXPECT_TRUE(smb.setUids());
    EXPECT_EQ(1000, smb.getUid());
    // uid and gid are signed, so "-5" is kept as it is.
    EXPECT_EQ(-5, smb.getGid());
    EXPECT_FALSE(smb.isBRL());
    EXPECT_EQ("CORP", smb.getDomain());
    // "x" holds no number, and the read size stays at 0 without init() reporting anything.
    EXPECT_EQ(0u, smb.getReadsize());
    EXPECT_TRUE(smb.isRo());
    EXPECT_TRUE(smb.isPerm());
    EXPECT_TRUE(smb.isPosixPaths());
    EXPECT_EQ(-1, smb.getAttrCacheTimeout());
}

// The connector form keeps everything in attributes, the other one puts the parent volume and
// junction path in child elements. They aren't interchangeable: the mount point and export path
// survive only the first.
TEST(NASVolumeMap, BothFormsRoundTrip) {
    auto flat = parse(R"(<volume name="v1" uuid="u1" mountpoint="/m" junctionPath="null" parentVolume="p" )"
                      R"(relativePath="/" exportPath="/e"/>)");
    NASVolumeMap map;
    ASSERT_EQ(0, map.fromConnectorXmlNode(flat.get()));
    // The connector form keeps the word "null" as plain text. The nested form further down reads
    // the same word as an empty path.
    EXPECT_EQ("null", map.getJunctionPath());
    // True because the relative path is exactly "/". The check at the end of this test shows that
    // "//" doesn't count.
    EXPECT_TRUE(map.isBaseVolume());
    std::unique_ptr<XmlCommand> again(map.toConnectorXmlNode());
    EXPECT_EQ(flat->getAttributes(), again->getAttributes());

    map.setJunctionPath("/vol/v1");
    std::unique_ptr<XmlCommand> nested(map.toXmlNode());
    EXPECT_EQ("parent-volume", nested->children->name);
    EXPECT_EQ("junction-path", nested->children->next->name);
    NASVolumeMap fresh;
    ASSERT_EQ(0, fresh.fromXmlNode(nested.get()));
    EXPECT_EQ("v1", fresh.getVolName());
    EXPECT_EQ("/vol/v1", fresh.getJunctionPath());
    EXPECT_EQ("p", fresh.getParentVolume());
    // Both were set on map, so their being empty here shows that the nested form loses them.
    EXPECT_EQ("", fresh.getMntpt());
    EXPECT_EQ("", fresh.getExportPath());

    auto nulls = parse("<volume name=\"v\"><junction-path>null</junction-path></volume>");
    NASVolumeMap n;
    // Set beforehand to show that a missing parent-volume element leaves the old value in place. A
    // map used for a second read can therefore carry over fields from the first.
    n.setParentVolume("kept");
    ASSERT_EQ(0, n.fromXmlNode(nulls.get()));
    EXPECT_EQ("", n.getJunctionPath());
    EXPECT_EQ("kept", n.getParentVolume());
    auto wrong = parse("<volumes/>");
    // Both readers check the element name, and "volumes" is not "volume".
    EXPECT_EQ(1, n.fromXmlNode(wrong.get()));
    EXPECT_EQ(1, n.fromConnectorXmlNode(wrong.get()));
    n.setRelativePath("//");
    EXPECT_FALSE(n.isBaseVolume());
}

// Reads one tree with elements that are odd on purpose, then writes a rule back, to show what is
// skipped, what is kept and what is left out on writing.
TEST(NasExport, ReadsAndWritesTheExportTree) {
    auto node = parse(
        R"(<modifyexports backupname="img1">)"
        R"(<exportvolume mountpoint="/data" subdirpath="x" objectid="o1">)"
        R"(<exportrule protocol="nfs" exportedname="/data/x">)"
        R"(<client name="c1" negate="false"><exportprop name="sync" value="true"/><exportprop value="orphan"/>)"
        R"(<exportprop name="mountpoint" value="/m"/><nas-mount-prop propName="ro"/></client>)"
        R"(<client name="c2"/><user name="u1" uuid="s3cret"><access mode="rw"/></user>)"
        R"(</exportrule><other/></exportvolume><notavolume/></modifyexports>)");
    ExportOptions options;
    options.populateExportOptions(node.get());
    EXPECT_EQ("img1", options.getBackupImageName());
    // Children of modifyexports are checked by name, so notavolume is skipped.
    ASSERT_EQ(1u, options.getExportVolumes().size());
    ExportVolume& volume = options.getExportVolumes()[0];
    // The attribute is missing, which gives "false". When it is present but empty it stays empty,
    // as the next test checks.
    EXPECT_EQ("false", volume.getAllVolumes());
    EXPECT_EQ("/data/x", volume.getMountPath());
    // Inside a volume the child name isn't checked: the "other" element counts as a rule too, with
    // an empty protocol. Code that walks the rules must expect one like that.
    ASSERT_EQ(2u, volume.getExportRules().size());
    EXPECT_EQ("", volume.getExportRules()[1].getProtocol());
    ExportRule& rule = volume.getExportRules()[0];
    EXPECT_TRUE(rule.isNFS());
    ASSERT_EQ(2u, rule.getExportClients().size());
    ExportClient& c1 = rule.getExportClients()[0];
    // Three exportprop elements were given, and the one without a name is dropped. The
    // "mountpoint" property is kept in memory and is left out only on writing.
    ASSERT_EQ(2u, c1.getExportProps().size());
    ASSERT_EQ(1u, c1.getMountProps().size());
    // A mount property without a value is accepted here and reads as false, whereas NasMountReq
    // refuses the same element with 1.
    EXPECT_FALSE(c1.getMountProps()[0].toBool());
    // The password arrives in the user's uuid attribute.
    EXPECT_EQ("s3cret", rule.getExportUsers()[0].getPassword());

    std::unique_ptr<XmlCommand> rewritten(rule.toXmlNode());
    const std::string xml = text(rewritten.get());
    // Children come out last first; the password and the mount-point property never.
    EXPECT_LT(xml.find("u1"), xml.find("c2"));
    // find() returns npos for missing text, which is larger than any position. The two comparisons
    // therefore also prove that u1 and c2 were written.
    EXPECT_LT(xml.find("c2"), xml.find("c1"));
    EXPECT_EQ(std::string::npos, xml.find("s3cret"));
    EXPECT_EQ(std::string::npos, xml.find("/m\""));
    std::unique_ptr<XmlCommand> client(c1.toXmlNode());
    // Export properties are written before mount properties and each new child goes in front, so
    // the mount property leads.
    EXPECT_EQ("nas-mount-prop", client->children->name);
}

TEST(NasExport, VolumesAndFlags) {
    ExportVolume a, b;
    a.setMountPoint("/a");
    a.setSubDirPath("b");
    b.setMountPoint("/a/b");
    // "/a" plus "b" and a plain "/a/b" join to the same path, yet sameVol() tells them apart.
    // Equal mount paths alone don't make two volumes the same.
    EXPECT_EQ(a.getMountPath(), b.getMountPath());
    EXPECT_FALSE(a.sameVol(b));
    ExportVolume slash;
    slash.setMountPoint("/mnt/a/");
    slash.setSubDirPath("x");
    // The join puts in a slash without looking at the end of the mount point, so the double slash
    // stays. Comparing such paths as text would miss a match with "/mnt/a/x".
    EXPECT_EQ("/mnt/a//x", slash.getMountPath());

    ExportProp p("sync", "TRUE");
    // Only the lower-case "true" counts, as with the mount properties.
    EXPECT_FALSE(p.getValueBool());
    p.setBool("sync", true);
    EXPECT_TRUE(p.getValueBool());

    auto rule = parse("<exportrule protocol=\"nfs\"/>");
    ExportVolume none;
    EXPECT_EQ(1, none.populateExportVolume(rule.get()));
    EXPECT_TRUE(none.getExportRules().empty());
    auto empty = parse("<exportvolume allvolumes=\"\"/>");
    EXPECT_EQ(0, none.populateExportVolume(empty.get()));
    EXPECT_EQ("", none.getAllVolumes());
    // The volume has no rules, so index 5 is out of range; the call must return without touching
    // anything.
    none.setExportRuleExportedName(5, "ignored");
}

// The second case shows why ".." is refused even behind a harmless first part: /d/a/../../etc goes
// up from /d/a to /d, then to the root, and ends in /etc.
TEST(NasExport, RefusesValuesThatWouldLeaveTheVolumeOrAddOptions) {
    for (const char* bad : {R"(<exportvolume mountpoint="/d" subdirpath="/etc"/>)",
                            R"(<exportvolume mountpoint="/d" subdirpath="a/../../etc"/>)",
                            R"(<exportvolume mountpoint="/d"><exportrule><client name="c">)"
                            R"(<exportprop name="anonuid" value="0 -o rw"/></client></exportrule></exportvolume>)",
                            R"(<exportvolume mountpoint="/d"><exportrule><client name="c">)"
                            R"(<nas-mount-prop propName="sec" propValue="sys`id`"/></client></exportrule></exportvolume>)"}) {
        auto node = parse(bad);
        ExportVolume volume;
        // In the last two cases the refused value sits three levels down, in a client's property.
        // The 1 has to be passed up through client and rule to reach this call.
        EXPECT_EQ(1, volume.populateExportVolume(node.get())) << bad;
    }
}

TEST(NFSOptions, ClientAndServerElements) {
    NFSOptions nfs;
    auto opts = parse(R"(<opts><client/><client ro="yes" clientip="10.1.1.1"/><client ro="1" clientip=""/></opts>)");
    std::vector<NasMountProp> mount = nfs.populateMountOptions(opts, "SunOS");
    // The lists of all client elements are joined into one. Each gives 16 entries, and the second
    // one more for its address; the empty clientip of the third adds nothing.
    ASSERT_EQ(16u + 17u + 16u, mount.size());
    const std::vector<std::pair<std::string, std::string>> first = {
        {"ro", "false"},     {"hard", "true"},     {"async", "true"},   {"intr", "false"},
        {"lock", "false"},   {"proto", "tcp"},     {"sec", "sys"},      {"version", "3"},
        {"rsize", "32768"},  {"wsize", "32768"},   {"timeo", "600"},    {"retrans", "2"},
        {"acregmin", "3"},   {"acregmax", "60"},   {"acdirmin", "30"},  {"acdirmax", "60"}};
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].first, mount[i].propName);
        EXPECT_EQ(first[i].second, mount[i].propValue);
    }
    // Index 16 is the second client's "ro": "yes" counts as true. The third client's list starts
    // at 16 + 17 = 33, and its "1" counts as false.
    EXPECT_EQ("true", mount[16].propValue);
    // The address goes in after "version", at position 8 of that client's list, and moves its
    // later entries up by one. Positions behind it therefore differ between clients.
    EXPECT_EQ("clientip", mount[16 + 8].propName);
    EXPECT_EQ("false", mount[33].propValue);

    auto hpux = parse("<opts><client/></opts>");
    mount = nfs.populateMountOptions(hpux, "HPUX");
    ASSERT_EQ(17u, mount.size());
    EXPECT_EQ("forcedirectio", mount[3].propName);
    // The platform name is matched by case: "HPUX" adds forcedirectio, "hpux" gets the plain 16.
    EXPECT_EQ(16u, nfs.populateMountOptions(hpux, "hpux").size());

    auto servers = parse(R"(<opts><server/><server rootsquash="ROOT_SQUASH"/><server rootsquash="all_squash" )"
                         R"(serverip="1.2.3.4" anonuid="99"/></opts>)");
    std::vector<ExportProp> exp = nfs.populateExportOptions(servers);
    // Six flags for each server element; the third adds serverip, rootsquash, allsquash and
    // anonuid.
    ASSERT_EQ(6u + 6u + 10u, exp.size());
    // Covers the second server too: "ROOT_SQUASH" in capitals isn't recognised and adds no entry.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ("false", exp[i].getValue());
    EXPECT_EQ("serverip", exp[18].getName());
    EXPECT_EQ("rootsquash", exp[19].getName());
    // The third list starts at 12, so its four extra entries are 18 to 21. The single value
    // "all_squash" turns on both squash entries.
    EXPECT_EQ("true", exp[19].getValue());
    EXPECT_EQ("allsquash", exp[20].getName());
    EXPECT_EQ("true", exp[20].getValue());
    EXPECT_EQ("anonuid", exp[21].getName());
}

TEST(NFSOptions, DefaultsAndExportedMaps) {
    NFSOptions nfs;
    std::vector<ExportProp> exp;
    std::vector<NasMountProp> mnt;
    nfs.populateNASExportMountOptions(exp, mnt, "SunOS");
    ASSERT_EQ(10u, exp.size());
    // Here rootsquash holds a word and not "true" or "false", unlike the entry built from a server
    // element.
    EXPECT_EQ("rootsquash", exp[7].getName());
    EXPECT_EQ("no_root_squash", exp[7].getValue());
    EXPECT_EQ(16u, mnt.size());

    {
        LogCapture log;
        std::vector<ExportVolume> volumes;
        EXPECT_EQ(1152, nfs.getNASPropsFromExportedMap("<modifyexports><user uuid=\"pw\"/></modifyexports>",
                                                       volumes, exp, mnt));
        EXPECT_NE(std::string::npos, log.str().find("getNASPropsFromExportedMap: Invalid exported map"));
        // The refused map held a uuid, the attribute that carries a user's password, so its value
        // must stay out of the log message.
        EXPECT_EQ(std::string::npos, log.str().find("\"pw\""));
        EXPECT_EQ(1152, nfs.getNASPropsFromExportedMap("not xml", volumes, exp, mnt));
        // Neither refusal touched the output lists: the ten defaults from above are still there.
        EXPECT_EQ(10u, exp.size());
    }

    std::vector<ExportVolume> volumes;
    EXPECT_EQ(0, nfs.getNASPropsFromExportedMap("<exportedmap/>", volumes, exp, mnt));
    // An empty map is a success and also keeps the defaults, so a return of 0 doesn't mean the
    // lists were filled from the map.
    EXPECT_EQ(10u, exp.size());
    const std::string map =
        R"(<exportedmap><exportvolume mountpoint="/a"><exportrule><client name="c1"><exportprop name="sync" value="true"/>)"
        R"(</client></exportrule></exportvolume><exportvolume mountpoint="/b"><exportrule><client name="c2">)"
        R"(<exportprop name="readonly" value="true"/><nas-mount-prop propName="hard" propValue="true"/>)"
        R"(</client><client name="c3"/></exportrule></exportvolume></exportedmap>)";
    EXPECT_EQ(0, nfs.getNASPropsFromExportedMap(map, volumes, exp, mnt));
    EXPECT_EQ(2u, volumes.size());
    // The list is replaced, not extended: the ten defaults and c1's "sync" are gone and c2's
    // single property remains. c3 comes last but has no properties, and it doesn't clear what c2
    // left.
    ASSERT_EQ(1u, exp.size());
    EXPECT_EQ("readonly", exp[0].getName());
    // The 16 default mount options give way in the same manner to c2's "hard".
    ASSERT_EQ(1u, mnt.size());
    EXPECT_EQ("hard", mnt[0].propName);
}
