/*
 * Runs the session and the registrar against a fake service living in the test's own process.
 * Build() makes the installation, log, incidents, session, field configuration, registrar and log
 * capture in that order, each relying on earlier ones, and Drop() releases them in reverse; the
 * fake and the settings last as long as the fixture. The constructor gives the settings and the
 * fake's store matching credentials, so a test can log in at once. A test usually changes
 * settings, calls Build() again, logs in, assembles a request and then compares the logged lines
 * and the calls the fake received.
 */
#pragma once

// The adapter's session and registrar wired to the in-process fake service,
// with a log that records every line and its attention flag.
#include "common/additional_fields.h"
#include "common/gateway_settings.h"
#include "common/incidents.h"
#include "common/log_manager.h"
#include "common/zayavka.h"
#include "orion/orion.h"
#include "orion/orion_session.h"
#include "orion/password_digest.h"
#include "platform/date_time.h"
#include "tests/support/fake_orion_pro.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// The "[!]" mark makes a mismatch visible when two lines differ only in their attention flag.
inline void PrintTo(const TLoggedLine& line, std::ostream* os)
{
    *os << (line.Attention ? "[!] \"" : "\"") << line.Text.toStdString() << '"';
}

// The registrar's steps one at a time.
class TOrionTestAccess
{
public:
    static std::unique_ptr<NS_IOrionPro::TCompany> Company(TOrion& o, TVisitor* v) { return o.GetCompanyFromSkud(v); }
    static std::unique_ptr<NS_IOrionPro::TDepartment> Department(TOrion& o, TVisitor* v)
    {
        return o.GetDepartmentFromSkud(v);
    }
    static std::unique_ptr<NS_IOrionPro::TPosition> Position(TOrion& o, TVisitor* v)
    {
        return o.GetPositionFromSkud(v);
    }
    // Keeps only the person, so a null result does not tell a refusal from a failed call; Lookup
    // returns both parts.
    static std::unique_ptr<NS_IOrionPro::TPersonData> Person(TOrion& o, TVisitor* v)
    {
        return o.GetPersonDataFromSkud(v).Person;
    }
    // The person and the Retry of a failed call.
    static auto Lookup(TOrion& o, TVisitor* v) { return o.GetPersonDataFromSkud(v); }
    static std::unique_ptr<NS_IOrionPro::TPersonData> Extract(TOrion& o, TVisitor* v) { return o.ExtractPersonData(v); }
    static std::unique_ptr<NS_IOrionPro::TCarData> Car(TOrion& o, TTransport* t) { return o.GetTransportFromSkud(t); }
};

namespace adapter_test
{

inline const QString USER_NAME = QStringLiteral("gate");
inline const QString USER_PASSWORD = QStringLiteral("Pa$$-wörd-секрет");
inline const QString PARENT_COMPANY = QStringLiteral("АО \"Морвен\"");

// Builds the expected value for a run of plain lines, those whose attention flag is off.
inline QList<TLoggedLine> Clear(const QStringList& texts)
{
    QList<TLoggedLine> out;
    for (const QString& t : texts)
        out.append({ t, false });
    return out;
}

class AdapterFixture : public ::testing::Test
{
protected:
    // The session and the registrar are built on this object, so it is declared before their
    // pointers and is destroyed after them.
    TFakeOrionPro Fake;
    // Change these, then Build() again.
    TOrionSettings OrionSettings;
    TGatewaySettings GatewaySettings;

    std::unique_ptr<TTestInstall> Install;
    std::unique_ptr<TLogManager> Log;
    std::unique_ptr<TIncidents> Incidents;
    std::unique_ptr<TOrionSession> Session;
    std::unique_ptr<TAdditionalFields> Fields;
    std::unique_ptr<TOrion> Orion;
    std::unique_ptr<TLogCapture> Capture;

    AdapterFixture()
    {
        OrionSettings.Username = USER_NAME;
        OrionSettings.Password = USER_PASSWORD;
        Fake.Store.Login = USER_NAME;
        // The store holds the digest and not the password, made by the same function the adapter's
        // code provides, so the two sides agree.
        Fake.Store.PasswordDigest = OrionPasswordDigest(USER_PASSWORD);
    }

    void SetUp() override { Build(); }
    void TearDown() override { Drop(); }

