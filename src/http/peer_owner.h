#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vocanta {

// The account that owns the other end of a loopback TCP connection, asked of the kernel: the
// socket whose local end is `peerPort` and whose remote end is `localPort`, both on 127.0.0.1.
// Nothing when that socket cannot be found or no longer belongs to a process (a closed socket
// waiting out its last packets reports no owner). Thread-safe; costs one netlink round trip
// (the query `ss` makes), with /proc/net/tcp and tcp6 as the fallback where sock_diag is not
// available.
//
// A connection the other side has not accepted yet (it waits in the queue of a listener) has
// no process either; with `kListenersOwner` it counts as the listener's, whose account the
// kernel gave it: a client asks this of the server it has just connected to.
enum class Unaccepted { kNobodys, kListenersOwner };
std::optional<uid_t> loopbackPeerOwner(uint16_t peerPort, uint16_t localPort,
                                       Unaccepted unaccepted = Unaccepted::kNobodys);

}  // namespace vocanta
