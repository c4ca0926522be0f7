#pragma once

#include "platform/imap_client.h"

#include <QString>

#include <functional>

class TLogManager;
class TSkud;
struct TMimePart;

// Requests mailed to an IMAP mailbox: each tick logs in, fetches every unread
// message whose subject contains "XML application" (which marks it read), hands
// an XML attachment that is the message's first part to the request reader and
// the adapter, and logs out. No display needed: the window only calls Tick.
// A request the adapter leaves without a verdict (it raises) is written into
// RetryPath, the inbox folder, under a unique name: the folder intake then
// retries it like any other file.
class TMailboxIntake
{
public:
    // Reads the connection settings of section "imap" from the settings file.
    TMailboxIntake(TLogManager* logManager, TSkud* skud, const QString& dataPath, bool needToSaveFiles);
    TMailboxIntake(const TMailboxIntake&) = delete;
    TMailboxIntake& operator=(const TMailboxIntake&) = delete;

    // One mailbox poll; does nothing unless readyToWork, or while a poll is running.
    void Tick(bool readyToWork);
    bool Busy() const { return m_busy; }

    // Lets pending window messages run; called after each message.
    std::function<void()> ProcessMessages;

    TLogManager* LogManager = nullptr;
    TSkud* Skud = nullptr;
    QString DataPath;
    // The inbox folder; empty: a request without a verdict ends the tick, as before.
    QString RetryPath;
    bool NeedToSaveFiles = true;
    // Connection settings, as read from the settings file ([imap] timeout: Imap.TimeoutMs).
    TImapSettings Imap;
    // Receives the IMAP dialogue (credentials masked); unset: see TImapClient.
    std::function<void(const QString& line)> Trace;

private:
    void HandleMessage(TImapClient& client, int number);
    // False when the examination of the message ends after this part.
    bool HandleAttachment(const TMimePart& part);
    // Hands a request without a verdict to the folder intake; rethrows without RetryPath.
    void HandOver(const TMimePart& part, const std::exception& e);
    void Log(const QString& text, bool attention);

    bool m_busy = false;
};
