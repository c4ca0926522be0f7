// Feeds arbitrary bytes to the request reader, as text and as a file.
#include "common/log_manager.h"
#include "common/zayavka.h"
#include "platform/app_paths.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace
{

// A private installation folder: the log files go there, and with no [mail]
// section nothing is mailed.
QString g_logDir;
QString g_file;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // In memory when the system offers it: every log line rewrites the log file.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
            ? QStringLiteral("/dev/shm/pg-fuzz-XXXXXX")
            : QDir::tempPath() + QStringLiteral("/pg-fuzz-XXXXXX"));
    SetExecutablePathForTesting(dir.path() + QStringLiteral("/pass-gateway"));
    g_logDir = dir.path() + QStringLiteral("/logs");
    g_file = dir.path() + QStringLiteral("/input.xml");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool asFile = data[0] & 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const qsizetype length = qsizetype(size - 1);

    // A log of its own per input: the log keeps every line in memory, which the
    // leak check would otherwise take for a leak of every run; and a short file
    // is fast to rewrite.
    QDir(g_logDir).removeRecursively();
    TLogManager log;
    TZayavka z(&log);
    if (asFile) {
        // The file path also covers the byte-order mark and bytes that are not UTF-8.
        QFile f(g_file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(text, length);
        f.close();
        z.LoadFromFile(g_file, false);
    } else {
        z.LoadFromXML(QStringLiteral("fuzz.xml"), QString::fromUtf8(text, length), data[0] & 2);
    }
    // Everything the reader filled must be readable afterwards.
    for (TVisitor* v : z.Visitors) {
        (void)v->GetDocumentSeries();
        (void)v->GetDocumentNumber();
        for (TTransport* t : v->Transports)
            (void)t->Number.size();
    }
    return 0;
}
