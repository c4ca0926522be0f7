/*
 * Reads a vehicle's stock picture from disk and returns it as raw bytes or as Base64 text. The
 * Base64 form is built on the byte form, so the file is read again on each call and nothing is
 * kept between calls. A picture that cannot be read comes back empty, with the reason in the log
 * when a log manager is set.
 */
#include "common/zayavka.h"

#include "common/log_manager.h"
#include "platform/app_paths.h"
#include "platform/errors.h"

#include <QDir>
#include <QFile>

#include <exception>

namespace
{

// Stock picture per vehicle type, in the "icons" folder beside the executable.
struct TTypePicture {
    const char16_t* Type;
    const char* File;
};
// Types are compared whole and case-sensitively, so a Type without the spaces around the slash
// finds no row.
constexpr TTypePicture TYPE_PICTURES[] = {
    { u"Легковой", "auto.jpg" },
    { u"Велосипед / самокат", "bike.jpg" },
    { u"Автобус", "bus.jpg" },
    { u"Мотоцикл / мопед", "motorbike.jpg" },
    { u"Спецтехника", "special.jpg" },
    { u"Прицеп / полуприцеп", "trailer.jpg" },
    { u"Грузовой", "truck.jpg" },
};

const QString DEFAULT_PICTURE = QStringLiteral("auto.jpg");

void Log(TLogManager* log, const QString& text, bool attention)
{
    if (log)
        log->WriteToLog(text, attention);
}

} // namespace

TTransport::TTransport(TLogManager* logManager, TVisitor* visitor)
    : LogManager(logManager)
    , Visitor(visitor)
{ }

QByteArray TTransport::GetPhotoStream(bool byType)
{
    // The name is joined with no separator, so the folder text must already end in one.
    QString path = ExecutableDir() + DEFAULT_PICTURE;
    QString fileName = DEFAULT_PICTURE;
    if (byType) {
        // An unknown type leaves the folder itself as the path, which fails to read.
        path = ExecutableDir() + QStringLiteral("icons") + QDir::separator();
        fileName.clear();
        for (const TTypePicture& p : TYPE_PICTURES) {
            if (Type == QStringView(p.Type)) {
                fileName = QString::fromLatin1(p.File);
                path += fileName;
                break;
            }
        }
    }

    QFile file(path);
    QString error;
    QByteArray bytes;
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
    } else {
        bytes = file.readAll();
        // A read can fail after part of the data has arrived; the bytes are dropped so that no
        // half picture is passed on.
        if (file.error() != QFileDevice::NoError) {
            error = file.errorString();
            bytes.clear();
        }
    }
    // An empty file is no error here; GetPhotoBase64 reports it.
    if (!error.isEmpty())
        Log(LogManager, fileName + QStringLiteral(" - Ошибка чтения файла изображения с локального диска - ") + error,
            true);
    return bytes;
}

QString TTransport::GetPhotoBase64(bool byType)
{
    QString result;
    const QByteArray bytes = GetPhotoStream(byType);
    // A failed read also arrives here empty, so it leaves a second log line after the one from
    // GetPhotoStream.
    if (bytes.isEmpty()) {
        // Both lines name the default picture, whichever file was read.
        Log(LogManager, DEFAULT_PICTURE + QStringLiteral(" - Нулевой размер изображения"), false);
        return result;
    }
    try {
        result = QString::fromLatin1(bytes.toBase64());
    } catch (const std::exception& e) {
        Log(LogManager,
            DEFAULT_PICTURE + QStringLiteral(" - Ошибка преобразования файла изображения в Base64 - ")
                + ExceptionMessage(e),
            true);
        result.clear();
    }
    return result;
}
