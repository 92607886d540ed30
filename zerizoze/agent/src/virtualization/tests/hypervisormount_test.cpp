// The "hypervisor-mount" job: parsing and refusals, the state walk, the operation states'
// choice, the replies, and whole jobs over real TLS with a stand-in hypervisor service.

#include <memory>
#include <string>
#include <vector>

#include "framework/src/HypervisorMountService.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/ServiceProviderManager.h"
#include "qrn/common/config/QRNErrors.h"
#include "zerizoze/agent/src/tests/StandInProviders.h"
#include "zerizoze/agent/src/virtualization/HypervisorMountController.h"
#include "zerizoze/agent/src/virtualization/HypervisorMountStates.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("Hypervisor.*");

namespace {

using agent_session_test::AgentSessionTest;
using agent_session_test::StandInProvidersTest;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string hm(const std::string& attrs, const std::string& children = "") {
  return "<hypervisor-mount " + attrs + ">" + children + "</hypervisor-mount>";
}

TEST(HypervisorRequest, OperationsAndRefusals) {
  struct Case {
    std::string request;
    int code;
    HypervisorMountService::HYPERVISOR_MOUNT_OPTYPE op;
    bool target;
  } cases[] = {
      {"", 5211, HypervisorMountService::UNKNOWNCMD, false},
      {"not xml", 5211, HypervisorMountService::UNKNOWNCMD, false},
      {"<mount operation=\"mount\"/>", 5211, HypervisorMountService::UNKNOWNCMD, false},
      {"<hypervisor-mount/>", 5211, HypervisorMountService::UNKNOWNCMD, false},
      {hm("operation=\"mount\""), 5211, HypervisorMountService::MOUNT, false},
      {hm("operation=\"MOUNT\"", "<virtualMachine vmuuid=\"u\"/>"), 0, HypervisorMountService::MOUNT, true},
      {hm("operation=\"Clone\"", "<virtualMachine vmname=\"n\" vmpath=\"p\"/>"), 0, HypervisorMountService::MOUNT, true},
      {hm("operation=\"mount\"", "<virtualMachine vmname=\"n\"/>"), 5211, HypervisorMountService::MOUNT, false},
      {hm("operation=\"unmount\""), 0, HypervisorMountService::MOUNT, false},
      {hm("operation=\"Unmount\""), 5211, HypervisorMountService::MOUNT, false},
      {hm("operation=\"addrdm\"", "<virtualMachine vmuuid=\"u\"/>"), 0, HypervisorMountService::ADDRDM, true},
      {hm("operation=\"REMOVERDM\"", "<virtualMachine vmuuid=\"u\"/>"), 0, HypervisorMountService::REMOVERDM, true},
      {hm("operation=\"resize\"", "<virtualMachine vmuuid=\"u\"/>"), 0, HypervisorMountService::UNKNOWNCMD, true},
      {hm("operation=\"clean\""), 0, HypervisorMountService::CLEAN, true},
      {hm("operation=\"getvmdisks\""), 5211, HypervisorMountService::GETVMDISKS, true},
      {hm("operation=\"getvmdisks\" vmuuid=\"u\""), 0, HypervisorMountService::GETVMDISKS, true},
      // clean and getvmdisks read no child: the announced file is never waited for.
      {hm("operation=\"clean\"", "<sending filename=\"a\" length=\"1\"/>"), 0, HypervisorMountService::CLEAN, true},
      // No connection to receive an announced file on.
      {hm("operation=\"mount\"", "<virtualMachine vmuuid=\"u\"/><sending filename=\"a\" length=\"1\"/>"), 5033,
       HypervisorMountService::MOUNT, false},
      // One name announced twice: refused before anything is read.
      {hm("operation=\"mount\"", "<virtualMachine vmuuid=\"u\"/><sending filename=\"a\" length=\"1\"/>"
                                 "<sending filename=\"a\" length=\"2\"/>"),
       5191, HypervisorMountService::MOUNT, false},
      // Announcements without a name or a length are not files.
      {hm("operation=\"mount\"", "<virtualMachine vmuuid=\"u\"/><sending filename=\"a\"/><sending length=\"3\"/>"), 0,
       HypervisorMountService::MOUNT, true},
  };
  for (const Case& c : cases) {
    HypervisorMountController h(nullptr);
    EXPECT_EQ(c.code, h.processInput(c.request)) << c.request;
    EXPECT_EQ(c.op, h.getHypervisorOperation()) << c.request;
    EXPECT_EQ(c.target, h.getTargetVm() != nullptr) << c.request;
  }
}

TEST(HypervisorRequest, TargetsDisksMapsAndLuns) {
  HypervisorMountController h(nullptr);
  ASSERT_EQ(0, h.processInput(hm(
                   "operation=\"mount\" deletevm=\"yes\" poweron=\"true\" jobname=\"J1\"",
                   "<virtualMachine vmuuid=\"u1\" vmname=\"n1\" vmpath=\"p1\"/><virtualMachine vmname=\"n2\"/>"
                   "<hostObject2hyxObject2retoreObjectMappings>"
                   "<objectMapping hostBackupObjectId=\"B1\" restoeObjectId=\"M1\" restoeObjectLocalId=\"L1\"/>"
                   "<objectMapping hostBackupObjectId=\"B2\"/>"
                   "<objectMapping restoeObjectId=\"M3\"/>"
                   "<objectMapping restoeObjectId=\"M1\" restoeObjectLocalId=\"L9\"/><other/>"
                   "</hostObject2hyxObject2retoreObjectMappings>"
                   "<vmvolumes><vmvolume name=\"d1\" filename=\"f1\" isbootvmdk=\"TRUE\"/><x/>"
                   "<vmvolume name=\"d2\" filename=\"f2\" isbootvmdk=\"yes\"/></vmvolumes>"
                   "<luns><lun uuid=\"naa.60a9\"/><lun uuid=\"a.b.c\"/><lun uuid=\"60a9\"/><lun uuid=\"\"/><lun/></luns>"
                   "<FilesetDesc fullpath=\"C:\\old\" spec=\"o.xml\"/><FilesetDesc fullpath=\"C:\\VMs\" spec=\"vm.xml\"/>"
                   "<FilesetDesc fullpath=\"\" spec=\"ignored.xml\"/>")));
  VirtualMachinePtr vm = h.getTargetVm();
  ASSERT_TRUE(vm);
  EXPECT_EQ("u1", vm->uuid);
  EXPECT_EQ("n2", vm->name);
  EXPECT_EQ("p1", vm->path);
  EXPECT_TRUE(h.getDeleteVm());
  EXPECT_TRUE(h.getPowerOn());
  EXPECT_EQ("J1", h.getJobNameAttr());
  EXPECT_EQ("C:\\VMs\\vm.xml", h.getSourceVmConfigFile());

  std::vector<std::string> maps;
  for (const DiskMapDetails& m : h.getLunMaps()) maps.push_back(m.getCompUuid() + ">" + m.getLunId());
  EXPECT_EQ((std::vector<std::string>{"B1>M1", "M3>M3", "M1>M1"}), maps);
  EXPECT_EQ((std::map<std::string, std::string>{{"M1", "L1"}}), h.getLunLocalMaps());

  ASSERT_EQ(2u, h.getVmDisks().size());
  EXPECT_EQ("d1", h.getVmDisks()[0]->volume);
  EXPECT_EQ("f1", h.getVmDisks()[0]->fileName);
  EXPECT_TRUE(h.getVmDisks()[0]->bootVolume);
  EXPECT_FALSE(h.getVmDisks()[1]->bootVolume);

  std::vector<std::string> luns;
  for (const StagingDiskDetails& d : h.getRdmLunDetails()) luns.push_back(d.getLunid());
  EXPECT_EQ((std::vector<std::string>{"60a9", "b.c", "60a9"}), luns);

  HypervisorMountController trailing(nullptr);
  ASSERT_EQ(0, trailing.processInput(hm("operation=\"mount\"",
                                         "<virtualMachine vmuuid=\"u\"/><FilesetDesc fullpath=\"C:\\VMs\\\" spec=\"v\"/>")));
  EXPECT_EQ("C:\\VMs\\v", trailing.getSourceVmConfigFile());

  HypervisorMountController clean(nullptr);
  ASSERT_EQ(0, clean.processInput(hm("operation=\"clean\" name=\"n\" uniqueid=\"id\" username=\"admin\" "
                                     "password=\"not-encrypted\"",
                                     "<virtualMachine vmuuid=\"other\"/>")));
  EXPECT_EQ("n", clean.getTargetVm()->name);
  EXPECT_EQ("id", clean.getTargetVm()->uuid);
  EXPECT_EQ("admin", clean.getTargetVm()->username);
  EXPECT_EQ("", clean.getTargetVm()->password);

  HypervisorMountController disks(nullptr);
  ASSERT_EQ(0, disks.processInput(hm("operation=\"getvmdisks\" vmuuid=\"u\" parentdisk=\"true\"",
                                     "<vmvolumes><vmvolume name=\"d\"/></vmvolumes>")));
  EXPECT_TRUE(disks.getParentDisk());
  EXPECT_TRUE(disks.getVmDisks().empty());
  EXPECT_EQ("", disks.getTargetVm()->name);
}

TEST(HypervisorStates, WalkAndOwnership) {
  HypervisorMountController h(nullptr);
  using C = HypervisorMountController;
  const std::pair<C::PROCESSING_STATE, C::PROCESSING_STATE> walk[] = {
      {C::START, C::PREPROCESS},  {C::PREPROCESS, C::MOUNT_VOLUME}, {C::MOUNT_VOLUME, C::ADD_RDM},
      {C::ADD_RDM, C::REMOVE_RDM}, {C::REMOVE_RDM, C::CLEAN},        {C::CLEAN, C::GETVMDISKS},
      {C::GETVMDISKS, C::FINISH},  {C::FINISH, C::FINISH}};
  for (const auto& w : walk) {
    h.setProcessingState(w.first);
    EXPECT_EQ(w.second, h.getNextState()) << w.first;
  }

  struct Case {
    const char* operation;
    int working;  // index of the state that runs, -1 for none
  } cases[] = {{"mount", 0}, {"unmount", 0}, {"clone", 0}, {"addrdm", 1}, {"removerdm", 2},
               {"clean", 3}, {"getvmdisks", 4}, {"other", -1}};
  for (const Case& c : cases) {
    HypervisorMountController job(nullptr);
    ASSERT_EQ(0, job.processInput(hm(std::string("operation=\"") + c.operation + "\" vmuuid=\"u\"",
                                     "<virtualMachine vmuuid=\"u\"/>")));
    HypervisorMountVolumes s0(&job);
    HypervisorAddRdmLuns s1(&job);
    HypervisorRemoveRdmLuns s2(&job);
    HypervisorRemoveVm s3(&job);
    HypervisorGetVmDisks s4(&job);
    HypervisorMountState* states[] = {&s0, &s1, &s2, &s3, &s4};
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(i == c.working ? RUNNING : COMPLETED, states[i]->config().getStatus()) << c.operation << " " << i;
  }
}

VirtualDiskPtr disk(const std::string& name, const std::string& file, bool boot) {
  auto d = std::make_shared<VirtualDisk>();
  d->volume = name;
  d->fileName = file;
  d->bootVolume = boot;
  return d;
}

TEST(HypervisorReply, ContainerByOperation) {
  VirtualMachine vm;
  vm.name = "n";
  vm.path = "p";
  vm.uuid = "u";
  const std::vector<VirtualDiskPtr> disks = {disk("d1", "f1", true), disk("d2", "f2", false)};
  const std::string machine = "<virtualMachine status=\"running\" vmname=\"n\" vmpath=\"p\" vmuuid=\"u\"/>";
  const std::string mappings =
      "<objectMapping filename=\"f1\" isbootvmdk=\"true\" name=\"d1\"/>"
      "<objectMapping filename=\"f2\" isbootvmdk=\"false\" name=\"d2\"/>";
  struct Case {
    const char* operation;
    std::string children;
  } cases[] = {
      {"mount", machine + "<vmObject2HostObjectMappings>" + mappings + "</vmObject2HostObjectMappings>"},
      {"clone", machine + "<vmObject2HostObjectMappings>" + mappings + "</vmObject2HostObjectMappings>"},
      {"getvmdisks", machine + "<vmvolumes><vmvolume filename=\"f1\" isbootvmdk=\"true\" name=\"d1\"/>"
                               "<vmvolume filename=\"f2\" isbootvmdk=\"false\" name=\"d2\"/></vmvolumes>"},
      {"MOUNT", machine},
      {"unmount", machine},
      {"addrdm", machine},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kDecl + "<hypervisor-mount value=\"OK\">" + c.children + "</hypervisor-mount>",
              HypervisorMountController::successReply(c.operation, &vm, false, disks))
        << c.operation;
  EXPECT_EQ(kDecl + "<hypervisor-mount value=\"OK\"/>", HypervisorMountController::successReply("unmount", nullptr, false, disks));
  EXPECT_EQ(kDecl + "<hypervisor-mount value=\"OK\"/>", HypervisorMountController::successReply("mount", nullptr, false, {}));
  disks[0]->diskType = "Fixed";
  disks[0]->sourceFileName = "b1";
  const std::string deleted = HypervisorMountController::successReply("mount", &vm, true, {disks[0]});
  EXPECT_NE(std::string::npos, deleted.find("status=\"deleted\"")) << deleted;
  EXPECT_NE(std::string::npos, deleted.find("backupfilename=\"b1\" disktype=\"Fixed\"")) << deleted;

  EXPECT_EQ(kDecl + "<hypervisor-mount errorcode=\"5095\" message=\"" + getQRNErrorMsg(5095) + "\" value=\"failed\"/>",
            HypervisorMountController::statusReply(5095, "", ""));
  EXPECT_EQ(kDecl + "<hypervisor-mount errorcode=\"5095\" errormessage=\"e\" message=\"" + getQRNErrorMsg(5095) +
                "\" value=\"failed\" warningmessage=\"w\"/>",
            HypervisorMountController::statusReply(5095, "e", "w"));
  EXPECT_EQ(kDecl + "<hypervisor-mount errorcode=\"0\" message=\"Success\" value=\"OK\"/>",
            HypervisorMountController::statusReply(0, "e", "w"));
}

// A stand-in hypervisor service: answers each step with `code`; the disk listing finds
// `found`, a mount turns the machine "deleted" and names the backup file.
struct Behaviour {
  int code = 0;
  std::vector<VirtualDiskPtr> found;
  std::string operation;
  size_t disksSeen = 0;
};

class StandInHypervisor : public HypervisorMountService {
 public:
  StandInHypervisor(ServiceProvider* p, JobSession* s, Behaviour& b) : HypervisorMountService(p, s), b_(b) {}
  int mountVolumes(AsyncEvent<ExecutionContext>* e, const std::string& operation, const std::string&,
                   VirtualMachinePtr, std::vector<DiskMapDetails>&, std::map<std::string, std::string>&,
                   std::vector<VirtualDiskPtr>& disks, bool, bool, bool& deleted) override {
    b_.operation = operation;
    b_.disksSeen = disks.size();
    return step(e, [&disks, &deleted]() {
      for (auto& d : disks) d->sourceFileName = "backup-" + d->volume;
      deleted = true;
    });
  }
  int addRdmLuns(AsyncEvent<ExecutionContext>* e, VirtualMachinePtr, std::vector<StagingDiskDetails>&) override {
    return step(e, []() {});
  }
  int removeRdmLuns(AsyncEvent<ExecutionContext>* e, VirtualMachinePtr, std::vector<StagingDiskDetails>&) override {
    return step(e, []() {});
  }
  int removeVm(AsyncEvent<ExecutionContext>* e, VirtualMachinePtr) override { return step(e, []() {}); }
  int getVmDisks(AsyncEvent<ExecutionContext>* e, VirtualMachinePtr) override { return step(e, []() {}); }
  std::vector<VirtualDiskPtr> getVmDiskList() override { return b_.found; }

