#include "media/link_destination.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/local_failure.h"
#include "base/text.h"

namespace vocanta {

namespace {

constexpr const char* kLookupFailed = "无法连接这个媒体来源，请检查链接。";
constexpr const char* kAddressUnreadable = "无法解析媒体地址。";
constexpr const char* kPrivateAddress = "请使用公开的媒体来源，本地网络地址不作为媒体链接。";

// Every `.`-separated label is a non-empty run of decimal digits.
bool numericIPv4Literal(std::string_view host) {
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label) {
      if (c < '0' || c > '9') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool fakeIPRange(std::string_view address) {
  return address.starts_with("198.18.") || address.starts_with("198.19.");
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

namespace MediaLinks {

std::vector<std::string> destinationAddresses(const MediaUrl& link) {
  const MediaUrl checked = url(link.absolute);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(checked.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    if (found) freeaddrinfo(found);
    throw LocalFailure(422, kLookupFailed);
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> owner(found);
  const bool literal = numericIPv4Literal(checked.host);
  std::vector<std::string> addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    char text[1025];
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      throw LocalFailure(422, kAddressUnreadable);
    }
    std::string address(text);
    if (!publicAddress(address)) {
      if (literal || !fakeIPRange(address) || !fakeIPTunnelAllows(address)) {
        throw LocalFailure(422, kPrivateAddress);
      }
    }
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  return addresses;
}

bool publicAddress(std::string_view address) {
  if (address.find(':') != std::string_view::npos) {
    size_t start = 0;
    while (start < address.size() && address[start] == ':') ++start;
    size_t end = address.find(':', start);
    std::string_view first =
        address.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first.empty() || first.size() > 4) return false;
    unsigned value = 0;
    for (char c : first) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                     ? c - '0'
                                                     : std::tolower(c) - 'a' + 10);
    }
    return (value & 0xE000) == 0x2000 && !text::asciiLower(address).starts_with("2001:db8:");
  }
  std::vector<int> octets;
  size_t start = 0;
  while (start <= address.size()) {
    size_t dot = address.find('.', start);
    if (dot == std::string_view::npos) dot = address.size();
    std::string_view piece = address.substr(start, dot - start);
    if (!piece.empty()) {
      if (piece.size() > 3) return false;
      int value = 0;
      for (char c : piece) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
      }
      octets.push_back(value);
    }
    start = dot + 1;
  }
  if (octets.size() != 4) return false;
  for (int octet : octets) {
    if (octet > 255) return false;
  }
  const int a = octets[0], b = octets[1], c = octets[2];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

bool fakeIPTunnelAllows(std::string_view address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::unique_ptr<ifaddrs, IfAddrsDeleter> owner(list);
  bool tunnel = false;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name || !entry->ifa_addr) continue;
    std::string_view name(entry->ifa_name);
    if (!name.starts_with("utun") && !name.starts_with("tun")) continue;
    if (!(entry->ifa_flags & IFF_UP) || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[1025];
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string_view own(text);
    if (own == address) return false;
    if (fakeIPRange(own)) tunnel = true;
  }
  return tunnel;
}

}  // namespace MediaLinks

}  // namespace vocanta
