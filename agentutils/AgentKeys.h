#pragma once

#include <string>

// Loads the agent's key file ("connector.keys" in the configuration directory of
// AgentDirs, which must be initialised) into EncKeys. Logs the reason on failure.
bool loadAgentKeys();

// The key file's path, "" before AgentDirs::init.
std::string agentKeyFilePath();
