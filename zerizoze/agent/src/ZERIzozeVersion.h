#pragma once

#include <cstdint>

// Identity of the agent executable.
#define ZERIZOZE_NAME "ZERIzoze"
#define ZERIZOZE_TITLE "Keldora HYX Host Agent"
#define ZERIZOZE_DESC "Keldora Data Protection Service"
#define ZERIZOZE_VER "10.0.5.6690"

// Version of the appliance protocol announced in the hello reply.
constexpr uint16_t ZERIZOZE_PROTOCOL_VERSION = 4;
