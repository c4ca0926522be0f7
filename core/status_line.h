#pragma once

#include <QString>

// The window's one-line summary of the gateway's work since start, as text:
// requests handled, visitors registered, requests waiting in the inbox (and
// in back-off), and the time and first words of the newest attention line.
// Display-free; the window sets the numbers and shows Text().
class TStatusLine
{
public:
    // A request went through the adapter; its visitors count as registered when it succeeded.
    void Executed(int visitors, bool success);

    QString Text() const;

    // The first words of text, cut at a word boundary to at most maxChars
    // characters, with "…" when something was left out.
    static QString FirstWords(const QString& text, int maxChars);

    int Handled = 0;
    int Registered = 0;
    int Waiting = 0;
    // Requests waiting for a retry; shown only when above zero.
    int BackingOff = 0;
    // The log's lines reach no file (a full disk): "Журнал не записывается" is shown.
    bool LogUnwritable = false;
    // The log's line ("yyyy-MM-dd hh:mm:ss text" as the log writes it), empty before the first.
    QString LastAttentionLine;
};
