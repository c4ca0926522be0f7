#pragma once

class TGateway;

// The common part of a stop signal in both modes: logs the signal, asks the core
// to stop (the call in flight is abandoned), arms the process's exit deadline and
// waits for the core's thread. The caller then closes its window and ends the loop.
void StopGatewayOnSignal(TGateway& gateway, int signalNumber);
