#pragma once
// Size in bytes of a block device (or of a regular image file standing in for one).

#include <cstdint>

#include <boost/filesystem/path.hpp>

// False with errno set when the size cannot be read; the output is then untouched.
bool getEngineBlockDeviceSize(const boost::filesystem::path& device, uint64_t* size);