 private:
  int step(AsyncEvent<ExecutionContext>* e, std::function<void()> effect) {
    struct Op : ManagedOperation {
      Op(AsyncEvent<ExecutionContext>* e, StandInHypervisor* s, std::function<void()> f)
          : ManagedOperation(e), s_(s), f_(std::move(f)) {}
      int runHook(std::shared_ptr<ExecutionResult>) override {
        f_();
        if (s_->b_.code) s_->setErrorMsg("hypervisor refused");
        return s_->b_.code;
      }
      StandInHypervisor* s_;
      std::function<void()> f_;
    };
    return enqueue(new Op(e, this, std::move(effect)));
  }
  Behaviour& b_;
};

class Hypervisor : public StandInProvidersTest {
 protected:
  void provide(Behaviour& b) {
    provide(ServiceProvider::HYPERVISORMOUNT).hypervisor = [&b](ServiceProvider* p, JobSession* s) { return new StandInHypervisor(p, s, b); };
  }
  using StandInProvidersTest::provide;
};

TEST_F(Hypervisor, ServicesShapeTheReply) {
  Behaviour b;
  auto snap = disk("s1", "own", false);
  snap->snapDiskFiles = {"a", "b", "c"};
  b.found = {snap, disk("s2", "plain", true)};
  provide(b);
  const std::vector<std::string> got = replies({
      hm("jobname=\"H1\" operation=\"mount\"",
         "<virtualMachine vmuuid=\"u\"/><vmvolumes><vmvolume name=\"d1\" filename=\"f1\"/></vmvolumes>"),
      hm("jobname=\"H2\" operation=\"getvmdisks\" vmuuid=\"u\" parentdisk=\"true\""),
  });
  EXPECT_EQ(kDecl + "<hypervisor-mount value=\"OK\"><virtualMachine status=\"deleted\" vmuuid=\"u\"/>"
                    "<vmObject2HostObjectMappings><objectMapping backupfilename=\"backup-d1\" filename=\"f1\" "
                    "isbootvmdk=\"false\" name=\"d1\"/></vmObject2HostObjectMappings></hypervisor-mount>",
            got.at(0));
  EXPECT_EQ("mount", b.operation);
  EXPECT_EQ(1u, b.disksSeen);
  EXPECT_EQ(kDecl + "<hypervisor-mount value=\"OK\"><virtualMachine status=\"running\" vmuuid=\"u\"/><vmvolumes>"
                    "<vmvolume filename=\"c\" isbootvmdk=\"false\" name=\"s1\"/>"
                    "<vmvolume filename=\"plain\" isbootvmdk=\"true\" name=\"s2\"/></vmvolumes></hypervisor-mount>",
            got.at(1));
  // The listing before changed the shared disk record; a fresh one keeps its own file.
  snap->fileName = "own";
  EXPECT_NE(std::string::npos, replies({hm("jobname=\"H4\" operation=\"getvmdisks\" vmuuid=\"v\"")}).at(0).find(
                                   "filename=\"own\""));

  b.code = 5095;
  EXPECT_EQ(kDecl + "<hypervisor-mount errorcode=\"5095\" errormessage=\"hypervisor refused\" message=\"" +
                getQRNErrorMsg(5095) + "\" value=\"failed\"/>",
            replies({hm("jobname=\"H5\" operation=\"addrdm\"", "<virtualMachine vmuuid=\"u\"/>")}).at(0));
}

TEST_F(Hypervisor, RefusedRequestsGetAnAgentError) {
  EXPECT_EQ((std::vector<std::string>{
                agentError(5211, getQRNErrorMsg(5211)),
                agentError(5211, getQRNErrorMsg(5211)),
                kDecl + "<hypervisor-mount value=\"OK\"/>",
            }),
            replies({hm("jobname=\"H6\" operation=\"Unmount\""), hm("jobname=\"H7\" operation=\"getvmdisks\""),
                     hm("jobname=\"H8\" operation=\"unmount\"")}));
}

}  // namespace
