#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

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

    // Registers one pass request in the server; false when it was refused as a
    // whole. Either answer is a verdict; an exception means there is none yet
    // and the request is to be tried again later.
    virtual bool Execute(TZayavka* zayavka) = 0;
    // True for an error of Execute after which the next requests would fail
    // the same way (no connection, no token): an intake stops its round there.
    virtual bool IsConnectionError(const std::exception&) const { return false; }

    // Drops a leading "data:image/jpeg;base64," and then "data:image/png;base64,".
    static QString CutPhotoBase64Prefix(QString text);
    // Decodes strict Base64 photo text, appending the bytes to stream; false (and a log line) on bad text.
    bool PhotoBase64ToStream(const QString& text, QByteArray* stream);
    // Decoded photo bytes, empty when the text is empty or bad.
    QByteArray PhotoBase64ToByteArray(const QString& text);

    QString DataPath;
    TLogManager* LogManager = nullptr;
};
