#pragma once

// Whether a window can be shown: a display server is named in the environment,
// or Qt is told which platform plugin to use (offscreen, vnc...). Without
// either, creating the window's application object would abort the process.
bool GuiDisplayAvailable();
