#pragma once

#include "common/request_result.h"

#include <QByteArray>
#include <QString>

class TLogManager;
class TZayavka;

// Base of an access-control-server adapter: keeps the log manager, makes sure
// the data folder exists and decodes visitors' Base64 photographs.
class TSkud
{
public:
    explicit TSkud(TLogManager* logManager);
    virtual ~TSkud();
    TSkud(const TSkud&) = delete;
    TSkud& operator=(const TSkud&) = delete;

    // Registers one pass request in the server: Done, Refused as a whole, or
    // Retry when there is no verdict yet (its scope says whether the next
    // requests would fail the same way). Errors of the server, the transport
    // and the data come back as a Retry, never as an exception.
    virtual TRequestResult Execute(TZayavka* zayavka) = 0;

    // Drops a leading "data:image/jpeg;base64," and then "data:image/png;base64,".
    static QString CutPhotoBase64Prefix(QString text);
    // Decodes strict Base64 photo text, appending the bytes to stream; false (and a log line) on bad text.
    bool PhotoBase64ToStream(const QString& text, QByteArray* stream);
    // Decoded photo bytes, empty when the text is empty or bad.
    QByteArray PhotoBase64ToByteArray(const QString& text);

    QString DataPath;
    TLogManager* LogManager = nullptr;
};
