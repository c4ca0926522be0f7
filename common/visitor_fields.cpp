/*
 * Turns the name of an additional field into text taken from a visitor, its request or a vehicle.
 * GetFieldValue is the way in: names starting with transport_ try the vehicle table first, and the
 * others, with those it does not know, go to the visitor table. Both tables map a name to a small
 * getter, so a plain new field needs only a new row. A name that neither table resolves gives an
 * empty string and an attention line in the log, while a vehicle number beyond the list gives an
 * empty string with no line.
 */
#include "common/log_manager.h"
#include "common/zayavka.h"
#include "platform/date_time.h"

#include <QHash>

#include <cmath>
#include <functional>

namespace
{

const QString TRANSPORT_PREFIX = QStringLiteral("transport_");
// Stands for a missing PTrailer link, not for an empty Trailer text: a vehicle with Trailer filled
// in but no link still gives this value.
const QString NO_TRAILER_ID = QStringLiteral("00000000-0000-0000-0000-000000000000");

using TVehicleGetter = std::function<QString(TTransport&)>;
using TVisitorGetter = std::function<QString(const TVisitor&, const TZayavka&)>;

// Keys have no transport_ prefix, since GetFieldValue cuts it off before the lookup. The getters
// take a non-const vehicle because GetPhotoBase64 is not a const method.
const QHash<QString, TVehicleGetter>& VehicleTable()
{
    // Built once, on the first call, so the iterators that GetFieldValue gets from separate calls
    // belong to the same table and can be compared.
    static const QHash<QString, TVehicleGetter> table {
        { QStringLiteral("photo"), [](TTransport& t) { return t.GetPhotoBase64(false); } },
        { QStringLiteral("photo_by_type"), [](TTransport& t) { return t.GetPhotoBase64(true); } },
        { QStringLiteral("number"), [](TTransport& t) { return t.Number; } },
        { QStringLiteral("type"), [](TTransport& t) { return t.Type; } },
        { QStringLiteral("mark"), [](TTransport& t) { return t.Mark; } },
        { QStringLiteral("model"), [](TTransport& t) { return t.Model; } },
        { QStringLiteral("color"), [](TTransport& t) { return t.Color; } },
        { QStringLiteral("owner"), [](TTransport& t) { return t.Owner; } },
        { QStringLiteral("trailer"), [](TTransport& t) { return t.Trailer; } },
        { QStringLiteral("pers_id"), [](TTransport& t) { return t.PersId; } },
        { QStringLiteral("trailer_pers_id"),
            [](TTransport& t) { return t.PTrailer ? t.PTrailer->PersId : NO_TRAILER_ID; } },
        { QStringLiteral("card_code"), [](TTransport& t) { return t.PassCardCode; } },
        { QStringLiteral("pass_no"), [](TTransport& t) { return t.PassNo; } },
    };
    return table;
}

// Keys are full names, matched exactly and with case, so each date format is a row of its own.
// Every getter receives both the visitor and the request, which lets the visitor_ and zayavka_
// names share one table. zayavka_vessel_access is derived: a fixed letter when VesselsStr has
// text, otherwise empty.
const QHash<QString, TVisitorGetter>& VisitorTable()
{
    using V = const TVisitor&;
    using Z = const TZayavka&;
    static const QHash<QString, TVisitorGetter> table {
        { QStringLiteral("visitor_last_name"), [](V v, Z) { return v.LastName; } },
        { QStringLiteral("visitor_first_name"), [](V v, Z) { return v.FirstName; } },
        { QStringLiteral("visitor_middle_name"), [](V v, Z) { return v.MiddleName; } },
        // Despite its name, the whole day count, not a day-month-year text.
        { QStringLiteral("visitor_date_of_birth_DDMMYYYY"),
            [](V v, Z) { return QString::number(qint64(std::trunc(v.DateOfBirth))); } },
        { QStringLiteral("visitor_date_of_birth_DD.MM.YYYY"), [](V v, Z) { return FormatDDMMYYYY(v.DateOfBirth); } },
        { QStringLiteral("visitor_date_of_birth_YYYY-MM-DD"), [](V v, Z) { return FormatYYYYMMDD(v.DateOfBirth); } },
        { QStringLiteral("visitor_place_of_birth"), [](V v, Z) { return v.PlaceOfBirth; } },
        { QStringLiteral("visitor_nationality_name"), [](V v, Z) { return v.Nationality; } },
        { QStringLiteral("visitor_nationality_iso3"), [](V v, Z) { return v.NationalityISO3; } },
        { QStringLiteral("visitor_code_of_state"), [](V v, Z) { return v.CodeofState; } },
        { QStringLiteral("visitor_document_no"), [](V v, Z) { return v.DocumentNo; } },
        { QStringLiteral("visitor_document_series"), [](V v, Z) { return v.GetDocumentSeries(); } },
        { QStringLiteral("visitor_document_number"), [](V v, Z) { return v.GetDocumentNumber(); } },
        { QStringLiteral("visitor_document_type"), [](V v, Z) { return v.DocumentType; } },
        { QStringLiteral("visitor_date_of_issue_DD.MM.YYYY"), [](V v, Z) { return FormatDDMMYYYY(v.DateOfIssue); } },
        { QStringLiteral("visitor_date_of_issue_YYYY-MM-DD"), [](V v, Z) { return FormatYYYYMMDD(v.DateOfIssue); } },
        { QStringLiteral("visitor_date_of_expire_DD.MM.YYYY"), [](V v, Z) { return FormatDDMMYYYY(v.DateOfExpire); } },
        { QStringLiteral("visitor_date_of_expire_YYYY-MM-DD"), [](V v, Z) { return FormatYYYYMMDD(v.DateOfExpire); } },
        { QStringLiteral("visitor_authority_name"), [](V v, Z) { return v.Authority; } },
        { QStringLiteral("visitor_authority_code"), [](V v, Z) { return v.AuthorityCode; } },
        { QStringLiteral("visitor_address"), [](V v, Z) { return v.Address; } },
        { QStringLiteral("visitor_phone"), [](V v, Z) { return v.Phone; } },
        { QStringLiteral("visitor_position"), [](V v, Z) { return v.Position; } },
        { QStringLiteral("visitor_photo"), [](V v, Z) { return QString::fromUtf8(v.Photo); } },
        { QStringLiteral("visitor_org_subj"), [](V v, Z) { return v.OrgSubj; } },
        { QStringLiteral("visitor_org_name"), [](V v, Z) { return v.OrgName; } },
        { QStringLiteral("visitor_org_inn"), [](V v, Z) { return v.OrgInn; } },
        { QStringLiteral("visitor_org_id"), [](V v, Z) { return v.OrgId; } },
        { QStringLiteral("visitor_id"), [](V v, Z) { return v.Id; } },
        { QStringLiteral("visitor_pass_id"), [](V v, Z) { return v.PassCardCode; } },
        { QStringLiteral("visitor_card_code"), [](V v, Z) { return v.PassCardCode; } },
        { QStringLiteral("visitor_pass_no"), [](V v, Z) { return v.PassNo; } },
        { QStringLiteral("visitor_pers_id"), [](V v, Z) { return v.PersId; } },
        { QStringLiteral("visitor_table_no"), [](V v, Z) { return v.TableNo; } },
        { QStringLiteral("zayavka_app_no"), [](V, Z z) { return z.AppNo; } },
        { QStringLiteral("zayavka_app_date_DD.MM.YYYY"), [](V, Z z) { return FormatDDMMYYYY(z.AppDate); } },
        { QStringLiteral("zayavka_app_date_YYYY-MM-DD"), [](V, Z z) { return FormatYYYYMMDD(z.AppDate); } },
        { QStringLiteral("zayavka_vessel_access"),
            [](V, Z z) { return z.VesselsStr.isEmpty() ? QString() : QStringLiteral("С"); } },
        { QStringLiteral("zayavka_vessels"), [](V, Z z) { return z.VesselsStr; } },
        { QStringLiteral("zayavka_pass_type"), [](V, Z z) { return z.PassType; } },
        { QStringLiteral("zayavka_region"), [](V, Z z) { return z.Region; } },
        { QStringLiteral("zayavka_org_id"), [](V, Z z) { return z.OrgId; } },
        { QStringLiteral("zayavka_org_name"), [](V, Z z) { return z.OrgName; } },
        { QStringLiteral("zayavka_period_of_YYYY-MM-DD"), [](V, Z z) { return FormatYYYYMMDD(z.PeriodOf); } },
        { QStringLiteral("zayavka_period_of_DD.MM.YYYY"), [](V, Z z) { return FormatDDMMYYYY(z.PeriodOf); } },
        { QStringLiteral("zayavka_period_to_YYYY-MM-DD"), [](V, Z z) { return FormatYYYYMMDD(z.PeriodTo); } },
        { QStringLiteral("zayavka_period_to_DD.MM.YYYY"), [](V, Z z) { return FormatDDMMYYYY(z.PeriodTo); } },
    };
    return table;
}

// A signed decimal integer (optional sign, at least one digit) that fits an int.
bool ParseVehicleNumber(const QString& text, int* number)
{
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    if (i == text.size())
        return false;
    // Only ASCII digits pass, so the first word of a plain field name, such as card in card_code,
    // is not taken for a number.
    for (qsizetype j = i; j < text.size(); ++j)
        if (text[j] < u'0' || text[j] > u'9')
            return false;
    // Digits alone do not make it fit: 2147483648 is one past the largest int, so toInt clears ok
    // and the text does not count as a number.
    bool ok = false;
    *number = text.toInt(&ok, 10);
    return ok;
}

} // namespace

