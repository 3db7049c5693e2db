#pragma once

#include <functional>

// Work that must stop before the process ends in the normal mode. The program's start adds the
// stop of every media downloader process; the desktop shell runs the hooks on its quit path.
namespace vocanta::quit_hooks {

// Thread-safe; hooks run in the order added.
void add(std::function<void()> hook);

// Runs and forgets every hook added so far. Called once, on the main thread, just before the
// process exits.
void runAll();

}  // namespace vocanta::quit_hooks
