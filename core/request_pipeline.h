#pragma once

#include "intake/request_input.h"

#include <QObject>

class TIncidents;
class TLogManager;
class TRequestJournal;
class TSkud;
class TZayavka;

// The one way a request goes, whichever intake found it: decode and read,
// the request's own checks and the server's calls through the adapter, the
// request's start and verdict lines, its attempt in the journal, whether a
// failure is news, and one report. The intakes only find bytes and dispose of
// them (delete, back off, move aside, hand over, keep unread).
//
// Multi-threading note: lives and runs on the core's thread.
class TRequestPipeline : public QObject
{
    Q_OBJECT
public:
    TRequestPipeline(
        TLogManager& log, TSkud& adapter, TIncidents& incidents, TRequestJournal* journal, QObject* parent = nullptr);

    TRequestReport Process(TRequestInput& input);

    // "Заявка № <AppNo> от <date> из <source>": what the request's lines start with.
    static QString Title(const TZayavka& zayavka);
    // The verdict of a result as the request's line and the window's table say it.
    static QString VerdictText(const TZayavka& zayavka, const TRequestResult& result);

Q_SIGNALS:
    // Every attempt, with a verdict or not.
    void Finished(const TRequestReport& report);

private:
    TRequestResult Read(TZayavka& zayavka, TRequestInput& input);
    TRequestResult Execute(TZayavka& zayavka);
    TRequestReport Report(const TRequestInput& input, const TZayavka& zayavka, const TRequestResult& result);

    TLogManager& m_log;
    TSkud& m_adapter;
    TIncidents& m_incidents;
    TRequestJournal* m_journal = nullptr;
};
