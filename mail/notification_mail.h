#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// One notification mail as the log manager sends it.
struct TNotificationMail {
    QString FromName;
    QString FromAddress;
    QString Recipients; // address list as configured ("a@x.ru, Ivan <b@y.ru>"), for the To header
    QString Subject;
    QString Body; // sent as text/plain in windows-1251
    QStringList Attachments; // file paths; empty entries are skipped
};

// Bare addresses of an address list such as "a@x.ru, Ivan <b@y.ru>" (groups flattened).
QStringList ParseAddressList(const QString& text);

// The whole message (CR LF line ends, Date and Message-ID set). Attachment
// files that cannot be read are left out and listed in *unreadable.
QByteArray BuildNotificationMail(const TNotificationMail& mail, QStringList* unreadable);
