// Ctrl-C (SIGINT) and SIGTERM for the whole `zelk` process: blocked in every thread and waited
// for on a thread of their own, so that a build can be asked to stop between two steps instead
// of being killed halfway. Outside a build, and at a second signal, the process ends at once
// with status 130.
#pragma once

#include <stop_token>

namespace zelk::companion::InterruptWatch {

// Blocks both signals and starts the waiting thread. Call first in main, before any other thread
// is made (threads inherit the blocked signals). Calling it again does nothing.
void start();
// Signals from now on request a stop through the returned token instead of ending the process.
std::stop_token stopInstead();
// Whether a signal asked for a stop.
bool interrupted();

}  // namespace zelk::companion::InterruptWatch
