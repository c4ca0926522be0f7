#pragma once

class TGateway;

// How long a stop may take in all before the process ends regardless, and how
// long of that the core's thread is waited for.
constexpr int STOP_EXIT_MS = 2800;
constexpr int STOP_CORE_WAIT_MS = 2300;

// The common part of a stop signal in both modes: logs the signal, asks the core
// to stop (the call in flight is abandoned), arms the process's exit deadline and
// waits for the core's thread. The caller then closes its window and ends the loop.
void StopGatewayOnSignal(TGateway& gateway, int signalNumber);
