#include "common/text.h"
#include "common/zayavka.h"

namespace
{

const QString QUOTE = QStringLiteral("\"");

} // namespace

void PrepareOrgName(const QString& subject, QString& name, bool deleteQuotes)
{
    // Longer forms first: "АКЦИОНЕРНОЕ ОБЩЕСТВО" is the tail of the two before it.
    // Each replace() prepares a search table, so a name without the common word (or
    // without an '&') skips them: every visitor's name comes through here.
    if (name.contains(QStringLiteral("ОБЩЕСТВО"))) {
        name.replace(QStringLiteral("ОБЩЕСТВО С ОГРАНИЧЕННОЙ ОТВЕТСТВЕННОСТЬЮ"), QStringLiteral("ООО"));
        name.replace(QStringLiteral("ЗАКРЫТОЕ АКЦИОНЕРНОЕ ОБЩЕСТВО"), QStringLiteral("ЗАО"));
        name.replace(QStringLiteral("ПУБЛИЧНОЕ АКЦИОНЕРНОЕ ОБЩЕСТВО"), QStringLiteral("ПАО"));
        name.replace(QStringLiteral("АКЦИОНЕРНОЕ ОБЩЕСТВО"), QStringLiteral("АО"));
    }
    name.replace(u'«', u'"');
    name.replace(u'»', u'"');
    if (name.contains(u'&'))
        name.replace(QStringLiteral("&quot;"), QUOTE);
    if (deleteQuotes)
        name.remove(u'"');

    if (subject == ORG_SUBJ_IP) {
        if (!deleteQuotes)
            name = QUOTE + name + QUOTE;
        name += QStringLiteral(" ИП");
    }
}

QString NormalizeOrgName(const QString& subject, const QString& name, bool deleteQuotes)
{
    if (subject == ORG_SUBJ_GKO)
        return name;

    const qsizetype quote = name.indexOf(u'"');
    if (quote >= 0) {
        const QString prefix = name.left(quote);
        return name.mid(quote) + QStringLiteral(" ") + TrimBlanks(prefix);
    }

    const qsizetype blank = name.indexOf(u' ');
    if (blank < 0)
        return name;
    const QString firstWord = name.left(blank);
    QString rest = name.mid(blank + 1);
    if (!deleteQuotes)
        rest = QUOTE + rest + QUOTE;
    return rest + QStringLiteral(" ") + firstWord;
}

void TZayavka::UpdateVisitorOrg(TVisitor* visitor)
{
    const bool takeRequestOrg = (TakeVisitorOrgForTerminal && OrgInn != TerminalInn) || TakeVisitorOrgFromZayavka
        || visitor->OrgName.isEmpty() || visitor->OrgName == QStringLiteral("-")
        || visitor->OrgName == QStringLiteral(".");
    if (takeRequestOrg) {
        // The request's name is already prepared.
        visitor->OrgSubj = OrgSubj;
        visitor->OrgName = OrgName;
        visitor->OrgInn = OrgInn;
        visitor->OrgId = OrgId;
        return;
    }

    // A 12-digit taxpayer number belongs to a private person.
    visitor->OrgSubj = visitor->OrgInn.size() == 12 ? ORG_SUBJ_IP : ORG_SUBJ_UL;
    PrepareOrgName(visitor->OrgSubj, visitor->OrgName, DeleteOrgNameQuotes);
    if (NeedToNormalizeOrgName)
        visitor->OrgName = NormalizeOrgName(visitor->OrgSubj, visitor->OrgName, DeleteOrgNameQuotes);
}
