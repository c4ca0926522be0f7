#pragma once

#include <QDateTime>
#include <QString>

// Dates as the request model keeps them: days since 1899-12-30 00:00 as a
// double, the fraction being the time of day. 0 means "never set".
using TDateTime = double;
using TDate = double;

TDate EncodeDate(int year, int month, int day);
TDateTime DateTimeFromQDateTime(const QDateTime& local);
// Local time; a time the clock skipped (a gap when clocks go forward, such as a
// midnight of 1981-1984 in the former USSR) becomes the first time that exists
// after it, so a set date never turns into an invalid one.
QDateTime QDateTimeFromDateTime(TDateTime value);
QDateTime LocalDateTime(const QDate& date, const QTime& time);
TDateTime Now();
TDate Today();
// The whole-day part (time of day dropped).
TDate DateOf(TDateTime value);

// "DD.MM.YYYY" and "YYYY-MM-DD" of the day part.
QString FormatDDMMYYYY(TDateTime value);
QString FormatYYYYMMDD(TDateTime value);
// "DD.MM.YYYY hh:mm:ss", the form of log lines and mail dates.
QString FormatLogTimestamp(const QDateTime& local);

// The conversion settings a request is read with: year-month-day with "-",
// optionally a blank and hh:nn or hh:nn:ss with ":".
struct TFormatSettings {
    QString ShortDateFormat;
    QString LongDateFormat;
    QString ShortTimeFormat;
    QChar DateSeparator;
    QChar TimeSeparator;
};
TFormatSettings RequestDateFormat();

// Date with an optional time of day; throws EError (class "EConvertError") on bad text.
TDateTime StrToDateTime(const QString& text, const TFormatSettings& format);
// Date without a time part; text carrying a time is rejected the same way.
TDate StrToDate(const QString& text, const TFormatSettings& format);

// Without TZ every local-time conversion looks at the system's zone file again
// (about twenty a request); named, the zone is read once. A zone changed while
// the gateway runs then takes effect at its next start. Before any thread starts.
void ReadLocalTimeZoneOnce();
