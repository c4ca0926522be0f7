// Peak memory of reading one large request file. Measure with
//   request_memory --write big.xml 50     (writes a 50 MB request, streaming)
//   /usr/bin/time -v request_memory big.xml
// and compare "Maximum resident set size" with the file size.
#include "common/log_manager.h"
#include "common/zayavka.h"
#include "platform/app_paths.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

namespace
{

constexpr int VISITORS = 100;

// Encodes one photo and writes it once per visitor, so the writer never holds the whole request in
// memory.
bool WriteRequest(const QString& path, int megabytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // One photo per visitor, sized so that the whole file reaches the wanted size.
    const qint64 photoBase64 = qint64(megabytes) * 1024 * 1024 / VISITORS;
    // Base64 makes 4 characters of 3 bytes. For 50 MB each photo gets 52428800 / 100 = 524288
    // characters, hence 393216 raw bytes. Dividing first keeps the size a multiple of 3, so there
    // is no padding. The tags come on top, so the file ends slightly larger than asked.
    QByteArray raw(int(photoBase64 / 4 * 3), Qt::Uninitialized);
    // The fixed seed gives the same photo for the same size on each run.
    QRandomGenerator random(7);
    for (char& c : raw)
        c = char(random.bounded(256));
    const QByteArray photo = raw.toBase64();

    f.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Zayavka><AppNo>1</AppNo>"
            "<AppDate>2024-05-14 09:32:11</AppDate><PeriodOf>2024-05-15</PeriodOf><PeriodTo>2030-12-31</PeriodTo>"
            "<Visitors>\r\n");
    for (int i = 0; i < VISITORS; ++i) {
        f.write("<Visitor><Id>" + QByteArray::number(i)
            + "</Id><LastName>Смирнов</LastName><FirstName>Алексей</FirstName><DateOfBirth>1982-03-17"
              "</DateOfBirth><DateOfIssue>2007-06-21</DateOfIssue><Photo>");
        f.write(photo);
        f.write("</Photo><OrgName>ООО Заря</OrgName></Visitor>\r\n");
    }
    f.write("</Visitors></Zayavka>\r\n");
    return f.error() == QFileDevice::NoError;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0) {
        const QString path = QString::fromLocal8Bit(argv[2]);
        if (!WriteRequest(path, std::atoi(argv[3]))) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        std::printf("wrote %s: %lld bytes\n", argv[2], QFileInfo(path).size());
        return 0;
    }
    // Exit status 2 is kept for wrong arguments; a failed read or write gives 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s --write FILE MEGABYTES | %s FILE\n", argv[0], argv[0]);
        return 2;
    }

    QTemporaryDir dir;
    // Set before the log manager is made, so that it works from the temporary folder. The folder
    // is declared first and therefore removed last, after the log manager is gone.
    SetExecutablePathForTesting(dir.path() + QStringLiteral("/pass-gateway"));
    TLogManager log;
    const QString path = QString::fromLocal8Bit(argv[1]);
    bool ok = false;
    qsizetype visitors = 0;
    qsizetype photoChars = 0;
    {
        // The request lives only in this block; its figures are copied out because it is destroyed
        // before they are printed.
        TZayavka z(&log);
        ok = z.LoadFromFile(path, false);
        visitors = z.Visitors.size();
        // The sum shows that the photos were really loaded, so a low peak cannot come from
        // skipping them.
        for (const TVisitor* v : z.Visitors)
            photoChars += v->Photo.size();
    }
    std::printf("read %s: %s, %lld visitors, %lld photo characters, file %lld bytes\n", argv[1], ok ? "true" : "false",
        qlonglong(visitors), qlonglong(photoChars), QFileInfo(path).size());
    return ok ? 0 : 1;
}
