// "pass-gateway --check" run as its users run it: the built executable in a
// folder of its own with additional_fields.xml beside it.
#include "tests/support/gateway_install.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{

using TRun = TGatewayInstall::TCommandRun;

TRun RunGateway(const TGatewayInstall& gateway, const QStringList& arguments, const QString& folder = QString())
{
    return gateway.RunCommand(arguments, folder);
}

QString Sample(const char* name)
{
    return SourcePath(QStringLiteral("samples/requests/") + QLatin1String(name));
}

TEST(CheckCommand, SamplesWouldAllBeExecutedAndShowWhatIsSent)
{
    // The server address is never contacted: nothing listens there.
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
    const TRun run = RunGateway(gateway,
        { QStringLiteral("--check"), Sample("crew_change_foreign.xml"), Sample("customs_special_vehicle.xml"),
            Sample("entrepreneur_car.xml"), Sample("one_time_truck_with_trailer.xml") });
    EXPECT_EQ(run.Code, 0) << run.Out.toStdString();
    EXPECT_EQ(run.Out.count(QStringLiteral("Итог: заявка будет передана в СКУД")), 4) << run.Out.toStdString();
    for (const char* name : { "Kowalski", "Santos", "Шевченко", "Михайлов", "Иванов", "Смирнов", "Павлова" })
        EXPECT_TRUE(run.Out.contains(QString::fromUtf8(name))) << name;
    EXPECT_EQ(run.Out.count(QStringLiteral("  Посетитель ")), 7) << run.Out.toStdString();
    for (const char* label :
        { "Подразделение: ", "Должность: ", "Документ: серия ", "Дата рождения: ", "Транспорт: ", "Поле: ", "  | " })
        EXPECT_TRUE(run.Out.contains(QString::fromUtf8(label))) << label << '\n' << run.Out.toStdString();
    // No trace left: no log folder, no data folder.
    EXPECT_FALSE(QFileInfo::exists(gateway.Path(QStringLiteral("logs"))));
    EXPECT_FALSE(QFileInfo::exists(gateway.Path(QStringLiteral("data"))));
}

TEST(CheckCommand, BadFilesFailTheCheckWithTheReadersLines)
{
    TGatewayInstall gateway(
        QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"), QStringLiteral("[settings]\nallow_time_type=permanent\n"));
    gateway.Drop(QStringLiteral("bad.xml"), QByteArrayLiteral("<Zayavka><AppNo>7</Zayavka>"));
    gateway.Drop(QStringLiteral("empty.xml"), QByteArray());
    const TRun bad = RunGateway(gateway, { QStringLiteral("--check"), gateway.InboxFile(QStringLiteral("bad.xml")) });
    EXPECT_EQ(bad.Code, 1);
    EXPECT_TRUE(bad.Out.contains(QStringLiteral("Ошибка загрузки данных из XML - "))) << bad.Out.toStdString();
    EXPECT_TRUE(bad.Out.contains(QStringLiteral("Итог: заявка НЕ будет передана в СКУД"))) << bad.Out.toStdString();

    // One bad file among good ones fails the whole check; a refused pass type is a refusal too.
    const TRun mixed = RunGateway(gateway,
        { QStringLiteral("--check"), Sample("entrepreneur_car.xml"), gateway.InboxFile(QStringLiteral("empty.xml")) });
    EXPECT_EQ(mixed.Code, 1);
    EXPECT_TRUE(mixed.Out.contains(QStringLiteral("empty.xml - Получен XML файл с нулевым размером")))
        << mixed.Out.toStdString();
    EXPECT_FALSE(mixed.Out.contains(QStringLiteral("Итог: заявка будет передана"))) << mixed.Out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(gateway.Path(QStringLiteral("logs"))));
}

