#pragma once
// One member instance of a RAC database.

#include <memory>
#include <string>

class RACInstance {
public:
    RACInstance() = default;
    RACInstance(const std::string& name, int number, const std::string& hostname, const std::string& hostip)
        : name_(name), number_(number), hostname_(hostname), hostip_(hostip)
    {
    }

    void setName(const std::string& v) { name_ = v; }
    void setNumber(int v) { number_ = v; }
    void setHostname(const std::string& v) { hostname_ = v; }
    void setHostip(const std::string& v) { hostip_ = v; }
    std::string getName() const { return name_; }
    int getNumber() const { return number_; }
    std::string getHostname() const { return hostname_; }
    std::string getHostip() const { return hostip_; }

    // The "instance" element; savedXml stays as it was for a member without a name.
    // Always 0.
    int saveAsXml(std::string& savedXml) const;

    // Ascending instance number.
    static bool comparator(const std::shared_ptr<RACInstance>& a, const std::shared_ptr<RACInstance>& b)
    {
        return a->getNumber() < b->getNumber();
    }

private:
    std::string name_;
    int number_ = 0;
    std::string hostname_;
    std::string hostip_;
};
