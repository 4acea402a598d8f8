// How the simulator program meets its system: stop requests (SIGINT and
// SIGTERM; on Windows Ctrl+C, Ctrl+Break or the console closing) and the
// descriptor limit.
#pragma once

namespace Ulmara::sim {

/// Takes stop requests from here on (and raises the descriptor limit where
/// there is one); false when the system refuses. Called before any device
/// thread starts.
bool PrepareProcess();
/// Waits for a stop request.
void WaitForStop();
/// Says that the devices have stopped (a closing console waits for it).
void Stopped();

}  // namespace Ulmara::sim
