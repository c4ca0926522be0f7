#include "app/gateway_main.h"
#include "app/run_modes.h"

// pass-gateway: every mode, the window included.
int main(int argc, char** argv)
{
    return RunGateway(argc, argv, QStringLiteral("pass-gateway"), RunWindowMode);
}
