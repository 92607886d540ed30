/*
 * Loads one XML settings file into a parser and answers typed lookups from the parsed tree,
 * falling back to built-in defaults. A successful parse_config sets the parser and two element
 * pointers that the getters depend on; before that, or after a failed load, they return defaults.
 * The getters go through text_or or int_or to get_pm_attribute, which searches the tree again on
 * each call. migrateLegacyXmlConfig drives the shared instance through one load, passes the port
 * to a callback and then removes the file.
 */
#include "qrn/common/config/XmlConfigurator.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/config/XmlFileParser.h"

const char* const XmlConfigurator::CONFIG_FILE_NAME = "hyx.xml";

XmlConfigurator* XmlConfigurator::instance()
{
    static XmlConfigurator theInstance;
    return &theInstance;
}

XmlConfigurator::XmlConfigurator() : parser(nullptr), hyx_data(nullptr), pm_data(nullptr)
{
    config_file[0] = '\0';
}

XmlConfigurator::~XmlConfigurator()
{
    free_config();
}

std::string XmlConfigurator::get_config_path() const
{
    // The path of the last successful load wins over the folder, so a later set_config_dir does
    // not change what parse_config() reads.
    if (config_file[0] != '\0')
        return config_file;
    // Only the configuration folder is searched, never the current directory.
    if (config_dir_.empty())
        return std::string();
    return config_dir_ + "/" + CONFIG_FILE_NAME;
}

void XmlConfigurator::free_config()
{
    // Both element pointers point into the parser's document and must be cleared with it.
    // config_file is kept, which lets re_parse_config find the same file again.
    delete parser;
    parser = nullptr;
    hyx_data = nullptr;
    pm_data = nullptr;
}

int XmlConfigurator::parse_config()
{
    const std::string path = get_config_path();
    return path.empty() ? -1 : parse_config(path.c_str());
}

int XmlConfigurator::re_parse_config()
{
    free_config();
    return parse_config();
}

int XmlConfigurator::parse_config(const char* path)
{
    if (path == nullptr)
        return -1;
    // The longest accepted path is 1024 characters plus the terminating NUL; the strcpy below
    // relies on this check.
    if (std::strlen(path) >= sizeof(config_file))
        return -1;
    struct stat st;
    if (::lstat(path, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "regular file mode check failed for %s ", path);
        return -1;
    }
    if (parser != nullptr || hyx_data != nullptr || pm_data != nullptr)
        free_config();
    parser = new (std::nothrow) XmlFileParser();
    if (parser == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Parsing XML config file %s ...", path);
    if (parser->parseXmlFile(path) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to parse the XML config file %s ", path);
        return -1;
    }
    hyx_data = parser->locateElement("hyx");
    if (hyx_data == nullptr)
        return -1;
    // A missing element here still counts as success, but pm_data stays null and every getter then
    // returns its default.
    pm_data = parser->locateElement("qrnpm");
    std::strcpy(config_file, path);
    return 0;
}

const char* XmlConfigurator::get_pm_attribute(const char* element, const char* attribute)
{
    if (pm_data == nullptr || parser == nullptr)
        return nullptr;
    // pm_data only gates the lookup. The search starts at the document root and takes the first
    // element of that name in document order, even outside pm_data.
    void* node = parser->locateElement(element);
    return node != nullptr ? parser->getAttribute(attribute, node) : nullptr;
}

std::string XmlConfigurator::text_or(const char* element, const char* attribute, const char* def)
{
    const char* v = get_pm_attribute(element, attribute);
    // An attribute that is present but empty gives an empty string, not the default.
    return v != nullptr ? v : def;
}

int XmlConfigurator::int_or(const char* element, const char* attribute, int def)
{
    const char* v = get_pm_attribute(element, attribute);
    if (v == nullptr)
        return def;
    // As atoi reads it, but a number past the range of int saturates: cut to 32 bits,
    // "4294967376" would read as port 80.
    const long long n = std::strtoll(v, nullptr, 10);
    // With text "4294967376" this returns INT_MAX, which the migration's port check rejects. Text
    // without leading digits gives 0, not def.
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

std::string XmlConfigurator::get_identity() { return text_or("identity", "value", "QRNPM_1"); }
int XmlConfigurator::get_server_port() { return int_or("pmport", "value", 8373); }
int XmlConfigurator::get_port() { return int_or("port", "value", 5106); }
std::string XmlConfigurator::get_secret() { return text_or("secret", "value", ""); }
std::string XmlConfigurator::get_ps_ip() { return text_or("hyx_persistence_service", "ip", "ip"); }
int XmlConfigurator::get_ps_port() { return int_or("hyx_persistence_service", "port", 12345); }
std::string XmlConfigurator::get_om_ip() { return text_or("om", "ip", "localhost"); }
int XmlConfigurator::get_om_port() { return int_or("om", "port", 6630); }

bool migrateLegacyXmlConfig(const std::string& configDir, const std::function<bool(int port)>& storePort)
{
    XmlConfigurator* legacy = XmlConfigurator::instance();
    legacy->set_config_dir(configDir);
    const std::string path = configDir + "/" + XmlConfigurator::CONFIG_FILE_NAME;
    if (legacy->parse_config(path.c_str()) != 0)
        return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Old hyx.xml found, moving settings into connector.conf\n");
    // A file without a port setting yields 5106 here, and that default is stored like a configured
    // value.
    const int port = legacy->get_port();
    if (port < 1 || port > 65535) {
        // An out-of-range port is not stored, yet control still reaches the unlink below.
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Port %d of %s is not in 1..65535; keeping the configured port", port,
                       path.c_str());
    } else if (!storePort || !storePort(port)) {
        // Deleting the file now would lose the setting.
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "Failed to store port %d of %s in connector.conf; keeping the file", port,
                       path.c_str());
        return true;
    }
    if (::unlink(path.c_str()) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to delete obsolete XML config file '%s'\n", path.c_str());
    }
    return true;
}
