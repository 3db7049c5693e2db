#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "media/media_url.h"

namespace vocanta {

// Destination safety: a media request goes only to public internet addresses. Every hop of a
// fetch passes `destinationAddresses`. Stateless; the checks do blocking name and interface
// look-ups: call them off the core's strand.
namespace MediaLinks {

// Re-checks the link's syntax, resolves its host and checks every address; returns the checked
// addresses as numeric text in the resolver's order, so that a connection can be pinned to
// exactly these. Throws LocalFailure 422 with the link and destination messages.
std::vector<std::string> destinationAddresses(const MediaUrl& link);
inline void validateDestination(const MediaUrl& link) { destinationAddresses(link); }

// Whether a numeric IPv4 or IPv6 address is a public internet address.
bool publicAddress(std::string_view address);

// Whether an address of 198.18.0.0/15 that a host name resolved to may be used because an up
// tunnel interface ("utun…" or "tun…") carries a fake-IP address other than it.
bool fakeIPTunnelAllows(std::string_view address);

}  // namespace MediaLinks

}  // namespace vocanta
