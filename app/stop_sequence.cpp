/*
 * The exit deadline is armed first, so it also covers the stop request and the wait.
 */
#include "app/stop_sequence.h"

#include "core/gateway.h"
#include "core/stop_budget.h"
#include "platform/signal_stop.h"

void StopGatewayOnSignal(TGateway& gateway, int signalNumber)
{
    TSignalStop::ExitWithin(STOP_EXIT_MS);
    gateway.StopOnSignal(signalNumber);
    gateway.Wait(STOP_CORE_WAIT_MS);
}
