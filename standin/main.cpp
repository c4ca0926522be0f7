// skud-standin: a small IOrionPro server on 127.0.0.1 for tests and the demo.

#include "orion/password_digest.h"
#include "standin/standin_dump.h"
#include "standin/standin_options.h"
#include "standin/standin_server.h"
#include "standin/standin_store.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>

#include <cstdio>

using namespace NS_IOrionPro;

namespace
{

void Fail(const QString& text)
{
    std::fprintf(stderr, "skud-standin: %s\n", text.toUtf8().constData());
}

// Seeds are "A;B;C" with missing trailing parts empty.
QString Part(const QStringList& parts, int index)
{
    return index < parts.size() ? parts[index] : QString();
}

// Adds the seeds in a fixed order and stops at the first bad person. By then the seeds before it
// have already been passed to the store.
bool Seed(TStandinStore& store, const TStandinOptions& options, QString* error)
{
    for (const QString& name : options.SeedCompanies)
        store.AddCompany(TCompany { 0, name, {}, {}, 0 });
    for (const QString& seed : options.SeedDepartments) {
        const QStringList parts = seed.split(QLatin1Char(';'));
        // A seed "Cleaning;3" gives company 3; a missing or non-numeric part gives 0, because
        // toInt returns 0 on failure.
        store.AddDepartment(TDepartment { 0, Part(parts, 0), {}, Part(parts, 1).toInt(), 0 });
    }
    for (const QString& name : options.SeedPositions)
        store.AddPosition(TPosition { 0, name });
    for (const QString& seed : options.SeedCars) {
        const QStringList parts = seed.split(QLatin1Char(';'));
        // The seed starts with the number, which the record holds after model and colour:
        // "A1;Sedan;red" becomes Sedan, red, A1.
        store.AddCar(TCarData { 0, Part(parts, 1), Part(parts, 2), Part(parts, 0), 0, {} });
    }
    for (const QString& seed : options.SeedPersons) {
        const QStringList parts = seed.split(QLatin1Char(';'));
        TPersonData person;
        person.LastName = Part(parts, 0);
        person.FirstName = Part(parts, 1);
        person.MiddleName = Part(parts, 2);
        // An empty date is allowed and leaves BirthDate as it was constructed, but a date that
        // does not exist, such as 31.02.1990, is refused.
        if (!Part(parts, 3).isEmpty()) {
            const QDate birth = QDate::fromString(Part(parts, 3), QStringLiteral("dd.MM.yyyy"));
            if (!birth.isValid()) {
                *error = QStringLiteral("bad birth date in --seed-person \"%1\"").arg(seed);
                return false;
            }
            person.BirthDate = QDateTime(birth, QTime(0, 0));
        }
        person.DocumentNumber = Part(parts, 4);
        person.DocumentSerials = Part(parts, 5);
        person.ExternalId = Part(parts, 6);
        // Only a non-empty ExternalId is checked; persons without one are added even if they
        // repeat.
        if (!person.ExternalId.isEmpty() && store.PersonByExternalId(person.ExternalId)) {
            *error = QStringLiteral("a person with ExternalId \"%1\" exists").arg(person.ExternalId);
            return false;
        }
        store.AddPerson(person);
    }
    return true;
}

} // namespace

// Exit status 2 means bad options, 1 a failure to open, seed or bind, and 0 a finished dump or a
// server whose Run returned.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    TStandinOptions options;
    QString error;
    if (!ParseStandinOptions(app.arguments().mid(1), options, &error)) {
        Fail(error);
        std::fputs(StandinUsage().toUtf8().constData(), stderr);
        return 2;
    }

    TStandinStore store;
    if (!store.Open(options.DbPath, &error)) {
        Fail(QStringLiteral("cannot open %1: %2").arg(options.DbPath, error));
        return 1;
    }
    bool seeded = true;
    // The callback reports through seeded and error, captured by reference, so both are read only
    // after Batch returns.
    store.Batch([&] {
        for (const TStandinUser& user : options.Users)
            store.SetUser(user.Name, OrionPasswordDigest(user.Password));
        // Without the option the definitions in the store are left alone.
        if (options.CustomFields)
            store.DefineCustomFields(*options.CustomFields);
        seeded = Seed(store, options, &error);
    });
    if (!seeded) {
        Fail(error);
        return 1;
    }

    // The dump comes after seeding, so it shows the new records, and before the tokens are
    // forgotten or a port is taken.
    if (options.Dump) {
        const QByteArray text = DumpStore(store).toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        return 0;
    }

    // Tokens live as long as the server process, as on the real server.
    store.ForgetTokens();
    TStandinServer server(store, options);
    // The port printed is the one Bind returns, since with --port 0 the requested number would
    // tell nothing.
    const int port = server.Bind(options.Port, &error);
    if (port < 0) {
        Fail(error);
        return 1;
    }
    // Tests read this line to learn the port.
    std::printf("listening on port %d\n", port);
    // Output to a pipe is buffered, so without the flush a waiting test might not see the line
    // while Run is busy.
    std::fflush(stdout);
    server.Run();
    return 0;
}
