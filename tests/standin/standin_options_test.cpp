// The stand-in's command line, its run-time rule text and the password digest.

#include "orion/password_digest.h"
#include "standin/standin_options.h"

#include <gtest/gtest.h>

namespace
{

QStringList Args(const char* text)
{
    // Empty parts are dropped, so the doubled or trailing spaces of joined literals yield no empty
    // argument. A value that holds a space cannot be written in this text and has to be added as
    // its own list element.
    return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

TEST(StandinOptions, ParsesEveryOption)
{
    TStandinOptions o;
    QString error;
    // The --fail value is appended apart from the rest because "no cars" holds a space, at which
    // Args would cut it in two.
    const QStringList args = Args("--port 0 --db x.db --user a --password b --user c --password d "
                                  "--token-lifetime 5 --custom-fields Pass,,Note --style multiref-inside "
                                  "--wrap-base64 --fault AddCar=500 --delay *=10 --seed-car A1 --dump --record r.rec")
        + QStringList { "--fail", "GetCars=E1:no cars" };
    ASSERT_TRUE(ParseStandinOptions(args, o, &error)) << error.toStdString();
    EXPECT_EQ(o.Port, 0);
    EXPECT_EQ(o.DbPath, "x.db");
    // Stops the test here if a user is lacking, since Users[1] below would otherwise read past the
    // end. Each --password belongs to the --user before it, so "d" goes with "c".
    ASSERT_EQ(o.Users.size(), 2);
    EXPECT_EQ(o.Users[1].Name, "c");
    EXPECT_EQ(o.Users[1].Password, "d");
    EXPECT_EQ(o.TokenLifetime, 5);
    // The empty name between the two commas of "Pass,,Note" is dropped, not kept as a field
    // without a name.
    EXPECT_EQ(o.CustomFields, QStringList({ "Pass", "Note" }));
    EXPECT_EQ(o.Style, EAnswerStyle::MultirefInside);
    EXPECT_TRUE(o.WrapBase64);
    EXPECT_TRUE(o.Dump);
    EXPECT_EQ(o.RecordPath, "r.rec");
    EXPECT_EQ(o.SeedCars, QStringList({ "A1" }));
    // --fault, --delay and --fail land in one list in command-line order, each as a pair of option
    // and unparsed value, which puts --fail at index 2.
    ASSERT_EQ(o.Rules.size(), 3);
    EXPECT_EQ(o.Rules[2], qMakePair(QString("--fail"), QString("GetCars=E1:no cars")));
}

TEST(StandinOptions, RejectsBadInput)
{
    const char* cases[] = {
        "--port 70000",
        "--port",
        "--style fancy",
        "--fault GetCars=404",
        "--fail GetCars=nocolon",
        "--delay GetCars=soon",
        "--password x",
        "--frobnicate",
        "--fail =E:x",
        "--fail Get-Cars=E:x",
        "--token-lifetime 0",
        "--stall GetCars=1",
        "--drop Get-Cars",
        "--drop",
        "--omit GetCars",
        "--omit GetCars=ServiceError",
    };
    // The options and the error text are new for each case, so a message left by an earlier case
    // cannot satisfy the check that this one explains itself.
    for (const char* c : cases) {
        TStandinOptions o;
        QString error;
        EXPECT_FALSE(ParseStandinOptions(Args(c), o, &error)) << c;
        EXPECT_FALSE(error.isEmpty()) << c;
    }
}

TEST(StandinControl, OwnRuleOverridesWildcardAndCanBeLifted)
{
    TStandinControl control;
    QString error;
    // The text mixes "\n" and "\r\n" line ends, and both have to be accepted. A --fail value is
    // cut at its first colon: the code is "E1" and the description keeps its own colon.
    ASSERT_TRUE(control.ApplyText("--delay *=50\n--fail *=ALL:все отказывают\r\n"
                                  "--fail GetCars=E1:описание: с двоеточием\n--fault AddCar=200\n",
        &error))
        << error.toStdString();

    // Rules merge setting by setting: GetCars takes its own failure instead of the wildcard's
    // "ALL", yet still inherits the 50 ms delay, for which it has no value of its own.
    const TOperationRule cars = control.RuleFor("GetCars");
    ASSERT_TRUE(cars.Fail);
    EXPECT_EQ(cars.Fail->first, "E1");
    EXPECT_EQ(cars.Fail->second, "описание: с двоеточием");
    EXPECT_EQ(cars.DelayMs, 50);
    EXPECT_EQ(control.RuleFor("AddCar").FaultStatus, 200);
    EXPECT_EQ(control.RuleFor("AddPerson").Fail->first, "ALL");

    // A value of "-" lifts a setting from exactly the name it is given for. Lifting the wildcard
    // failure frees AddPerson, while the failure set for GetCars itself stays.
    ASSERT_TRUE(control.ApplyText("--fail *=-\n--fault AddCar=-", &error));
    EXPECT_FALSE(control.RuleFor("AddPerson").Fail);
    EXPECT_EQ(control.RuleFor("AddCar").FaultStatus, 0);
    EXPECT_TRUE(control.RuleFor("GetCars").Fail);

    control.Reset();
    EXPECT_FALSE(control.RuleFor("GetCars").Fail);
    EXPECT_EQ(control.RuleFor("GetCars").DelayMs, 0);

    // --stall and --drop are switches: naming the operation turns them on with no value, and "=-"
    // turns them off.
    ASSERT_TRUE(control.ApplyText("--stall AddPerson\n--drop *", &error)) << error.toStdString();
    EXPECT_TRUE(control.RuleFor("AddPerson").Stall);
    EXPECT_FALSE(control.RuleFor("GetCars").Stall);
    EXPECT_TRUE(control.RuleFor("GetCars").Drop);
    ASSERT_TRUE(control.ApplyText("--stall AddPerson=-\n--drop *=-", &error));
    EXPECT_FALSE(control.RuleFor("AddPerson").Stall);
    EXPECT_FALSE(control.RuleFor("AddPerson").Drop);

    ASSERT_TRUE(control.ApplyText("--omit *=Success\n--omit AddPerson=OperationResult", &error)) << error.toStdString();
    EXPECT_EQ(control.RuleFor("AddPerson").Omit, "OperationResult");
    EXPECT_EQ(control.RuleFor("GetCars").Omit, "Success");
    ASSERT_TRUE(control.ApplyText("--omit *=-\n--omit AddPerson=return", &error));
    EXPECT_EQ(control.RuleFor("GetCars").Omit, "");
    EXPECT_EQ(control.RuleFor("AddPerson").Omit, "return");

    EXPECT_FALSE(control.ApplyText("--fail", &error));
    EXPECT_FALSE(control.ApplyText("--explode GetCars=1", &error));
}

TEST(StandinOptions, PasswordDigestReplacesNonAsciiCharacters)
{
    EXPECT_EQ(OrionPasswordDigest(""), "D495655882F9D46F63A4F23FEACB0C09");
    EXPECT_EQ(OrionPasswordDigest("abc"), "90DAD17FCFF9DC007EECF3757E79146E");
    // Six Cyrillic letters equal six question marks, so the replacement goes by character and not
    // by UTF-8 byte, which would give twelve.
    EXPECT_EQ(OrionPasswordDigest("пароль1"), OrionPasswordDigest("??????1"));
    EXPECT_EQ(OrionPasswordDigest("ключ"), OrionPasswordDigest("€€€€"));
    EXPECT_NE(OrionPasswordDigest("ключ"), OrionPasswordDigest("ключ1"));
}

} // namespace
