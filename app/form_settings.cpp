/*
 * Loads and stores the window's geometry in the settings file. A missing key and one that is not
 * an integer both read as an empty optional, so callers need no error handling for them.
 */
#include "app/form_settings.h"

#include "platform/settings_file.h"

namespace
{

const QString FORM = QStringLiteral("form");

std::optional<int> ReadOptional(const TSettingsFile& ini, const QString& key)
{
    int value = 0;
    // Read first, so the settings check knows the key whether or not the file has it.
    const QString text = ini.ReadString(FORM, key, QString());
    if (!ini.HasKey(FORM, key) || !ParseSettingsInteger(text, &value))
        return std::nullopt;
    return value;
}

} // namespace

TFormSettings TFormSettings::Read(const TSettingsFile& ini)
{
    TFormSettings s;
    // Presence alone counts here: with left = abc, HasPosition is true while Left stays empty,
    // because ReadOptional also needs a number.
    s.HasPosition = ini.HasKey(FORM, QStringLiteral("left")) || ini.HasKey(FORM, QStringLiteral("top"));
    s.Left = ReadOptional(ini, QStringLiteral("left"));
    s.Top = ReadOptional(ini, QStringLiteral("top"));
    s.Width = ReadOptional(ini, QStringLiteral("width"));
    s.Height = ReadOptional(ini, QStringLiteral("height"));
    return s;
}

bool TFormSettings::Write(TSettingsFile& ini, int left, int top, int width, int height)
{
    return ini.WriteIntegers(FORM,
        { { QStringLiteral("width"), width }, { QStringLiteral("height"), height }, { QStringLiteral("left"), left },
            { QStringLiteral("top"), top } });
}
