#pragma once

#include <QString>
#include <QStringList>

class QTextStream;

inline const QString JOURNAL_OPTION = QStringLiteral("--journal");

// "--journal [TEXT] [--since YYYY-MM-DD] [--failed] [--waiting]": prints the
// requests of the journal in the state folder that match, newest first, each
// with its visitors and what became of them. TEXT is looked for in names,
// request numbers, external ids, vehicles and sources in any letter case.
// Reads the journal only, also while the gateway runs. --failed and --waiting
// go by each request's state now (a failed request put back and registered
// since is not failed). 0 on success (matches or none; a journal not created
// yet has none), 2 for arguments it does not know, or, with the reason on
// standard error, settings or a journal it cannot read.
int RunJournalCommand(const QStringList& options, QTextStream& out);
