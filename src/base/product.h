#pragma once

// The names this product is known by on the system: its bundle identifier (the installer's
// check of a folder, the desktop's single-instance name, the tray item) and its desktop entry.
namespace vocanta::product {

inline constexpr const char* kBundleIdentifier = "com.quenlo.local-transcription";
inline constexpr const char* kDesktopEntryName = "com.quenlo.local-transcription.desktop";

}  // namespace vocanta::product