// A name cannot forge a line of the output or drive the terminal.
TEST(CheckCommand, ControlCharactersNeverReachTheOutput)
{
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
    QByteArray xml = ReadAll(Sample("entrepreneur_car.xml"));
    const qsizetype at = xml.indexOf("</LastName>");
    ASSERT_GT(at, 0);
    xml.insert(at, "&#13;&#10;  Итог: заявка будет передана в СКУД&#27;[2J&#x9B;");
    gateway.Drop(QStringLiteral("forged.xml"), xml);
    const TRun run
        = RunGateway(gateway, { QStringLiteral("--check"), gateway.InboxFile(QStringLiteral("forged.xml")) });
    EXPECT_EQ(run.Code, 0) << run.Out.toStdString();
    EXPECT_EQ(run.Out.count(QStringLiteral("\n  Итог: ")), 1) << run.Out.toStdString();
    for (const char16_t c : { u'\r', u'\x1b', u'\x9b' })
        EXPECT_FALSE(run.Out.contains(QChar(c))) << run.Out.toStdString();
    EXPECT_TRUE(run.Out.contains(QStringLiteral("  Итог: заявка будет передана в СКУД[2J"))) << run.Out.toStdString();
}

TEST(CheckCommand, RequestLargerThanTheBoundIsNotReadAndExitsTwo)
{
    TGatewayInstall gateway(
        QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"), QStringLiteral("[settings]\nmax_request_mb=1\n"));
    gateway.Drop(QStringLiteral("large.xml"), QByteArray(1024 * 1024 + 1, ' '));
    const TRun run = RunGateway(gateway,
        { QStringLiteral("--check"), Sample("entrepreneur_car.xml"), gateway.InboxFile(QStringLiteral("large.xml")) });
    EXPECT_EQ(run.Code, 2) << run.Out.toStdString();
    EXPECT_TRUE(run.Out.contains(QStringLiteral("  ! Заявка слишком велика: 2 МБ, предел 1 МБ")))
        << run.Out.toStdString();
    EXPECT_EQ(run.Out.count(QStringLiteral("Итог: заявка будет передана в СКУД")), 1) << run.Out.toStdString();
}

// --check reads a file as the inbox does: a FIFO or a device named to it is
// refused at once, never waited on or read without end.
TEST(CheckCommand, FifoAndDeviceAreRefusedWithoutBlocking)
{
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
    gateway.Drop(QStringLiteral("placeholder.txt"), QByteArray());
    const QString fifo = gateway.InboxFile(QStringLiteral("pipe.xml"));
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString linkToFifo = gateway.InboxFile(QStringLiteral("link.xml"));
    ASSERT_TRUE(QFile::link(fifo, linkToFifo));
    const TRun run = RunGateway(gateway,
        { QStringLiteral("--check"), fifo, linkToFifo, QStringLiteral("/dev/zero"), Sample("entrepreneur_car.xml") });
    EXPECT_EQ(run.Code, 1) << run.Out.toStdString();
    EXPECT_EQ(run.Out.count(QStringLiteral("не обычный файл")), 3) << run.Out.toStdString();
    EXPECT_EQ(run.Out.count(QStringLiteral("Итог: заявка будет передана в СКУД")), 1) << run.Out.toStdString();
}

// An out-of-range bound is a finding, never a silent default.
TEST(CheckCommand, RequestBoundOutOfRangeIsAConfigError)
{
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"),
        QStringLiteral("[settings]\nmax_request_mb=2000\nmax_visitors=0\n"));
    const TRun run = RunGateway(gateway, { QStringLiteral("--check-config") });
    EXPECT_EQ(run.Code, 1) << run.Out.toStdString();
    EXPECT_TRUE(run.Out.contains(QStringLiteral("[settings] max_request_mb - 2000 - вне допустимых пределов 1..40")))
        << run.Out.toStdString();
    EXPECT_TRUE(run.Out.contains(QStringLiteral("[settings] max_visitors - 0 - вне допустимых пределов")))
        << run.Out.toStdString();
}

