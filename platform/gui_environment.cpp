/*
 * Decides from environment variables whether a window can open; a variable set but empty counts as
 * unset.
 */
#include "platform/gui_environment.h"

#include <cstdlib>

namespace
{

bool Set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

bool GuiDisplayAvailable()
{
#ifdef _WIN32
    return true;
#else
    return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM");
#endif
}
