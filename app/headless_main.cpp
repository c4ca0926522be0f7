#include "app/gateway_main.h"

// pass-gatewayd: every mode but the window, with Qt Core alone, for servers
// that install no Qt GUI or Widgets libraries.
int main(int argc, char** argv)
{
    return RunGateway(argc, argv, QStringLiteral("pass-gatewayd"), nullptr);
}
