#pragma once

#include "common/request_journal.h"
#include "common/request_result.h"

#include <QByteArray>
#include <QString>

#include <functional>

// A request as an intake found it: where it came from and its bytes. The
// intakes only find bytes and dispose of them; everything between is the
// request pipeline's.
struct TRequestInput {
    // Where it came from, as its lines and the journal name it.
    TJournalSource Source;
    // The file's or attachment's name, for the reader's lines.
    QString FileName;
    QByteArray Bytes;
    // Gives the bytes again, only to place a parser error; unset: Bytes are used.
    std::function<QByteArray()> Reread;
    // Not empty: the bytes could not be read, for this reason.
    QString ReadError;
    // The manual open: an empty line and the file's name start its block of the log.
    bool Announce = false;
    // An attachment read from memory rather than from a file: empty text has a line of its own.
    bool InMemory = false;
    // Which attempt this is (1 for the first).
    int Attempt = 1;
    // Its row in the journal when the intake knows it already; 0: the pipeline begins one.
    qint64 JournalId = 0;
};

// What became of one attempt at a request.
struct TRequestReport {
    QString Source; // as in its lines
    QString AppNo;
    int Visitors = 0;
    TRequestResult Result = TRequestResult::Done();
    // "зарегистрирована (...)", "отклонена - <reason>" or "не обработана, попытка <n> - <error>".
    QString Verdict;
    // Without a verdict: whether the intake's line about it needs attention (a new incident).
    bool Attention = false;
    // Refused by the reader: the document cannot be read as a request (its line
    // says why). An intake that holds it as a file keeps it for the operator.
    bool Unreadable = false;
    qint64 JournalId = 0;
};

using TRequestProcessor = std::function<TRequestReport(TRequestInput&)>;
