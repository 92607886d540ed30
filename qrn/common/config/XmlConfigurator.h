#pragma once
#include <functional>
#include <string>

class XmlFileParser;

class PolicyMgrConfigurator {
public:
    virtual ~PolicyMgrConfigurator() = default;
    virtual std::string get_identity() = 0;
    virtual int get_port() = 0;
    virtual std::string get_secret() = 0;
};

class PersistenceServerConfigurator {
public:
    virtual ~PersistenceServerConfigurator() = default;
    virtual std::string get_ps_ip() = 0;
    virtual int get_ps_port() = 0;
};

class ObjectMgrConfigurator {
public:
    virtual ~ObjectMgrConfigurator() = default;
    virtual std::string get_om_ip() = 0;
    virtual int get_om_port() = 0;
};

// Reader of the legacy XML configuration "hyx.xml". Values are attributes of
// elements found anywhere in the document; they are read only when the document
// holds a "hyx" and a "qrnpm" element. Every getter falls back to its default.
class XmlConfigurator : public PolicyMgrConfigurator,
                        public PersistenceServerConfigurator,
                        public ObjectMgrConfigurator {
public:
    static const char* const CONFIG_FILE_NAME;  // "hyx.xml"

    // The process-wide instance, created on first use.
    static XmlConfigurator* instance();

    XmlConfigurator();
    ~XmlConfigurator() override;
    XmlConfigurator(const XmlConfigurator&) = delete;
    XmlConfigurator& operator=(const XmlConfigurator&) = delete;

    // The folder in which parse_config() looks for "hyx.xml".
    void set_config_dir(const std::string& dir) { config_dir_ = dir; }

    int parse_config();
    // 0 on success, -1 on any failure. A symbolic link is not followed.
    int parse_config(const char* path);
    int re_parse_config();

    std::string get_identity() override;
    int get_server_port();
    int get_port() override;
    std::string get_secret() override;
    std::string get_ps_ip() override;
    int get_ps_port() override;
    std::string get_om_ip() override;
    int get_om_port() override;

private:
    std::string get_config_path() const;
    void free_config();
    const char* get_pm_attribute(const char* element, const char* attribute);
    std::string text_or(const char* element, const char* attribute, const char* def);
    int int_or(const char* element, const char* attribute, int def);

    XmlFileParser* parser;
    void* hyx_data;
    void* pm_data;
    char config_file[1025];
    std::string config_dir_;
};

// Start-up migration: when "hyx.xml" in configDir parses, its port (only 1..65535)
// is handed to storePort, which puts it into connector.conf, and the file is
// deleted. The file stays when storePort returns false. Returns true when a file
// was found.
bool migrateLegacyXmlConfig(const std::string& configDir, const std::function<bool(int port)>& storePort);
