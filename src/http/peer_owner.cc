#include "http/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os/files.h"

namespace vocanta {

namespace {

enum class Lookup { kFound, kMissing, kUnavailable };

// One exact sock_diag request: the kernel finds the socket by its four-tuple, as it does for an
// arriving packet, so the cost does not grow with the number of open connections. A dual-stack
// IPv6 socket connected to 127.0.0.1 is found by the same IPv4 lookup.
Lookup askSockDiag(uint16_t peerPort, uint16_t localPort, Unaccepted unaccepted, uid_t& owner) {
  os::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return Lookup::kUnavailable;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message;
  std::memset(&message, 0, sizeof message);
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(peerPort);
  message.request.id.idiag_dport = htons(localPort);
  message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof message)) return Lookup::kUnavailable;
  alignas(nlmsghdr) char answer[8192];
  ssize_t n;
  do {
    n = ::recv(fd.get(), answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Lookup::kUnavailable;
  auto* header = reinterpret_cast<nlmsghdr*>(answer);
  int remaining = static_cast<int>(n);
  for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
      // No such socket, or the connection went away while it was asked for.
      if (error->error == -ENOENT) return Lookup::kMissing;
      return Lookup::kUnavailable;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
    if (ntohs(found->id.idiag_sport) != peerPort || ntohs(found->id.idiag_dport) != localPort) {
      continue;
    }
    // No file: orphaned (nobody's socket now), or still waiting in a listener's queue.
    if (found->idiag_inode == 0 &&
        !(unaccepted == Unaccepted::kListenersOwner && found->idiag_state == TCP_ESTABLISHED)) {
      return Lookup::kMissing;
    }
    owner = found->idiag_uid;
    return Lookup::kFound;
  }
  return Lookup::kMissing;
}

// The same answer from the kernel's socket tables in text, where netlink is not permitted.
// Columns: sl local_address rem_address st queues timer retransmits uid timeout inode.
std::optional<uid_t> searchProcTable(const char* table, const std::string& localEnd,
                                     const std::string& remoteEnd, Unaccepted unaccepted) {
  std::optional<std::string> text = os::readSmallFile(table, os::Links::kFollow);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  std::getline(lines, line);  // column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (local != localEnd || remote != remoteEnd) continue;
    if (inode == 0 && !(unaccepted == Unaccepted::kListenersOwner && state == "01")) {
      return std::nullopt;
    }
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::string hexPort(uint16_t port) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", port);
  return text;
}

// 127.0.0.1 as the tables print it: the address's bytes as a native-endian word.
std::string loopbackHex(bool mapped) {
  uint32_t word = htonl(INADDR_LOOPBACK);
  char text[40];
  if (mapped) {
    uint32_t prefix = htonl(0xFFFF);
    std::snprintf(text, sizeof text, "0000000000000000%08X%08X", prefix, word);
  } else {
    std::snprintf(text, sizeof text, "%08X", word);
  }
  return text;
}

}  // namespace

std::optional<uid_t> loopbackPeerOwner(uint16_t peerPort, uint16_t localPort,
                                       Unaccepted unaccepted) {
  uid_t owner = 0;
  switch (askSockDiag(peerPort, localPort, unaccepted, owner)) {
    case Lookup::kFound:
      return owner;
    case Lookup::kMissing:
      return std::nullopt;
    case Lookup::kUnavailable:
      break;
  }
  for (bool mapped : {false, true}) {
    std::string address = loopbackHex(mapped);
    if (auto uid = searchProcTable(mapped ? "/proc/net/tcp6" : "/proc/net/tcp",
                                   address + ":" + hexPort(peerPort),
                                   address + ":" + hexPort(localPort), unaccepted)) {
      return uid;
    }
  }
  return std::nullopt;
}

}  // namespace vocanta
