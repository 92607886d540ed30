#pragma once
// Stored database secrets and the "decode" personality that hands one to a helper script.

#include <string>

class PSHelper {
public:
    static const std::string TYPE_DATABASE;  // "dp"
    static const std::string TYPE_CATALOG;   // "cp"

    PSHelper() = default;
    ~PSHelper() = default;

    // "/var/kdr/log/." + type + "_" + dbname; empty for a name or type that may not
    // stand in a file name.
    static std::string getSecretPath(const std::string& dbname, const std::string& type);

    int parseOptions(int argc, char** argv);
    // argv: "decode", "-d", database, type. Prints the clear secret and a line end when
    // the file exists, is a regular file and belongs to root; 0, or 1 (nothing printed)
    // when that file does not decrypt or the secret could not be written out.
    int execute(int argc, char** argv);
};
