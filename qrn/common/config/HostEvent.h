#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum host_event_t : int32_t {
    HOST_EVENT_UNKNOWN = 0,
    HOST_EVENT_ERROR = 1,
    HOST_EVENT_WARNING = 2,
    HOST_EVENT_INFO = 3
};

// One error, warning or note about the host that a job returns with its reply.
class HostEvent {
public:
    HostEvent(host_event_t type, int32_t id, const std::string& msg)
        : hostEventType_(type), hostEventId_(id), hostEventMsg_(msg) {}
    HostEvent(const HostEvent&) = default;
    HostEvent(HostEvent&&) = default;
    HostEvent& operator=(const HostEvent&) = default;
    HostEvent& operator=(HostEvent&&) = default;

    int32_t getHostEventType() const { return hostEventType_; }
    int32_t getHostEventId() const { return hostEventId_; }
    std::string getHostEventMsg() const { return hostEventMsg_; }

private:
    int32_t hostEventType_;
    int32_t hostEventId_;
    std::string hostEventMsg_;
};

using HostEventList = std::vector<HostEvent>;
