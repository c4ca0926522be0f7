// The gateway's typed IOrionPro client against skud-standin: every operation once,
// in each answer layout the stand-in can produce.

#include "orion/IOrionPro.h"
#include "orion/THTTPRIO.h"
#include "orion/password_digest.h"
#include "standin/record_xml.h"
#include "standin/standin_options.h"
#include "tests/support/standin_process.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

using namespace NS_IOrionPro;

namespace
{

// Runs one chain of calls in which later steps use what earlier ones returned: the token goes into
// every call after the login, the company's Id into the department, and the person and car records
// into the link. Each search or list that expects nothing, or one record, relies on its place in
// the chain, and the Calls() check at the end compares the full sequence, so a call added or moved
// must be reflected there.
TEST(StandinClient, EveryOperationInEveryAnswerStyle)
{
    // Each entry is a list of extra command-line arguments, not just a style name: the second one
    // also turns on --wrap-base64.
    const QStringList styles[] = {
        { "--style", "inline" },
        { "--style", "multiref-sibling", "--wrap-base64" },
        { "--style", "multiref-inside" },
    };
    for (const QStringList& style : styles) {
        SCOPED_TRACE(style.join(' ').toStdString());
        TTestInstall install { QStringLiteral("") }; // an empty settings file: the endpoint comes from the WSDL
        // The process is created inside the loop, so every style starts with no companies or
        // persons, and the counts of exactly one below hold each time.
        TStandinProcess standin(
            QStringList { "--user", "admin", "--password", "пароль", "--custom-fields", "Pass", "--seed-car", "A001AA" }
            + style);
        ASSERT_TRUE(standin.IsRunning());
        THTTPRIO channel;
        // The channel is passed by address and declared before soap, so it is destroyed after it.
        const IOrionProPtr soap = GetIOrionPro(standin.WsdlUrl(), &channel);
        ASSERT_TRUE(soap);

        const auto info = soap->GetServiceInfo();
        ASSERT_TRUE(info.Success && info.OperationResult);
        EXPECT_FALSE(info.OperationResult->ServiceVersion.isEmpty());
        EXPECT_TRUE(info.OperationResult->ServerTime);

        // The server was started with the plain password while the client sends a digest, so a
        // token comes back only if the two are matched for Cyrillic letters too.
        const QString token = soap->GetLoginToken("admin", OrionPasswordDigest("пароль")).OperationResult;
        ASSERT_FALSE(token.isEmpty());
        EXPECT_TRUE(soap->ExtendTokenExpiration(token).Success);

        EXPECT_TRUE(soap->SearchCompany("АО \"Морвен\"", token).OperationResult.isEmpty());
        // The leading 0 is the Id of a record not yet created; the one the server assigns is read
        // from the answer. The quotes in the name also have to survive the trip through XML.
        const TCompany company { 0, "АО \"Морвен\"", "", "", 0 };
        const auto createdCompany = soap->CreateCompany(&company, token);
        ASSERT_TRUE(createdCompany.OperationResult);
        const auto companies = soap->SearchCompany("АО \"Морвен\"", token).OperationResult;
        ASSERT_EQ(companies.size(), 1);
        EXPECT_EQ(companies[0].Id, createdCompany.OperationResult->Id);

        const TDepartment department { 0, "ООО Ромашка - 5190000000", "", createdCompany.OperationResult->Id, 0 };
        const auto createdDepartment = soap->CreateDepartment(&department, token);
        ASSERT_TRUE(createdDepartment.OperationResult);
        const auto departments = soap->SearchDepartment(department.Name, token).OperationResult;
        ASSERT_EQ(departments.size(), 1);
        EXPECT_EQ(departments[0].CompanyId, createdCompany.OperationResult->Id);

        const TPosition position { 0, "Водитель" };
        const auto createdPosition = soap->CreatePosition(&position, token);
        ASSERT_TRUE(createdPosition.OperationResult);
        EXPECT_EQ(soap->SearchPosition("Водитель", token).OperationResult.size(), 1);

        // An unknown external identifier is a successful answer without a record, not an error.
        // This has to run before AddPerson stores V-1.
        const auto nobody = soap->GetPersonByExternalId("V-1", false, token);
        EXPECT_TRUE(nobody.Success);
        EXPECT_FALSE(nobody.OperationResult);

        TPersonData person;
        person.LastName = "Иванов";
        person.FirstName = "Иван";
        person.BirthDate = QDateTime(QDate(1990, 2, 1), QTime(0, 0));
        person.DocumentNumber = "123456";
        person.DocumentSerials = "4501";
        person.ExternalId = "V-1";
        person.Photo = QByteArray(200, '\xFF');
        person.Status = 5;
        person.IsFreeShedule = true;
        person.DocumentEndingDate = QDateTime(QDate(2099, 12, 31), QTime(0, 0));
        person.ChangeTime = QDateTime::currentDateTime();
        const auto added = soap->AddPerson(&person, token);
        ASSERT_TRUE(added.Success && added.OperationResult);
        // The server may change only the Id. With that copied over, the sent and returned records
        // must give the same XML text.
        TPersonData expected = person;
        expected.Id = added.OperationResult->Id;
        EXPECT_EQ(RecordToXml(*added.OperationResult), RecordToXml(expected));
        const auto found = soap->GetPersonByExternalId("V-1", false, token);
        ASSERT_TRUE(found.OperationResult);
        EXPECT_EQ(RecordToXml(*found.OperationResult), RecordToXml(expected));
        // The filter writes the birth date as day.month.year, so 1 February 1990 is 01.02.1990.
        // The empty MiddleName matches because the person was sent without one.
        const TStrings filter { "LastName=Иванов", "FirstName=Иван", "MiddleName=", "BirthDate=01.02.1990",
            "DocumentNumber=123456", "DocumentSerials=4501" };
        // The two zeros are offset and count; a count of 0 does not limit the result.
        const auto persons = soap->GetPersons(true, 0, 0, filter, true, true, token);
        ASSERT_EQ(persons.OperationResult.size(), 1);
        EXPECT_EQ(persons.OperationResult[0].Id, expected.Id);

        const auto fields = soap->GetPersonCustomFields(expected.Id, token).OperationResult;
        ASSERT_EQ(fields.size(), 1);
        // Changing a copy of the listed field keeps the Id and Name the server gave it.
        TPersonCustomField pass = fields[0];
        pass.Value = "77";
        EXPECT_TRUE(soap->SetPersonCustomFieldValue(expected.Id, &pass, token).Success);

        // Only the seeded car exists yet, so this has to stay ahead of AddCar.
        const auto cars = soap->GetCars(token).OperationResult;
        ASSERT_EQ(cars.size(), 1);
        EXPECT_EQ(cars[0].Number, "A001AA");
        const TCarData car { 0, "КАМАЗ", "синий", "В777ВВ51", 0, "" };
        const auto addedCar = soap->AddCar(&car, token);
        ASSERT_TRUE(addedCar.OperationResult);
        EXPECT_TRUE(soap->AddPersonCar(&*addedCar.OperationResult, &*found.OperationResult, token).Success);
        // A null car is reported in the result, with Success false and a ServiceError, and does
        // not throw. The call still reaches the server, hence the second AddPersonCar in the list
        // below.
        const auto noCar = soap->AddPersonCar(nullptr, &*found.OperationResult, token);
        EXPECT_FALSE(noCar.Success);
        EXPECT_TRUE(noCar.ServiceError);

        EXPECT_EQ(standin.Calls(),
            QStringList({ "GetServiceInfo", "GetLoginToken", "ExtendTokenExpiration", "SearchCompany", "CreateCompany",
                "SearchCompany", "CreateDepartment", "SearchDepartment", "CreatePosition", "SearchPosition",
                "GetPersonByExternalId", "AddPerson", "GetPersonByExternalId", "GetPersons", "GetPersonCustomFields",
                "SetPersonCustomFieldValue", "GetCars", "AddCar", "AddPersonCar", "AddPersonCar" }));
        // The dump shows what the server stored, not only what it answered. A PersonCar line holds
        // the person's Id first, then the car's.
        const QString dump = standin.Dump();
        EXPECT_TRUE(dump.contains("  Custom Pass: 77\n")) << dump.toStdString();
        EXPECT_TRUE(dump.contains(QString("PersonCar %1 %2\n").arg(expected.Id).arg(addedCar.OperationResult->Id)));
    }
}

} // namespace
