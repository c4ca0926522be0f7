#include "common/zayavka.h"
#include "common/gateway_settings.h"
#include "common/text.h"

#include "platform/app_paths.h"
#include "platform/file_io.h"
#include "platform/settings_file.h"

#include <QFile>

#include <QDateTime>

#include <mutex>
#include <utility>

const QString ORG_SUBJ_UL = QStringLiteral("Юридическое лицо");
const QString ORG_SUBJ_IP = QStringLiteral("Индивидуальный предприниматель");
const QString ORG_SUBJ_GKO = QStringLiteral("ГКО");

namespace
{

bool IsRussianDocument(const TVisitor& v)
{
    return v.CodeofState == QStringLiteral("643") || v.NationalityISO3 == QStringLiteral("RUS");
}

// Series and number of the identity document; see GetDocumentSeries.
std::pair<QString, QString> SplitDocument(const TVisitor& v)
{
    if (IsRussianDocument(v)) {
        QString s = v.DocumentNo;
        s.remove(u'№');
        s.remove(u' ');
        if (s.size() > 4)
            return { s.left(4), s.mid(4) };
        return { QString(), s };
    }
    if (v.DocumentNo.size() > 2)
        return { v.DocumentNo.left(2), v.DocumentNo.mid(2) };
    return { QString(), v.DocumentNo };
}

// What a request takes from the settings file.
struct TRequestSettings {
    TZayavkaSettings Zayavka;
    QString TerminalInn;
    TRequestLimits Limits;
};

// The settings file as last read: whether it is still the same file, unchanged.
struct TFileStamp {
    bool Exists = false;
    TFileIdentity Identity;
    // Written so lately that a second change could still keep the same stamp
    // (file system clocks tick in milliseconds or coarser): not to be trusted.
    bool Recent = false;

    static TFileStamp Of(const QString& fileName)
    {
        constexpr qint64 TRUSTED_AFTER_SECONDS = 2;
        TFileStamp stamp;
        stamp.Exists = IdentifyFile(fileName, stamp.Identity);
        stamp.Recent = QDateTime::currentSecsSinceEpoch() - stamp.Identity.TimeSec <= TRUSTED_AFTER_SECONDS;
        return stamp;
    }
    bool operator==(const TFileStamp& o) const { return Exists == o.Exists && Identity == o.Identity; }
};

// Looked at for every request, so a changed file takes effect with the next
// one; parsed again only when its stamp changed. A file that could not be read,
// or was written just now, is not kept: it is read again with the next request.
TRequestSettings RequestSettings()
{
    static std::mutex mutex;
    static QString cachedName;
    static TFileStamp cachedStamp;
    static TRequestSettings cached;
    const QString fileName = SettingsFileName();
    const TFileStamp stamp = TFileStamp::Of(fileName);
    std::lock_guard lock(mutex);
    if (!cachedName.isEmpty() && cachedName == fileName && cachedStamp == stamp)
        return cached;
    const TSettingsFile ini(fileName);
    TRequestSettings settings { TZayavkaSettings::Read(ini), TTerminalSettings::Read(ini).Inn,
        TRequestLimits::Read(ini) };
    if (ini.ReadError().isEmpty() && !stamp.Recent) {
        cachedName = fileName;
        cachedStamp = stamp;
        cached = settings;
    } else {
        cachedName.clear();
    }
    return settings;
}

} // namespace

TZayavka::TZayavka(TLogManager* logManager)
    : LogManager(logManager)
{
    ZeroDate = StrToDate(QStringLiteral("1900-01-01"), RequestDateFormat());

    const TRequestSettings settings = RequestSettings();
    NeedToNormalizeOrgName = settings.Zayavka.NormalizeOrgName;
    DeleteOrgNameQuotes = settings.Zayavka.DeleteOrgNameQuotes;
    TakeVisitorOrgForTerminal = settings.Zayavka.VisitorOrgToTerminal;
    TakeVisitorOrgFromZayavka = settings.Zayavka.VisitorOrgFromZayavka;
    TerminalInn = settings.TerminalInn;
    Limits = settings.Limits;
}

TZayavka::~TZayavka()
{
    const QList<TVisitor*> visitors = std::exchange(Visitors, {});
    for (TVisitor* v : visitors)
        delete v;
}

TVisitor::TVisitor(TLogManager* logManager, TZayavka* zayavka)
    : LogManager(logManager)
    , Zayavka(zayavka)
{
    if (Zayavka)
        Zayavka->Visitors.append(this);
}

TVisitor::~TVisitor()
{
    // PTrailer links are borrowed: only the list owns the vehicles.
    const QList<TTransport*> transports = std::exchange(Transports, {});
    for (TTransport* t : transports)
        delete t;
}

QString TVisitor::GetDocumentSeries() const
{
    return SplitDocument(*this).first;
}

QString TVisitor::GetDocumentNumber() const
{
    return SplitDocument(*this).second;
}
