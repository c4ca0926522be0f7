#include "platform/date_time.h"

#include "platform/error_names.h"
#include "platform/errors.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace
{

// 1899-12-30 as a constant, so dates converted during static initialisation are right too.
constexpr QDate EPOCH = QDate::fromJulianDay(2415019);
constexpr double MS_PER_DAY = 86400000.0;

[[noreturn]] void ThrowConvertError(const QString& text, bool withTime)
{
    throw EError(QStringLiteral("'%1' is not a valid %2")
                     .arg(text, withTime ? QStringLiteral("date and time") : QStringLiteral("date")),
        E_CONVERT_ERROR);
}

// Whether text is one or more ASCII digits, at most maxDigits of them, optionally
// followed by one LF (what the pattern ^[0-9]+$ accepted: its $ also matches before
// a final newline). A loop: every request converts several dates.
bool IsDigits(QStringView text, qsizetype maxDigits)
{
    qsizetype n = text.size();
    if (n > 0 && text[n - 1] == u'\n')
        --n;
    if (n == 0 || n > maxDigits)
        return false;
    for (qsizetype i = 0; i < n; ++i)
        if (text[i] < u'0' || text[i] > u'9')
            return false;
    return true;
}

// Splits "y<sep>m<sep>d" into a valid date, or returns an invalid QDate.
QDate ParseDatePart(const QString& text, QChar sep)
{
    // Split by hand: a list of parts for each of a request's many dates costs more than the rest.
    const QStringView all(text);
    const qsizetype first = all.indexOf(sep);
    const qsizetype second = first < 0 ? -1 : all.indexOf(sep, first + 1);
    if (second < 0 || all.indexOf(sep, second + 1) >= 0)
        return {};
    const std::array<QStringView, 3> parts { all.first(first), all.sliced(first + 1, second - first - 1),
        all.sliced(second + 1) };
    for (QStringView p : parts)
        if (!IsDigits(p, std::numeric_limits<qsizetype>::max()))
            return {};
    if (parts[0].size() != 4 || parts[1].size() > 2 || parts[2].size() > 2)
        return {};
    return QDate(parts[0].toInt(), parts[1].toInt(), parts[2].toInt());
}

// "h:n" or "h:n:s"; returns milliseconds since midnight or -1.
qint64 ParseTimePart(const QString& text, QChar sep)
{
    const QList<QStringView> parts = QStringView(text).split(sep);
    if (parts.size() < 2 || parts.size() > 3)
        return -1;
    for (QStringView p : parts)
        if (!IsDigits(p, 2))
            return -1;
    const int h = parts[0].toInt();
    const int n = parts[1].toInt();
    const int s = parts.size() == 3 ? parts[2].toInt() : 0;
    if (h > 23 || n > 59 || s > 59)
        return -1;
    return (qint64(h) * 3600 + n * 60 + s) * 1000;
}

} // namespace

TDate EncodeDate(int year, int month, int day)
{
    const QDate d(year, month, day);
    if (!d.isValid())
        return 0;
    return double(EPOCH.daysTo(d));
}

TDateTime DateTimeFromQDateTime(const QDateTime& local)
{
    if (!local.isValid())
        return 0;
    const QDateTime l = local.toLocalTime();
    return double(EPOCH.daysTo(l.date())) + l.time().msecsSinceStartOfDay() / MS_PER_DAY;
}

QDateTime LocalDateTime(const QDate& date, const QTime& time)
{
    QDateTime local(date, time, Qt::LocalTime);
    if (local.isValid() || !date.isValid() || !time.isValid())
        return local;
    // The clock skipped this time (it went forward over it). The first time that
    // exists after it is the end of that gap: search for it on the wall clock,
    // written as UTC so that the search itself meets no gap.
    const QDateTime wall(date, time, Qt::UTC);
    const auto exists = [](const QDateTime& w) { return QDateTime(w.date(), w.time(), Qt::LocalTime).isValid(); };
    qint64 missing = 0; // milliseconds after `wall` known to be skipped
    qint64 present = -1;
    for (qint64 hours = 1; hours <= 48; ++hours)
        if (exists(wall.addMSecs(hours * 3600000))) {
            present = hours * 3600000;
            break;
        }
    if (present < 0)
        return local;
    while (present - missing > 1) {
        const qint64 middle = missing + (present - missing) / 2;
        if (exists(wall.addMSecs(middle)))
            present = middle;
        else
            missing = middle;
    }
    const QDateTime first = wall.addMSecs(present);
    return QDateTime(first.date(), first.time(), Qt::LocalTime);
}

QDateTime QDateTimeFromDateTime(TDateTime value)
{
    if (!std::isfinite(value))
        return {};
    const double days = std::floor(value);
    qint64 ms = qint64(std::llround((value - days) * MS_PER_DAY));
    QDate date = EPOCH.addDays(qint64(days));
    if (ms >= qint64(MS_PER_DAY)) {
        date = date.addDays(1);
        ms = 0;
    }
    return LocalDateTime(date, QTime::fromMSecsSinceStartOfDay(int(ms)));
}

TDateTime Now()
{
    return DateTimeFromQDateTime(QDateTime::currentDateTime());
}

TDate Today()
{
    return std::floor(Now());
}

TDate DateOf(TDateTime value)
{
    return std::floor(value);
}

// The calendar day alone: a day whose midnight the clock skipped is still that day.
static QDate DayOf(TDateTime value)
{
    return std::isfinite(value) ? EPOCH.addDays(qint64(std::floor(value))) : QDate();
}

QString FormatDDMMYYYY(TDateTime value)
{
    return DayOf(value).toString(QStringLiteral("dd.MM.yyyy"));
}

QString FormatYYYYMMDD(TDateTime value)
{
    return DayOf(value).toString(QStringLiteral("yyyy-MM-dd"));
}

QString FormatLogTimestamp(const QDateTime& local)
{
    return local.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

TFormatSettings RequestDateFormat()
{
    TFormatSettings f;
    f.ShortDateFormat = QStringLiteral("yyyy-mm-dd");
    f.LongDateFormat = QStringLiteral("yyyy-mm-dd hh:nn:ss");
    f.ShortTimeFormat = QStringLiteral("hh:nn:ss");
    f.DateSeparator = u'-';
    f.TimeSeparator = u':';
    return f;
}

TDateTime StrToDateTime(const QString& text, const TFormatSettings& format)
{
    const QString t = text.trimmed();
    const int blank = t.indexOf(u' ');
    const QString datePart = blank < 0 ? t : t.left(blank);
    const QString timePart = blank < 0 ? QString() : t.mid(blank + 1).trimmed();
    const QDate date = ParseDatePart(datePart, format.DateSeparator);
    if (!date.isValid())
        ThrowConvertError(text, true);
    qint64 ms = 0;
    if (blank >= 0) {
        ms = ParseTimePart(timePart, format.TimeSeparator);
        if (ms < 0)
            ThrowConvertError(text, true);
    }
    return double(EPOCH.daysTo(date)) + ms / MS_PER_DAY;
}

TDate StrToDate(const QString& text, const TFormatSettings& format)
{
    const QDate date = ParseDatePart(text.trimmed(), format.DateSeparator);
    if (!date.isValid())
        ThrowConvertError(text, false);
    return double(EPOCH.daysTo(date));
}

void ReadLocalTimeZoneOnce()
{
    if (!std::getenv("TZ"))
        ::setenv("TZ", ":/etc/localtime", 0);
}
