/*
 * Turns SIGINT and SIGTERM into a request to stop. start blocks both signals, and a detached
 * thread takes them with sigwait. Until stopInstead is called, a signal ends the process with
 * status 130. After it, the first signal requests a stop on the shared stop_source and prints a
 * note, and a second one exits.
 */
#include "companion/interrupt_watch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace zelk::companion::InterruptWatch {
namespace {

std::atomic<bool> started{false};
std::atomic<bool> stopping{false};  // signals request a stop instead of ending the process
std::stop_source& source() {
  // Allocated and never deleted, so the source stays valid for the detached thread up to process
  // exit.
  static std::stop_source* s = new std::stop_source;  // lives for the process
  return *s;
}

void say(const char* line, size_t size) { (void)!write(2, line, size); }

}  // namespace

void start() {
  // Only the first call does anything; later calls return without touching the mask.
  if (started.exchange(true)) return;
  static sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Only the calling thread's mask changes, but threads it creates afterwards inherit the blocked
  // set, so every signal goes to sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Builds the source here, before the thread starts, so its first construction does not happen
  // inside the signal thread.
  source();
  std::thread([] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      // Exits when no caller has opted into stopping, or when a stop was already requested, as on
      // a second Ctrl-C.
      if (!stopping || source().stop_requested()) _exit(130);
      source().request_stop();
      const char line[] = "\nzelk: stopping after the current step (Ctrl-C again quits at once)\n";
      say(line, sizeof line - 1);
    }
  }).detach();
}

std::stop_token stopInstead() {
  stopping = true;
  return source().get_token();
}

bool interrupted() { return source().stop_requested(); }

}  // namespace zelk::companion::InterruptWatch
