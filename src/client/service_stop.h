#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "client/progress.h"

// The service this client started in the background, remembered so that `vocanta stop` ends
// that one and no other program.
namespace vocanta::client {

// Keeps process `pid`, running `program`, as the service the client started for `port`
// ($XDG_STATE_HOME/vocanta/service-PORT.json). Failing to keep it only costs the stop command.
void rememberStartedService(uint16_t port, pid_t pid, const std::filesystem::path& program);

// Ends the service the client started for `port` (SIGTERM, then a wait of up to 20 seconds)
// when it still runs as that process, saying what happened on `progress`. Returns the exit
// status: 0 when it was stopped or nothing runs, 1 when the service on the port is not one
// this client started or does not end.
int stopStartedService(uint16_t port, bool serviceAnswers, ProgressLine& progress);

}  // namespace vocanta::client
