#ifndef AGENTUTILS_CURRENTJOBNAME_H
#define AGENTUTILS_CURRENTJOBNAME_H

#include <string>

#include <boost/thread/tss.hpp>

// The name of the job the calling thread works for; empty when none.
class CurrentJobName {
public:
    // The calling thread's object, created with an empty name on first use.
    static CurrentJobName* get();

    void setJobName(const std::string& name) { jobName_ = name; }
    const std::string& getJobName() const { return jobName_; }

private:
    std::string jobName_;
    static boost::thread_specific_ptr<CurrentJobName> threadCurrentJobName_;
};

#endif
