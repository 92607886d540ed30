// The file-system application entities and their XML.

#include <memory>

#include <gtest/gtest.h>

#include "framework/src/entity/Component.h"
#include "framework/src/entity/FilesetDesc.h"
#include "framework/src/entity/ManagedEntity.h"
#include "providers/FileSystem.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/EncHelper.h"
#include "providers/tests/SyncerTestSupport.h"

namespace {

// The returned pointer owns the parsed command. A failed save is recorded without stopping the
// test, and callers dereference the result at once.
std::unique_ptr<XmlCommand> xmlOf(Application& app) {
    std::string xml;
    EXPECT_EQ(0, app.saveAsXml(xml));
    return std::unique_ptr<XmlCommand>(XmlCommand::deserialize(xml));
}

TEST(FileSystemEntityTest, ConstructorsGiveNameTypeAndCredentials) {
    const std::string user = "u", password = "p";
    FileSystem fs("/data", &user, &password);
    EXPECT_EQ("/data", fs.getName());
    EXPECT_EQ("FileSystem", fs.getType());
    EXPECT_EQ("FileSystem", fs.getDisplayType());
    EXPECT_EQ("u", fs.getUsername());
    EXPECT_EQ("p", fs.getPassword());
    EXPECT_TRUE(fs.isProtectable());
    EXPECT_EQ(FileSystem::NONE, fs.getFs_type());
    EXPECT_EQ(-1, fs.loadFromXml("<application name=\"x\"/>"));

    ManagedEntity nfsEntity;
    nfsEntity.setIdentity("srv:/export", "", "NFS");
    // The entity says "NFS", yet the object reports "FileSystem": the type follows the class being
    // built, as the NFS object made from the same entity shows.
    FileSystem fromEntity(nfsEntity);
    EXPECT_EQ("srv:/export", fromEntity.getName());
    EXPECT_EQ("FileSystem", fromEntity.getType());
    EXPECT_EQ("", fromEntity.getUsername());
    NFS nfs(nfsEntity);
    EXPECT_EQ("NFS", nfs.getType());
    EXPECT_EQ("NFS", nfs.getDisplayType());
    CIFS cifs("//srv/share", nullptr, nullptr);
    EXPECT_EQ("CIFS", cifs.getType());
}

TEST(FileSystemEntityTest, SizesAreTheSumsOfTheComponents) {
    FileSystem fs("/data", nullptr, nullptr);
    // Starting from 7 shows that computeSizes overwrites its outputs: adding to them would leave 7
    // where 0 is expected for a file system without components.
    uint64_t total = 7, free = 7;
    fs.computeSizes(total, free);
    EXPECT_EQ(0u, total);
    EXPECT_EQ(0u, free);
    auto fileset = std::make_shared<FilesetDesc>("/data", "*", true, true);
    fs.addPhysicalComponent(std::make_shared<PhysicalComponent>("a", "a", "Mountpoint", "", 100, 0, fileset, false));
    fs.addPhysicalComponent(std::make_shared<PhysicalComponent>("b", "b", "Mountpoint", "", 50, 0, fileset, false));
    // The same variables are passed again, and the total must be 100 + 50 = 150.
    fs.computeSizes(total, free);
    EXPECT_EQ(150u, total);
}

TEST(FileSystemEntityTest, OnlyALocalFileSystemCanBeABootVolume) {
    FileSystem root("/", nullptr, nullptr);
    root.setBootVolume();
    EXPECT_EQ("true", xmlOf(root)->optValue("isbootvolume", ""));
    EXPECT_EQ("FileSystem", xmlOf(root)->optValue("friendlytype", ""));
    EXPECT_EQ("false", xmlOf(root)->optValue("iscustomapp", ""));
    NFS share("srv:/", nullptr, nullptr);
    share.setBootVolume();
    // The default "absent" differs from any value the flag would be written with, so getting it
    // back proves that the attribute is missing and not merely false.
    EXPECT_EQ("absent", xmlOf(share)->optValue("isbootvolume", "absent"));
}

TEST(FileSystemEntityTest, AShareWritesItsPasswordOnlyEncrypted) {
    const std::string user = "backup", password = "s3cret";
    CIFS share("//srv/share", &user, &password);
    std::string xml;
    ASSERT_EQ(0, share.saveAsXml(xml));
    // Searching the whole text catches the plain password in any attribute or element, not just in
    // "key".
    EXPECT_EQ(std::string::npos, xml.find("s3cret"));
    std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(xml));
    EXPECT_EQ("backup", root->optValue("username", ""));
    // Decryption works here because kTestKeys has installed the key set that encryption used as
    // well. The round trip proves that "key" carries the password itself and not a placeholder.
    EXPECT_EQ("s3cret", EncHelper::decodeDecryptAes256(root->optValue("key", "")));

    // Without credentials both are empty, which the XML writer leaves out.
    CIFS bare("//srv/share", nullptr, nullptr);
    ASSERT_EQ(0, bare.saveAsXml(xml));
    // Parsing the new text frees the command of the first share, so the checks below cannot see
    // its values.
    root.reset(XmlCommand::deserialize(xml));
    EXPECT_EQ("", root->optValue("username", ""));
    // The default is empty too, so this check accepts a missing attribute as well as an empty one.
    EXPECT_EQ("", root->optValue("key", ""));
    EXPECT_EQ("//srv/share", root->optValue("name", ""));
}

}  // namespace
