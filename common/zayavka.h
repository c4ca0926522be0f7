#pragma once

#include "common/gateway_settings.h"
#include "platform/date_time.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <pugixml.hpp>

#include <functional>

class TLogManager;
class TVisitor;
class TTransport;

// Organisation subjects of a request.
extern const QString ORG_SUBJ_UL; // legal entity
extern const QString ORG_SUBJ_IP; // individual entrepreneur
extern const QString ORG_SUBJ_GKO; // never reworded

// One pass request: who asks, for which terminal and period, and its visitors.
// Owns its visitors (and through them their vehicles).
class TZayavka
{
public:
    explicit TZayavka(TLogManager* logManager);
    ~TZayavka();
    TZayavka(const TZayavka&) = delete;
    TZayavka& operator=(const TZayavka&) = delete;

    // Reads a request file and fills the request; true when it may be executed.
    // Read as the inbox reads: never blocks on a FIFO or device, never beyond maxBytes.
    bool LoadFromFile(const QString& fileName, bool announce, qint64 maxBytes = 32 * 1024 * 1024);
    // Fills the request from a file's bytes read elsewhere; sourceName is used
    // in log lines only, reread() gives the bytes again (only to place a parser error).
    bool LoadFromBytes(
        const QString& sourceName, QByteArray bytes, bool announce, const std::function<QByteArray()>& reread);
    // Fills the request from XML text; sourceName is used in log lines only.
    bool LoadFromXML(const QString& sourceName, const QString& xml, bool announce);

    // A visitor date: ZeroDate when missing or wrong, with the log lines naming the visitor.
    TDate GetDateFromStr(const QString& text, TVisitor* visitor, bool& fioLogged, const QString& description,
        bool reportMissing, TFormatSettings format);
    // After the visitors are read: the missing dates counted beyond the first
    // of each kind, one line per kind.
    void LogMissingDates();
    // Logs the visitor's name line once (per flag).
    void OutputFIO(TVisitor* visitor, bool& fioLogged);
    // Decides the visitor's organisation (own or the request's).
    void UpdateVisitorOrg(TVisitor* visitor);

    TLogManager* LogManager = nullptr;
    // Where the request came from, for its log lines: the file's path inside the
    // inbox, "письма UID <uid> (<Message-ID>)...", "открыта вручную <path>"; set by the intake.
    QString Source;
    // Which attempt this is (1 for the first), and the error of the previous one
    // (empty on the first): a retry with the same error is no news.
    int Attempt = 1;
    QString PreviousError;
    bool TakeVisitorOrgForTerminal = false;
    bool TakeVisitorOrgFromZayavka = false;
    bool NeedToNormalizeOrgName = false;
    bool DeleteOrgNameQuotes = true;
    QString TerminalInn;
    // What the request may build; read with the settings, a test may set them.
    TRequestLimits Limits;
    // Visitor dates found missing, by description: each is logged once per request.
    QMap<QString, int> MissingDates;
    TDate ZeroDate = 0;
    TDateTime AppDate = 0;
    QString AppNo;
    QString AppStatus;
    QString VesselsStr;
    QString Target;
    QString Terminal;
    QString Region;
    QString OrgSubj;
    QString OrgName;
    QString OrgInn;
    QString OrgId;
    QString PassType;
    QString TimeType;
    TDate PeriodOf = 0;
    TDate PeriodTo = 0;
    QList<TVisitor*> Visitors;
};

// One person named in a request. Appends itself to its request on construction.
class TVisitor
{
public:
    TVisitor(TLogManager* logManager, TZayavka* zayavka);
    ~TVisitor();
    TVisitor(const TVisitor&) = delete;
    TVisitor& operator=(const TVisitor&) = delete;

    QString GetDocumentSeries() const;
    QString GetDocumentNumber() const;
    // The value of one additional-field name for this visitor (vehicle may be null).
    QString GetFieldValue(const QString& name, TTransport* transport);

    TLogManager* LogManager = nullptr;
    TZayavka* Zayavka = nullptr;
    QString PersId;
    QString TableNo;
    QString PassNo;
    QString PassCardCode;
    TDateTime PassIssued = 0;
    TDateTime PassPeriodOf = 0;
    TDateTime PassPeriodTo = 0;
    QString Id;
    QString LastName;
    QString FirstName;
    QString MiddleName;
    TDate DateOfBirth = 0;
    QString PlaceOfBirth;
    QString Nationality;
    QString NationalityISO3;
    QString CodeofState;
    QString DocumentNo;
    QString DocumentType;
    TDate DateOfIssue = 0;
    TDate DateOfExpire = 0;
    QString Authority;
    QString AuthorityCode;
    QString Address;
    QString Phone;
    QString Email;
    QString Position;
    // Base64 text as read (UTF-8 bytes): kept as bytes, a large photo is never widened to UTF-16.
    QByteArray Photo;
    QString OrgSubj;
    QString OrgName;
    QString OrgInn;
    QString OrgId;
    QList<TTransport*> Transports;

    // What became of the visitor in the server, set by the adapter (for the journal):
    // "found", "added" or "refused" (OutcomeWhy says why); empty when not reached.
    QString Outcome;
    QString OutcomeWhy;
    qint64 ServerPersonId = 0;
};

// One vehicle of a visitor. PTrailer is a borrowed link, never owned.
class TTransport
{
public:
    TTransport(TLogManager* logManager, TVisitor* visitor);
    TTransport(const TTransport&) = delete;
    TTransport& operator=(const TTransport&) = delete;

    // The stock picture's bytes (empty when it cannot be read).
    QByteArray GetPhotoStream(bool byType);
    // The stock picture as one line of Base64 (empty when there is none).
    QString GetPhotoBase64(bool byType);

    TLogManager* LogManager = nullptr;
    TVisitor* Visitor = nullptr;
    QString Type;
    QString Mark;
    QString Model;
    QString Number;
    QString Trailer;
    QString Color;
    QString Owner;
    QString PersId;
    TTransport* PTrailer = nullptr;
    QString PassNo;
    QString PassCardCode;
    TDateTime PassPeriodOf = 0;
    TDateTime PassPeriodTo = 0;
};

// How the request reader parses a document: character and entity references are
// left in the text and decoded by the reader itself (a reference to NUL would
// otherwise cut the text where it stands), and the blanks that are an element's
// whole text are kept (vessel names are taken as they stand).
inline constexpr unsigned int REQUEST_PARSE_OPTIONS
    = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata_single;

// Text of the first child element with the given name, from a document parsed
// with REQUEST_PARSE_OPTIONS: references decoded, trimmed, then "&quot;" and
// "&nbsp;" replaced. Throws EError when that element has child elements, and
// EXmlReferenceError for a reference to a character no text can hold (NUL, a
// surrogate, beyond U+10FFFF).
QString GetXmlValue(const pugi::xml_node& node, const QString& name);

// Whether the text ends before its document does: nothing but blanks, or a
// parser that stopped at the very end (an unclosed element, a cut tag). A file
// still being written looks so; a text broken in its middle does not.
bool RequestTextEndsEarly(const QByteArray& bytes);

// Not derived from std::exception, so the guarded date blocks of the reader let
// it pass: such a document is not read at all.
struct EXmlReferenceError {
    QString Message;
};

void PrepareOrgName(const QString& subject, QString& name, bool deleteQuotes);
QString NormalizeOrgName(const QString& subject, const QString& name, bool deleteQuotes);
