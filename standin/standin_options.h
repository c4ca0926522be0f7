#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

// How multi-reference answers are laid out.
enum class EAnswerStyle {
    Inline, // every record written where it is used
    MultirefSibling, // records after the response element, siblings under Body
    MultirefInside, // records inside the response element, before "return"
};

// What the stand-in does to one operation instead of (or before) answering normally.
struct TOperationRule {
    std::optional<QPair<QString, QString>> Fail; // ErrorCode, Description: Success false
    int FaultStatus = 0; // 200 or 500: a SOAP Fault with that HTTP status
    int DelayMs = 0;
    bool Stall = false; // take the request and never answer (until the rule is lifted)
    bool Drop = false; // close the connection without an answer
    QString Omit; // "return", "Success" or "OperationResult": answer without that element; empty: none
};

// The refusal, fault and delay rules, changeable while the server runs.
// Rules are keyed by operation name; "*" applies to every operation.
class TStandinControl
{
public:
    // Applies one option ("--fail", "--fault", "--delay", "--stall", "--drop", "--omit") with its value; false
    // with a reason on bad text. "--stall" and "--drop" take OP, and OP=- lifts the rule; "--omit" takes
    // OP=return|Success|OperationResult, and OP=- lifts it.
    bool Apply(const QString& option, const QString& value, QString* error);
    // Applies option text: one option per line, the option name, blanks, then its value.
    bool ApplyText(const QString& text, QString* error);
    void Reset();
    // The rule that holds for an operation: its own entries over those of "*".
    TOperationRule RuleFor(const QString& operation) const;

    static bool IsRuleOption(const QString& option);

private:
    mutable std::mutex m_mutex;
    QHash<QString, TOperationRule> m_rules;
};

struct TStandinUser {
    QString Name;
    QString Password;
};

// The command line of skud-standin.
struct TStandinOptions {
    int Port = 8090;
    QString DbPath = QStringLiteral("skud-standin.db");
    QList<TStandinUser> Users;
    int TokenLifetime = 900; // seconds
    std::optional<QStringList> CustomFields;
    EAnswerStyle Style = EAnswerStyle::Inline;
    bool WrapBase64 = false;
    bool Dump = false;
    // Every SOAP request body received, appended to this file (benchmarks replay them); empty: none.
    QString RecordPath;
    QStringList SeedCars; // NUMBER or NUMBER;MODEL;COLOR
    QStringList SeedCompanies; // NAME
    QStringList SeedDepartments; // NAME or NAME;COMPANY_ID
    QStringList SeedPositions; // NAME
    QStringList SeedPersons; // LAST;FIRST;MIDDLE;DD.MM.YYYY;DOC_NUMBER;DOC_SERIALS;EXTERNAL_ID
    QList<QPair<QString, QString>> Rules; // rule options as given, applied at start
};

// Parses the arguments (without the program name); false with a reason on bad input.
bool ParseStandinOptions(const QStringList& args, TStandinOptions& options, QString* error);
QString StandinUsage();
