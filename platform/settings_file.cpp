#include "platform/settings_file.h"

#include "platform/app_paths.h"
#include "platform/errors.h"

#include <QFile>
#include <QStringDecoder>

#define SI_CONVERT_ICU
#include <SimpleIni.h>

#include <string>

namespace {

const QByteArray kUtf8Bom("\xEF\xBB\xBF", 3);

std::string ToUtf8(const QString& s)
{
    return s.toUtf8().toStdString();
}

// Settings files written by hand on Windows are often in the ANSI code page;
// take text that is not valid UTF-8 as windows-1251.
QByteArray AsUtf8(const QByteArray& raw)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(raw);
    if (!utf8.hasError())
        return raw;
    QStringDecoder cp1251("windows-1251");
    if (!cp1251.isValid())
        return raw;
    return QString(cp1251.decode(raw)).toUtf8();
}

QString Unquote(QString value)
{
    if (value.size() >= 2) {
        const QChar first = value.front();
        if ((first == u'"' || first == u'\'') && value.back() == first)
            value = value.mid(1, value.size() - 2);
    }
    return value;
}

} // namespace

struct TSettingsFile::Impl {
    CSimpleIniA ini{true /*UTF-8*/, false /*multi-key*/, false /*multi-line*/};
    bool hadBom = false;
};

bool ParseSettingsInteger(const QString& text, int* value)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    int i = 0;
    if (t[0] == u'+' || t[0] == u'-')
        ++i;
    if (i >= t.size())
        return false;
    for (int j = i; j < t.size(); ++j)
        if (t[j] < u'0' || t[j] > u'9')
            return false;
    bool ok = false;
    const int v = t.toInt(&ok, 10);
    if (!ok)
        return false;
    *value = v;
    return true;
}

TSettingsFile::TSettingsFile(const QString& fileName)
    : m_fileName(fileName.isEmpty() ? SettingsFileName() : fileName)
    , m_impl(std::make_unique<Impl>())
{
    QFile file(m_fileName);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QByteArray raw = file.readAll();
    if (raw.startsWith(kUtf8Bom)) {
        m_impl->hadBom = true;
        raw.remove(0, kUtf8Bom.size());
    }
    raw = AsUtf8(raw);
    if (m_impl->ini.LoadData(raw.constData(), raw.size()) < 0)
        m_impl->ini.Reset();
}

TSettingsFile::~TSettingsFile() = default;

bool TSettingsFile::HasKey(const QString& section, const QString& key) const
{
    return m_impl->ini.GetValue(ToUtf8(section).c_str(), ToUtf8(key).c_str(), nullptr) != nullptr;
}

QString TSettingsFile::ReadString(const QString& section, const QString& key, const QString& defaultValue) const
{
    const char* v = m_impl->ini.GetValue(ToUtf8(section).c_str(), ToUtf8(key).c_str(), nullptr);
    if (!v)
        return defaultValue;
    return Unquote(QString::fromUtf8(v));
}

int TSettingsFile::ReadInteger(const QString& section, const QString& key, int defaultValue) const
{
    if (!HasKey(section, key))
        return defaultValue;
    int value = 0;
    return ParseSettingsInteger(ReadString(section, key, QString()), &value) ? value : defaultValue;
}

bool TSettingsFile::ReadBool(const QString& section, const QString& key, bool defaultValue) const
{
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TSettingsFile::WriteInteger(const QString& section, const QString& key, int value)
{
    // Re-read first, so a write never loses what someone changed in the file meanwhile.
    TSettingsFile fresh(m_fileName);
    fresh.m_impl->ini.SetValue(ToUtf8(section).c_str(), ToUtf8(key).c_str(), std::to_string(value).c_str());
    std::string data;
    if (fresh.m_impl->ini.Save(data) < 0)
        throw EError(QStringLiteral("Cannot format settings file %1").arg(m_fileName), QStringLiteral("EIniFileException"));

    // Written in place (not through a temporary file and a rename) so that a
    // read-only settings file is refused rather than silently replaced.
    QFile out(m_fileName);
    bool ok = out.open(QIODevice::WriteOnly | QIODevice::Truncate);
    if (ok && fresh.m_impl->hadBom)
        ok = out.write(kUtf8Bom) == kUtf8Bom.size();
    if (ok)
        ok = out.write(data.data(), qint64(data.size())) == qint64(data.size());
    if (ok)
        ok = out.flush();
    if (!ok)
        throw EError(QStringLiteral("Unable to write to %1: %2").arg(m_fileName, out.errorString()), QStringLiteral("EIniFileException"));
    m_impl.swap(fresh.m_impl);
}
