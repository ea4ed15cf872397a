#pragma once
// One copy of the program per port: a second launch (a double click, start at login beside a
// manual start) finds the running one and shows its dashboard instead of serving nothing.
#include <chrono>
#include <string>

namespace launcher {

// True when the program itself answers its health check at host:port (another program on
// that port does not count). A plain probe: the HTTP client is not loaded for it.
bool instance_answers(const std::string& host, int port, std::chrono::milliseconds timeout);

// Waits up to `timeout` for the program to answer there: a copy started at the same moment
// may still be running its start-up steps.
bool wait_for_instance(const std::string& host, int port, std::chrono::milliseconds timeout);

// Raises this process's limit of open descriptors to what the system allows (at most
// `wanted`): the server keeps hundreds of connections open under load.
void raise_descriptor_limit(unsigned long wanted = 4096);

} // namespace launcher
