#pragma once

// The names this product is known by on the system: its bundle identifier (the installer's
// check of a folder, the desktop's single-instance name, the tray item), its desktop entry and
// the header its local clients send, and the user agent outside hosts see.
namespace vocanta::product {

inline constexpr const char* kBundleIdentifier = "com.quenlo.local-transcription";
inline constexpr const char* kDesktopEntryName = "com.quenlo.local-transcription.desktop";

// The request header, with the value "1", that marks a request as coming from a local client
// of the service (a page of an allowed origin, this product's own programs).
inline constexpr const char* kLocalClientHeader = "X-Quenlo-Local";

// The one "User-Agent" of every request to an outside host (media hosts, the model hub).
inline constexpr const char* kUserAgent = "vocanta-local/0.6.10";

}  // namespace vocanta::product