    // A fresh installation (with this additional_fields.xml), log, incidents,
    // session and registrar; the fake and its store stay.
    void Build(const QByteArray& fieldsXml = {})
    {
        // Everything old goes first. Replacing the objects one by one would destroy the previous
        // log or installation while the previous session and registrar still refer to it.
        Drop();
        // The installation must exist, with its field configuration written, before the log and
        // the field reader are made. Empty XML means that no file is written at all.
        Install = std::make_unique<TTestInstall>(QString());
        if (!fieldsXml.isEmpty())
            Install->WriteFile("additional_fields.xml", fieldsXml);
        Log = std::make_unique<TLogManager>();
        Incidents = std::make_unique<TIncidents>(Log.get());
        Session = std::make_unique<TOrionSession>(Fake, OrionSettings, *Log, *Incidents);
        Fields = std::make_unique<TAdditionalFields>(Log.get());
        Orion = std::make_unique<TOrion>(Log.get(), Fake, *Session, GatewaySettings, *Incidents, Fields.get());
        Capture = std::make_unique<TLogCapture>(*Log);
    }

    // In this order: the capture listens to the log, the installation outlives the log.
    void Drop()
    {
        Capture.reset();
        Orion.reset();
        Fields.reset();
        Session.reset();
        Incidents.reset();
        Log.reset();
        Install.reset();
    }

    // Logs in and forgets what that logged and called.
    void LogIn()
    {
        // A fatal assertion returns from this helper only; the test that called it still goes on
        // after a failed log-in.
        ASSERT_TRUE(Session->Auth()) << Texts().join("\n").toStdString();
        Capture->Clear();
        Fake.ClearCalls();
    }

    QList<TLoggedLine> Lines() const { return Capture->Lines(); }
    QStringList Texts() const { return Capture->Texts(); }
    QStringList Calls() const { return Fake.CallNames(); }

    // A request valid until next year, with no visitors yet.
    std::unique_ptr<TZayavka> NewRequest()
    {
        auto z = std::make_unique<TZayavka>(Log.get());
        z->PassType = "Разовый";
        z->TimeType = "one";
        z->AppNo = "77";
        z->PeriodOf = Today();
        z->PeriodTo = Today() + 365;
        return z;
    }

    // Nothing here appends the visitor to the request: passing the request to the constructor ties
    // the two together. A vehicle, in contrast, is appended to its visitor explicitly.
    TVisitor* AddVisitor(TZayavka& z, const QString& id, const QString& lastName)
    {
        auto* v = new TVisitor(Log.get(), &z);
        v->Id = id;
        v->LastName = lastName;
        v->FirstName = "Иван";
        v->MiddleName = "Петрович";
        v->DateOfBirth = EncodeDate(1980, 5, 17);
        v->CodeofState = "643";
        v->DocumentNo = "45 06 123456";
        v->DateOfIssue = EncodeDate(2005, 6, 1);
        // The zero date stands for an expiry date that was not given.
        v->DateOfExpire = z.ZeroDate;
        v->OrgName = "ООО Ромашка";
        v->OrgInn = "7701234567";
        v->Position = "Стропальщик";
        return v;
    }

    TTransport* AddVehicle(
        TVisitor* v, const QString& number, const QString& mark = "КАМАЗ", const QString& model = "5490")
    {
        auto* t = new TTransport(Log.get(), v);
        t->Number = number;
        t->Mark = mark;
        t->Model = model;
        t->Color = "синий";
        v->Transports.append(t);
        return t;
    }

    // A person the server knows: the visitor AddVisitor makes, under another identifier.
    NS_IOrionPro::TPersonData KnownPerson(
        const QString& externalId, const QString& lastName = "Иванов", const QString& middleName = "Петрович") const
    {
        NS_IOrionPro::TPersonData p;
        p.ExternalId = externalId;
        p.LastName = lastName;
        p.FirstName = "Иван";
        p.MiddleName = middleName;
        p.BirthDate = QDateTime(QDate(1980, 5, 17), QTime(0, 0));
        // "45 06 123456" in AddVisitor is split into series "4506" and number "123456". The two
        // must stay in step, or a search by personal data no longer matches this person.
        p.DocumentSerials = "4506";
        p.DocumentNumber = "123456";
        return p;
    }
};

} // namespace adapter_test
