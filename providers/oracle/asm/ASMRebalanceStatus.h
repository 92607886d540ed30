#pragma once
// Progress of a running ASM rebalance, filled by the ASM manager for its caller.

class ASMRebalanceStatus {
public:
    virtual ~ASMRebalanceStatus() = default;
    int getEstminutes() const { return estminutes_; }
    void setEstminutes(int minutes) { estminutes_ = minutes; }

private:
    int estminutes_ = 0;
};
