#pragma once

#include <optional>

class TSettingsFile;

// [form]: the window's geometry. Absent (or not a number): the window's own.
struct TFormSettings {
    // left or top is given: the window goes there; otherwise the window manager places it.
    bool HasPosition = false;
    std::optional<int> Left;
    std::optional<int> Top;
    std::optional<int> Width;
    std::optional<int> Height;

    static TFormSettings Read(const TSettingsFile& ini);
    // Writes the four keys; false when the file held these numbers already
    // (nothing is written then). Throws as TSettingsFile::WriteIntegers.
    static bool Write(TSettingsFile& ini, int left, int top, int width, int height);
};
