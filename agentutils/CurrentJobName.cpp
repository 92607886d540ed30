#include "agentutils/CurrentJobName.h"

boost::thread_specific_ptr<CurrentJobName> CurrentJobName::threadCurrentJobName_;

CurrentJobName* CurrentJobName::get() {
    CurrentJobName* current = threadCurrentJobName_.get();
    if (current == nullptr) {
        current = new CurrentJobName();
        threadCurrentJobName_.reset(current);
    }
    return current;
}
