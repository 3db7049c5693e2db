#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The client speaks only to a service of its own account: another account could listen on
// the service port first and collect the token and the recordings sent to it.
namespace vocanta::client {

// Nothing when the service's end of the loopback connection from `localPort` to `servicePort`
// belongs to the account this process runs as; otherwise why nothing may be sent on it (the
// socket belongs to another account, root's included, or its owner cannot be found), naming
// the port and the owner's uid.
std::optional<std::string> untrustedService(uint16_t servicePort, uint16_t localPort);

}  // namespace vocanta::client
