#include "common/zayavka.h"
#include "common/gateway_settings.h"
#include "common/text.h"

#include "platform/settings_file.h"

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

} // namespace

TZayavka::TZayavka(TLogManager* logManager)
    : LogManager(logManager)
{
    ZeroDate = StrToDate(QStringLiteral("1900-01-01"), RequestDateFormat());

    // Read for every request, so a changed file takes effect with the next one.
    const TSettingsFile ini;
    const TZayavkaSettings settings = TZayavkaSettings::Read(ini);
    NeedToNormalizeOrgName = settings.NormalizeOrgName;
    DeleteOrgNameQuotes = settings.DeleteOrgNameQuotes;
    TakeVisitorOrgForTerminal = settings.VisitorOrgToTerminal;
    TakeVisitorOrgFromZayavka = settings.VisitorOrgFromZayavka;
    TerminalInn = TTerminalSettings::Read(ini).Inn;
    Limits = TRequestLimits::Read(ini);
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
