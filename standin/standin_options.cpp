/*
 * Turns command-line arguments into TStandinOptions and keeps the table of rules that make chosen
 * operations misbehave. The same option texts serve both: ParseStandinOptions checks a rule on a
 * throwaway TStandinControl and stores its text, while ApplyText takes rules as lines of text.
 * Apply writes the table and RuleFor reads it, both under m_mutex, so rules can change while other
 * threads ask for them.
 */
#include "standin/standin_options.h"

#include <QRegularExpression>

namespace
{

// "OP=REST" into its two halves; the operation must be a plain name or "*".
bool SplitRule(const QString& value, QString& operation, QString& rest, QString* error)
{
    // Only the first "=" separates, so the value may contain more: "Login=5:a=b" gives "Login" and
    // "5:a=b". The operation is trimmed, the rest is not.
    const qsizetype eq = value.indexOf(QLatin1Char('='));
    if (eq <= 0) {
        *error = QStringLiteral("expected OPERATION=VALUE, got \"%1\"").arg(value);
        return false;
    }
    operation = value.left(eq).trimmed();
    rest = value.mid(eq + 1);
    static const QRegularExpression name(QStringLiteral("^(\\*|[A-Za-z][A-Za-z0-9_]*)$"));
    if (!name.match(operation).hasMatch()) {
        *error = QStringLiteral("bad operation name \"%1\"").arg(operation);
        return false;
    }
    return true;
}

// On failure value keeps what it held, so a caller's default survives a bad number. Both bounds
// are allowed.
bool ParseInt(const QString& text, int min, int max, int& value)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    if (!ok || v < min || v > max)
        return false;
    value = v;
    return true;
}

} // namespace

// This list must match the options Apply handles: one missing here would be refused on the command
// line as unknown.
bool TStandinControl::IsRuleOption(const QString& option)
{
    return option == QLatin1String("--fail") || option == QLatin1String("--fault") || option == QLatin1String("--delay")
        || option == QLatin1String("--stall") || option == QLatin1String("--drop") || option == QLatin1String("--omit");
}

// Checks the text before storing anything, so a refused option leaves the existing rules as they
// were. Setting the same rule again replaces it, and different rules for one operation add up.
bool TStandinControl::Apply(const QString& option, const QString& value, QString* error)
{
    if (option == QLatin1String("--stall") || option == QLatin1String("--drop")) {
        // A bare operation name switches the rule on; "OP=-" lifts it.
        QString operation = value, rest;
        // An "=" here may only lift the rule; "Login=on" is refused. For a bare name, "=on" is
        // appended just to pass it through the name check in SplitRule.
        if (value.contains(QLatin1Char('='))) {
            if (!SplitRule(value, operation, rest, error))
                return false;
            if (rest != QLatin1String("-")) {
                *error = QStringLiteral("%1 expects OPERATION or OPERATION=-").arg(option);
                return false;
            }
        } else if (!SplitRule(value + QStringLiteral("=on"), operation, rest, error)) {
            return false;
        }
        // Taken only after the checks, which touch no shared state. Lifting a rule that was not
        // set creates an entry with nothing switched on, which has no effect in RuleFor.
        std::lock_guard lock(m_mutex);
        (option == QLatin1String("--stall") ? m_rules[operation].Stall : m_rules[operation].Drop)
            = rest != QLatin1String("-");
        return true;
    }
    QString operation, rest;
    if (!SplitRule(value, operation, rest, error))
        return false;
    // Held until return, since each branch below may write the table.
    std::lock_guard lock(m_mutex);
    if (option == QLatin1String("--fail")) {
        // "-" as the whole value lifts the refusal.
        if (rest == QLatin1String("-")) {
            m_rules[operation].Fail.reset();
            return true;
        }
        // The first colon ends the code, so the description may hold others: "5:Time: late" gives
        // "5" and "Time: late".
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            *error = QStringLiteral("--fail expects OPERATION=CODE:DESCRIPTION");
            return false;
        }
        m_rules[operation].Fail = qMakePair(rest.left(colon), rest.mid(colon + 1));
        return true;
    }
    if (option == QLatin1String("--fault")) {
        // Status 0 stands for no fault, and RuleFor skips it when merging. ParseInt lets 404
        // through, but the second test then refuses it.
        int status = 0;
        if (rest == QLatin1String("-"))
            status = 0;
        else if (!ParseInt(rest, 200, 599, status) || (status != 200 && status != 500)) {
            *error = QStringLiteral("--fault expects OPERATION=200 or OPERATION=500");
            return false;
        }
        m_rules[operation].FaultStatus = status;
        return true;
    }
    if (option == QLatin1String("--omit")) {
        if (rest == QLatin1String("-")) {
            m_rules[operation].Omit.clear();
            return true;
        }
        // Names are compared with case, so "success" is refused.
        if (rest != QLatin1String("return") && rest != QLatin1String("Success")
            && rest != QLatin1String("OperationResult")) {
            *error = QStringLiteral("--omit expects OPERATION=return, OPERATION=Success or OPERATION=OperationResult");
            return false;
        }
        m_rules[operation].Omit = rest;
        return true;
    }
    if (option == QLatin1String("--delay")) {
        // Allows 0 to 600000 ms, ten minutes at most. This option takes no "-"; a delay is removed
        // with 0.
        int ms = 0;
        if (!ParseInt(rest, 0, 600000, ms)) {
            *error = QStringLiteral("--delay expects OPERATION=MILLISECONDS");
            return false;
        }
        m_rules[operation].DelayMs = ms;
        return true;
    }
    *error = QStringLiteral("unknown control option \"%1\"").arg(option);
    return false;
}

