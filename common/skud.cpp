#include "common/skud.h"

#include "common/log_manager.h"
#include "platform/app_paths.h"
#include "platform/error_names.h"
#include "platform/errors.h"

#include <QDir>
#include <QFileInfo>

namespace
{

const QString JPEG_HEADER = QStringLiteral("data:image/jpeg;base64,");
const QString PNG_HEADER = QStringLiteral("data:image/png;base64,");

bool IsBase64Letter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'/';
}

[[noreturn]] void ThrowBadBase64(const QString& why)
{
    throw EError(QStringLiteral("Недопустимый текст Base64: ") + why, E_ENCODING_ERROR);
}

// Strict standard Base64. Line breaks, tabs and blanks are skipped, because
// photographs in XML documents are commonly wrapped into lines; every other
// character outside the alphabet, a group of fewer than four characters, or
// fill characters anywhere but at the end are errors.
QByteArray DecodeStrictBase64(const QString& text)
{
    QByteArray compact;
    compact.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u' ' || c == u'\r' || c == u'\n' || c == u'\t')
            continue;
        if (!IsBase64Letter(c) && c != u'=')
            ThrowBadBase64(QStringLiteral("недопустимый символ в позиции %1").arg(i + 1));
        compact.append(char(c));
    }
    if (compact.size() % 4 != 0)
        ThrowBadBase64(QStringLiteral("длина не кратна четырем"));
    const qsizetype firstFill = compact.indexOf('=');
    if (firstFill >= 0 && (firstFill < compact.size() - 2 || compact.count('=') != compact.size() - firstFill))
        ThrowBadBase64(QStringLiteral("символ заполнения не в конце"));
    auto result = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        ThrowBadBase64(QStringLiteral("ошибка декодирования"));
    return result.decoded;
}

} // namespace

TSkud::TSkud(TLogManager* logManager)
    : LogManager(logManager)
{
    DataPath = ExecutableDir() + QStringLiteral("data");
    // isDir() follows links, so a link to a folder counts as the folder.
    if (!QFileInfo(DataPath).isDir())
        QDir().mkdir(DataPath); // a failure is deliberately ignored
}

TSkud::~TSkud() = default;

QString TSkud::CutPhotoBase64Prefix(QString text)
{
    if (text.startsWith(JPEG_HEADER))
        text.remove(0, JPEG_HEADER.size());
    if (text.startsWith(PNG_HEADER))
        text.remove(0, PNG_HEADER.size());
    return text;
}

bool TSkud::PhotoBase64ToStream(const QString& text, QByteArray* stream)
{
    try {
        const QByteArray bytes = DecodeStrictBase64(CutPhotoBase64Prefix(text));
        if (stream)
            stream->append(bytes);
        return true;
    } catch (const std::exception& e) {
        if (LogManager)
            LogManager->WriteToLog(
                QStringLiteral("Ошибка преобразования фотографии посетителя из Base64 в поток - ") + ExceptionText(e),
                true);
        return false;
    }
}

QByteArray TSkud::PhotoBase64ToByteArray(const QString& text)
{
    QByteArray stream;
    PhotoBase64ToStream(text, &stream); // after a failure the stream is simply empty
    QByteArray result;
    try {
        result = stream;
    } catch (const std::exception& e) {
        if (LogManager)
            LogManager->WriteToLog(
                QStringLiteral("Ошибка преобразования фотографии посетителя из потока - ") + ExceptionText(e), true);
    }
    return result;
}