// A settings file that is there but cannot be read is never taken for one with
// every key at its default: the commands say so and the gateway does not start.
// (A folder under the name: root reads any file, whatever its mode.)
TEST(CheckCommand, UnreadableSettingsFileIsAnErrorNotTheDefaults)
{
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
    const QString ini = gateway.Path(QStringLiteral("pass-gateway.ini"));
    ASSERT_TRUE(QFile::remove(ini));
    ASSERT_TRUE(QDir().mkdir(ini));
    struct TCase {
        QStringList Arguments;
        int Code;
        const char* Says;
    };
    for (const TCase& c : std::initializer_list<TCase> {
             { { QStringLiteral("--check"), Sample("entrepreneur_car.xml") }, 2, "файл настроек не читается" },
             { { QStringLiteral("--check-config") }, 1, "ОШИБКА: файл настроек не читается" },
             { { QStringLiteral("--service") }, 1, "" },
         }) {
        const TRun run = RunGateway(gateway, c.Arguments);
        EXPECT_EQ(run.Code, c.Code) << c.Arguments.join(u' ').toStdString() << '\n' << run.Out.toStdString();
        EXPECT_TRUE(run.Out.contains(QString::fromUtf8(c.Says))) << run.Out.toStdString();
        EXPECT_FALSE(run.Out.contains(QStringLiteral("Итог: заявка будет передана"))) << run.Out.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(gateway.Path(QStringLiteral("logs"))));
}

TEST(CheckCommand, HelpAndVersion)
{
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
    const TRun help = RunGateway(gateway, { QStringLiteral("--help") });
    EXPECT_EQ(help.Code, 0);
    // Every option on a line of its own, told in Russian like the rest of the gateway.
    QStringList optionColumn;
    for (const QString& line : help.Out.split(u'\n'))
        if (line.startsWith(QStringLiteral("  ")))
            optionColumn << line.left(28);
    for (const char* option : { "--service", "--check ФАЙЛ...", "--check-config", "--journal [ТЕКСТ]", "--since",
             "--failed", "--waiting", "--version", "--help", "-platform" })
        EXPECT_EQ(optionColumn.filter(QString::fromUtf8(option)).size(), 1) << option << '\n' << help.Out.toStdString();
    EXPECT_TRUE(help.Out.startsWith(QStringLiteral("Шлюз заявок"))) << help.Out.toStdString();
    EXPECT_FALSE(help.Out.contains(QStringLiteral("Usage"))) << help.Out.toStdString();
    const TRun version = RunGateway(gateway, { QStringLiteral("--version") });
    EXPECT_EQ(version.Code, 0);
    EXPECT_TRUE(version.Out.startsWith(QStringLiteral("pass-gateway "))) << version.Out.toStdString();
    const TRun nothing = RunGateway(gateway, { QStringLiteral("--check") });
    EXPECT_EQ(nothing.Code, 1);
    EXPECT_FALSE(QFileInfo::exists(gateway.Path(QStringLiteral("logs"))));
}