// Applies the lines in order and stops at the first bad one; the lines before it stay in effect.
bool TStandinControl::ApplyText(const QString& text, QString* error)
{
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        // The first blank ends the option name, so the value may contain blanks: "--fail
        // Login=5:no access" keeps the whole text after "--fail".
        const qsizetype blank = line.indexOf(QRegularExpression(QStringLiteral("\\s")));
        if (blank < 0) {
            *error = QStringLiteral("option without value: \"%1\"").arg(line);
            return false;
        }
        if (!Apply(line.left(blank), line.mid(blank + 1).trimmed(), error))
            return false;
    }
    return true;
}

// Clears the "*" rule along with the others. Start options are not remembered here, so they would
// have to be applied again.
void TStandinControl::Reset()
{
    std::lock_guard lock(m_mutex);
    m_rules.clear();
}

// Starts from the "*" rule and lays the operation's own settings over it. With "*=100" and
// "Login=500" as delays, Login waits 500 ms and the others 100. The result is a copy, so the
// caller uses it without the lock.
TOperationRule TStandinControl::RuleFor(const QString& operation) const
{
    std::lock_guard lock(m_mutex);
    TOperationRule rule = m_rules.value(QStringLiteral("*"));
    const auto own = m_rules.constFind(operation);
    if (own != m_rules.constEnd()) {
        // An unset value does not override: with "*=100" and "Login=0" as delays, Login still
        // waits 100 ms. To end a general rule, lift it on "*" itself.
        if (own->Fail)
            rule.Fail = own->Fail;
        if (own->FaultStatus)
            rule.FaultStatus = own->FaultStatus;
        if (own->DelayMs)
            rule.DelayMs = own->DelayMs;
        if (!own->Omit.isEmpty())
            rule.Omit = own->Omit;
        // Flags are combined with or, so a stall or drop set on "*" also holds for an operation
        // that has its own entry.
        rule.Stall = rule.Stall || own->Stall;
        rule.Drop = rule.Drop || own->Drop;
    }
    return rule;
}

