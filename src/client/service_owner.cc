/*
 * Asks who owns the service's end of a loopback connection and turns the result into a verdict:
 * nothing when the connection may be used, otherwise the full refusal text, with an unknown owner
 * refused just like a foreign one.
 */
#include "client/service_owner.h"

#include <unistd.h>

#include "http/peer_owner.h"

namespace vocanta::client {

std::optional<std::string> untrustedService(uint16_t servicePort, uint16_t localPort) {
  const std::string where = "127.0.0.1:" + std::to_string(servicePort);
  const std::optional<uid_t> owner =
      loopbackPeerOwner(servicePort, localPort, Unaccepted::kListenersOwner);
  if (!owner) {
    return "The owner of the program listening on " + where +
           " cannot be found out, so nothing was sent to it.";
  }
  const uid_t self = ::geteuid();
  // Root gets no exception: uid 0 passes only when this process runs as uid 0 too.
  if (*owner == self) return std::nullopt;
  return "The program listening on " + where + " belongs to another account (uid " +
         std::to_string(*owner) + "; you are uid " + std::to_string(self) +
         "), so nothing was sent to it. Stop that program, or run your own service on another "
         "port with QUENLO_LOCAL_PORT.";
}

}  // namespace vocanta::client
