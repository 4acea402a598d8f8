#include "process.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#endif

namespace Ulmara::sim {

#if defined(_WIN32)
namespace {

// The console's stop request arrives on a thread of its own: it wakes the main
// thread and, for a closing console (which ends the process once the handler
// returns), waits until the devices have stopped.
HANDLE stopRequested = nullptr, stopped = nullptr;

BOOL WINAPI OnConsoleStop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  ::SetEvent(stopRequested);
  if (event == CTRL_CLOSE_EVENT) ::WaitForSingleObject(stopped, 5000);
  return TRUE;
}

}  // namespace

bool PrepareProcess() {
  stopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return stopRequested != nullptr && stopped != nullptr && ::SetConsoleCtrlHandler(OnConsoleStop, TRUE);
}
void WaitForStop() { ::WaitForSingleObject(stopRequested, INFINITE); }
void Stopped() { ::SetEvent(stopped); }
#else
namespace {
sigset_t signals;
}  // namespace

// Signals are taken by WaitForStop, never by the device threads: blocked before any starts.
bool PrepareProcess() {
  // Every device holds a listener and every client a socket: many devices
  // need more descriptors than the usual soft limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}
void WaitForStop() {
  int sig = 0;
  sigwait(&signals, &sig);
}
void Stopped() {}
#endif

}  // namespace Ulmara::sim