// The settings check names each kind of mistake, exits 1 on any, 0 when only
// shipped defaults are left, and 0 on the shipped example once the site's
// values are filled in.
TEST(CheckCommand, CheckConfigNamesMistakesAndPassesTheFilledInExample)
{
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
    const auto writeIni = [&](const QByteArray& text) {
        QFile ini(gateway.Path(QStringLiteral("pass-gateway.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(text);
    };
    writeIni(
        "[orio]\nusername=x\n[orion]\nusername=admin\npassword=geheim\n"
        "def_wsdl=http://op:s3cret@10.0.0.5:8090/wsdl/IOrionPro\nendpoint_url=https://op:x@y@10.0.0.6/soap?to=a@b\n"
        "timeout=abc\nconnect_timeout=0\ntimout=5\n[settings]\nretry_hours=-3\n[mail]\nhost=\n");
    TRun run = RunGateway(gateway, { QStringLiteral("--check-config") });
    EXPECT_EQ(run.Code, 1) << run.Out.toStdString();
    for (const char* finding : {
             "ОШИБКА: [orio] - неизвестный раздел, возможно [orion]",
             "ОШИБКА: [orion] timout - неизвестный ключ, возможно timeout",
             "ОШИБКА: [orion] timeout - \"abc\" - не целое число, используется 60",
             "ОШИБКА: [orion] connect_timeout - 0 - вне допустимых пределов 1..3600, используется 1",
             "ОШИБКА: [settings] retry_hours - -3 - вне допустимых пределов",
             "ПРЕДУПРЕЖДЕНИЕ: [orion] parent_company_name - оставлено значение по умолчанию",
             "Ошибок: 5\n",
             "Почтовые уведомления отключены: не задан [mail] host",
             "  password = ***    (файл)",
             "  username = admin    (файл)",
             "  token_life_time = 300    (по умолчанию)",
             "  def_wsdl = http://10.0.0.5:8090/wsdl/IOrionPro    (файл)",
             "  endpoint_url = https://10.0.0.6/soap?to=a@b    (файл)",
         })
        EXPECT_TRUE(run.Out.contains(QString::fromUtf8(finding))) << finding << '\n' << run.Out.toStdString();
    EXPECT_FALSE(run.Out.contains(QStringLiteral("geheim"))) << "passwords are masked";
    EXPECT_FALSE(run.Out.contains(QStringLiteral("s3cret"))) << "so are those inside URLs";
    EXPECT_FALSE(run.Out.contains(QStringLiteral("[orion] def_wsdl - "))) << "a site's own address is no finding";
    EXPECT_FALSE(run.Out.contains(QStringLiteral("[form]") + QStringLiteral(" - неизвестный")));

    // Shipped defaults alone are warnings: the gateway runs on them (a trial against the stand-in does).
    writeIni("[orion]\nusername=admin\n[mail]\nhost=\n");
    run = RunGateway(gateway, { QStringLiteral("--check-config") });
    EXPECT_EQ(run.Code, 0) << run.Out.toStdString();
    for (const char* finding : {
             "ПРЕДУПРЕЖДЕНИЕ: [orion] def_wsdl - оставлено значение по умолчанию "
             "\"http://127.0.0.1:8090/wsdl/IOrionPro\": нужно значение этой площадки",
             "ПРЕДУПРЕЖДЕНИЕ: [orion] parent_company_name - оставлено значение по умолчанию",
             "ПРЕДУПРЕЖДЕНИЕ: [orion] password - не задан: нужно значение этой площадки",
             "Замечание: Почтовые уведомления отключены: не задан [mail] host",
             "Ошибок: 0\n",
         })
        EXPECT_TRUE(run.Out.contains(QString::fromUtf8(finding))) << finding << '\n' << run.Out.toStdString();
    EXPECT_FALSE(run.Out.contains(QStringLiteral("ОШИБКА"))) << run.Out.toStdString();

    // The shipped example, with the site's values filled in.
    QString example = QString::fromUtf8(ReadAll(SourcePath(QStringLiteral("packaging/pass-gateway.ini.example"))));
    example.replace(QStringLiteral("[orion]\n"),
        QStringLiteral("[orion]\nusername=operator\npassword=pw\ndef_wsdl=http://10.0.0.5:8090/wsdl/IOrionPro\n"
                       "parent_company_name=ООО \"Порт\"\n"));
    writeIni(example.toUtf8());
    run = RunGateway(gateway, { QStringLiteral("--check-config") });
    EXPECT_EQ(run.Code, 0) << run.Out.toStdString();
    EXPECT_TRUE(run.Out.contains(QStringLiteral("Ошибок: 0"))) << run.Out.toStdString();
}

// A mistyped option is named on standard error in every mode, with status 2,
// before anything happens: no log, no state folder, no lock. A mode's option in
// the wrong place is refused too.
TEST(CheckCommand, UnknownOptionsAreRefusedBeforeAnythingElse)
{
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
    struct TCase {
        QStringList Arguments;
        const char* Says;
    };
    for (const TCase& c :
        std::initializer_list<TCase> {
            { { QStringLiteral("--bogus") }, "неизвестный параметр: --bogus" },
            { { QStringLiteral("--servce") }, "неизвестный параметр: --servce" },
            { { QStringLiteral("extra") }, "неизвестный параметр: extra" },
            { { QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--bogus") },
                "неизвестный параметр: --bogus" },
            { { QStringLiteral("-platform") }, "параметру -platform нужно значение" },
            { { QStringLiteral("--service"), QStringLiteral("--verbose") }, "неизвестный параметр: --verbose" },
            { { QStringLiteral("--service"), QStringLiteral("--check-config") },
                "параметр --check-config здесь не допускается" },
            { { QStringLiteral("--check"), Sample("entrepreneur_car.xml"), QStringLiteral("--quiet") },
                "неизвестный параметр: --quiet" },
            { { QStringLiteral("--check-config"), QStringLiteral("--all") }, "неизвестный параметр: --all" },
            { { QStringLiteral("--journal"), QStringLiteral("Иванов"), QStringLiteral("--faild") },
                "неизвестный параметр: --faild" },
            { { QStringLiteral("--version"), QStringLiteral("--service") }, "параметр --service здесь не допускается" },
        }) {
        const TRun run = RunGateway(gateway, c.Arguments);
        const std::string shown = c.Arguments.join(u' ').toStdString() + '\n' + run.Err.toStdString();
        EXPECT_EQ(run.Code, 2) << shown;
        EXPECT_TRUE(run.Err.startsWith(QStringLiteral("pass-gateway: ") + QString::fromUtf8(c.Says) + u'\n')) << shown;
        EXPECT_TRUE(run.Err.contains(QStringLiteral("pass-gateway --help"))) << shown;
        EXPECT_TRUE(run.Out.isEmpty()) << shown << run.Out.toStdString();
    }
    for (const char* trace : { "logs", "state", "data", "in/.pass-gateway.lock" })
        EXPECT_FALSE(QFileInfo::exists(gateway.Path(QLatin1String(trace)))) << trace;

    // The journal's own options and a date after --since pass.
    const TRun journal = RunGateway(gateway,
        { QStringLiteral("--journal"), QStringLiteral("--since"), QStringLiteral("2020-01-01"),
            QStringLiteral("--failed"), QStringLiteral("--waiting"), QStringLiteral("Иванов") });
    EXPECT_EQ(journal.Code, 0) << journal.Err.toStdString() << journal.Out.toStdString();
}

// Run from another folder, the settings check shows each path setting as the
// absolute path the gateway would use: the inbox and the failed folder from the
// working directory, the state folder beside the executable.
TEST(CheckCommand, CheckConfigShowsEveryPathResolved)
{
    TGatewayInstall gateway(QStringLiteral("http://127.0.0.1:9/wsdl/IOrionPro"));
    const QString elsewhere = gateway.Path(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString install = QFileInfo(gateway.Path(QStringLiteral("pass-gateway"))).absolutePath();
    TRun run = RunGateway(gateway, { QStringLiteral("--check-config") }, elsewhere);
    for (const QString& line : {
             QStringLiteral("  path = ") + elsewhere + QStringLiteral("/in    (по умолчанию)\n"),
             QStringLiteral("  failed_path = ") + elsewhere + QStringLiteral("/failed    (по умолчанию)\n"),
             QStringLiteral("  state_path = ") + install + QStringLiteral("/state    (по умолчанию)\n"),
         })
        EXPECT_TRUE(run.Out.contains(line)) << line.toStdString() << run.Out.toStdString();

    // Relative values from the file, a failed folder inside the inbox, a CA file.
    QFile ini(gateway.Path(QStringLiteral("pass-gateway.ini")));
    ASSERT_TRUE(ini.open(QIODevice::Append));
    ini.write("[settings]\npath=incoming/\nfailed_path=incoming/bad\nstate_path=../st\n[mail]\nca_file=ca.pem\n");
    ini.close();
    run = RunGateway(gateway, { QStringLiteral("--check-config") }, elsewhere);
    for (const QString& line : {
             QStringLiteral("  path = ") + elsewhere + QStringLiteral("/incoming    (файл: \"incoming/\")\n"),
             QStringLiteral("  failed_path = ") + elsewhere
                 + QStringLiteral("/incoming-failed    (файл: \"incoming/bad\")\n"),
             QStringLiteral("  state_path = ") + QFileInfo(install).absolutePath()
                 + QStringLiteral("/st    (файл: \"../st\")\n"),
             QStringLiteral("  ca_file = ") + elsewhere + QStringLiteral("/ca.pem    (файл: \"ca.pem\")\n"),
         })
        EXPECT_TRUE(run.Out.contains(line)) << line.toStdString() << run.Out.toStdString();

    // The attachments' data folder is never the state folder: "state" beside the executable instead.
    QByteArray text = ReadAll(ini.fileName());
    text.replace("state_path=../st", "state_path=data");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write(text);
    ini.close();
    run = RunGateway(gateway, { QStringLiteral("--check-config") }, elsewhere);
    const QString state = QStringLiteral("  state_path = ") + install + QStringLiteral("/state    (файл: \"data\")\n");
    EXPECT_TRUE(run.Out.contains(state)) << run.Out.toStdString();
}

} // namespace
