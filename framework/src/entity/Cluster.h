#pragma once
// Records of applications hosted on a cluster and the interfaces that would describe
// the cluster. No cluster implementation exists on this platform.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

class ClusterNode {
public:
    enum TYPE : int32_t { TYPE_UNKNOWN = 0, FOC = 1, AON = 2, CCR = 3, DAG = 4 };
    enum STATE : int32_t { STATE_UNKNOWN = 0, ACTIVE = 1, FAILOVER = 2, FAILED = 3 };

    virtual ~ClusterNode() = default;
    virtual std::string getName() = 0;
    virtual std::string getFQDN() = 0;
    virtual std::list<std::string> getIpAddresses() = 0;
    virtual STATE getState() = 0;
};

class Cluster {
public:
    struct NodeState {
        std::string name;
        ClusterNode::STATE state = ClusterNode::STATE_UNKNOWN;
        std::string ip;
        std::string type;
    };

    struct HostedApplication {
        std::string applicationType;
        std::string applicationName;
        std::string networkName;
        std::string ipAddress;
        std::string dagname;
        int32_t copies = 0;
        std::string database;
        std::string group;
        ClusterNode::TYPE clustertype = ClusterNode::TYPE_UNKNOWN;
        std::list<NodeState> nodes;
    };

    struct ClusterResource {
        std::string relPath;
        std::string name;
        std::string type;
        std::string ownerGroup;
        std::list<std::string> ownerNodes;
        std::list<std::string> dependentResources;
    };

    virtual ~Cluster() = default;
    virtual std::string getClusterName() = 0;
    virtual std::string getNetworkName() = 0;
    virtual std::string getIpAddress() = 0;
    virtual std::list<std::shared_ptr<ClusterNode>> getNodes() = 0;
    virtual std::list<std::shared_ptr<ClusterNode>> getNodes(const HostedApplication& app) = 0;
    virtual const std::list<HostedApplication>& getHostedApplications() = 0;
    virtual const std::map<std::string, std::string>& getAGInstanceMapping() = 0;
};