// Walks the arguments once and stops at the first error; options read before it are already stored
// in the caller's structure.
bool ParseStandinOptions(const QStringList& args, TStandinOptions& options, QString* error)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& option = args[i];
        // Takes the following argument and moves i past it, so the loop does not read a value as
        // an option. option stays bound to the name, which the error texts need.
        auto next = [&](QString& value) {
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("%1 needs a value").arg(option);
                return false;
            }
            value = args[++i];
            return true;
        };
        QString value;
        // Options without a value must be tested before next is called, because that call consumes
        // an argument. The branches after it can rely on value being filled.
        if (option == QLatin1String("--dump")) {
            options.Dump = true;
        } else if (option == QLatin1String("--wrap-base64")) {
            options.WrapBase64 = true;
        } else if (!next(value)) {
            return false;
        } else if (option == QLatin1String("--port")) {
            if (!ParseInt(value, 0, 65535, options.Port)) {
                *error = QStringLiteral("bad port \"%1\"").arg(value);
                return false;
            }
        } else if (option == QLatin1String("--db")) {
            options.DbPath = value;
        } else if (option == QLatin1String("--record")) {
            options.RecordPath = value;
        } else if (option == QLatin1String("--user")) {
            // The password starts empty and a later --password fills in the latest user: "--user a
            // --user b --password x" gives x to b only.
            options.Users.append({ value, QString() });
        } else if (option == QLatin1String("--password")) {
            if (options.Users.isEmpty()) {
                *error = QStringLiteral("--password must follow --user");
                return false;
            }
            options.Users.last().Password = value;
        } else if (option == QLatin1String("--token-lifetime")) {
            if (!ParseInt(value, 1, 100000000, options.TokenLifetime)) {
                *error = QStringLiteral("bad token lifetime \"%1\"").arg(value);
                return false;
            }
        } else if (option == QLatin1String("--custom-fields")) {
            // Blank names are dropped and the others trimmed, so "A, ,B" gives A and B.
            QStringList names;
            for (const QString& name : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
                if (!name.trimmed().isEmpty())
                    names.append(name.trimmed());
            // Set even when no name is left, so main can tell an empty list from an option that
            // was not given. A repeated option replaces the earlier list.
            options.CustomFields = names;
        } else if (option == QLatin1String("--style")) {
            // "multiref" is a second name for "multiref-sibling".
            if (value == QLatin1String("inline"))
                options.Style = EAnswerStyle::Inline;
            else if (value == QLatin1String("multiref") || value == QLatin1String("multiref-sibling"))
                options.Style = EAnswerStyle::MultirefSibling;
            else if (value == QLatin1String("multiref-inside"))
                options.Style = EAnswerStyle::MultirefInside;
            else {
                *error = QStringLiteral("bad style \"%1\"").arg(value);
                return false;
            }
        } else if (TStandinControl::IsRuleOption(option)) {
            // Checked now so a typo stops the start, applied by the server.
            TStandinControl probe;
            if (!probe.Apply(option, value, error))
                return false;
            // The text is kept rather than the parsed rule, in command-line order, so a later rule
            // for the same operation can replace an earlier one.
            options.Rules.append({ option, value });
        } else if (option == QLatin1String("--seed-car")) {
            // Seeds are stored unsplit; Seed in main takes them apart, so a bad birth date is
            // reported only once the store is open.
            options.SeedCars.append(value);
        } else if (option == QLatin1String("--seed-company")) {
            options.SeedCompanies.append(value);
        } else if (option == QLatin1String("--seed-department")) {
            options.SeedDepartments.append(value);
        } else if (option == QLatin1String("--seed-position")) {
            options.SeedPositions.append(value);
        } else if (option == QLatin1String("--seed-person")) {
            options.SeedPersons.append(value);
        } else {
            *error = QStringLiteral("unknown option \"%1\"").arg(option);
            return false;
        }
    }
    return true;
}

// The option names, defaults and limits here are plain text, so a change in the parser or in the
// option defaults must be repeated by hand. main prints this after a parse error.
QString StandinUsage()
{
    return QStringLiteral(
        "usage: skud-standin [options]\n"
        "  --port N                 listen on 127.0.0.1:N (default 8090; 0 picks a free port)\n"
        "  --db FILE                SQLite database (default skud-standin.db), created on first start\n"
        "  --user NAME --password P adds or updates a user\n"
        "  --token-lifetime S       login token lifetime in seconds (default 900)\n"
        "  --custom-fields A,B,C    custom person field definitions\n"
        "  --style S                inline | multiref | multiref-sibling | multiref-inside\n"
        "  --wrap-base64            wrap base64 answers at 76 characters with CR LF\n"
        "  --fail OP=CODE:TEXT      OP answers Success false with that error (OP may be *)\n"
        "  --fault OP=200|500       OP answers a SOAP Fault with that HTTP status\n"
        "  --delay OP=MS            OP answers after MS milliseconds\n"
        "  --stall OP               OP takes the request and never answers (OP=- lifts it)\n"
        "  --drop OP                OP closes the connection without an answer (OP=- lifts it)\n"
        "  --omit OP=ELEMENT        OP does its work but answers without ELEMENT: return, Success or\n"
        "                           OperationResult (OP=- lifts it)\n"
        "  --seed-company NAME, --seed-department NAME[;COMPANY_ID], --seed-position NAME,\n"
        "  --seed-car NUMBER[;MODEL;COLOR],\n"
        "  --seed-person LAST;FIRST;MIDDLE;DD.MM.YYYY;DOC_NUMBER;DOC_SERIALS;EXTERNAL_ID\n"
        "  --record FILE            append every SOAP request to FILE: a line \"OPERATION BYTES\", then the body\n"
        "  --dump                   print the stored persons, cars and links, then exit\n");
}