// The transport argument serves names without a number; a number from 1 up picks from Transports
// instead. For example, transport_2_number reads Number of Transports[1], whatever vehicle was
// passed.
QString TVisitor::GetFieldValue(const QString& name, TTransport* transport)
{
    QString fieldName = name;
    if (fieldName.startsWith(TRANSPORT_PREFIX)) {
        // From here fieldName has no prefix, and this shortened name is what the visitor table and
        // the log line below get.
        fieldName.remove(0, TRANSPORT_PREFIX.size());
        QString remainder = fieldName;
        TTransport* vehicle = transport;

        // The text before the first underscore is either a vehicle number or part of the field
        // name: 2_pass_no splits into 2 and pass_no, while pass_no stays whole.
        const qsizetype underscore = remainder.indexOf(u'_');
        int number = 0;
        if (underscore >= 0 && ParseVehicleNumber(remainder.left(underscore), &number)) {
            if (number > Transports.size())
                return {};
            // Numbers start at 1. For 0 or a negative one the digits stay in remainder, so 0_type
            // matches no vehicle row and goes on to the visitor table.
            if (number >= 1) {
                vehicle = Transports[number - 1];
                remainder.remove(0, underscore + 1);
            }
        }

        const auto getter = VehicleTable().constFind(remainder);
        if (getter != VehicleTable().constEnd()) {
            if (vehicle)
                return (*getter)(*vehicle);
            // Without a vehicle the names read an empty one; its pictures log through the visitor.
            TTransport empty(LogManager, this);
            // The text is returned by value, so it outlives the local vehicle. trailer_pers_id
            // gives NO_TRAILER_ID here, as PTrailer starts null.
            return (*getter)(empty);
        }
    }

    const auto getter = VisitorTable().constFind(fieldName);
    // The getters take the request by reference, so without one even the visitor_ names are not
    // read and end in the log line below.
    if (getter != VisitorTable().constEnd() && Zayavka)
        return (*getter)(*this, *Zayavka);

    if (LogManager)
        LogManager->WriteToLog(QStringLiteral("Не найдено значение для параметра ") + fieldName, true);
    return {};
}
