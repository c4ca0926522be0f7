/*
 * Polls a folder tree for request files and passes the settled ones to the adapter. Each tick
 * lists the files, compares their size and time with what the previous tick left in m_seen,
 * replaces that map and then handles the files that did not change. Ticks are linked through
 * m_seen, so a new scanner, whose map is empty, handles nothing on its first tick.
 */
#include "app/inbox_scanner.h"

#include "common/log_manager.h"
#include "common/skud.h"
#include "common/zayavka.h"

#include <QFile>
#include <QFileInfo>

#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Reverses the encodeName that List applies to InPath, so a name converts the same way in both
// directions. native() has to be a byte string here, as it is on POSIX.
QString FromPath(const fs::path& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

bool IsRequestFileName(const fs::path& path)
{
    return FromPath(path.filename()).endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive);
}

} // namespace

TInboxScanner::TInboxScanner(TLogManager* logManager, TSkud* skud, const QString& inPath)
    : LogManager(logManager)
    , Skud(skud)
    , InPath(inPath)
{
}

void TInboxScanner::Tick()
{
    if (!QFileInfo(InPath).isDir()) {
        LogManager->WriteToLog(QStringLiteral("Отсуствует директория ") + InPath, true);
        return;
    }

    std::vector<std::pair<fs::path, TFileState>> files;
    QString error;
    if (!List(files, error)) {
        LogManager->WriteToLog(
            InPath + QStringLiteral(" - Ошибка чтения списка файлов из директории - ") + error, true);
        // A walk that failed midway may have filled part of the list. Dropping it also empties
        // m_seen below, so after an error a file has to be seen by two more ticks.
        files.clear();
    }

    // The states are remembered before any file is handled: when a handler
    // raises, the files of this tick are due on the next one.
    TStates seen;
    std::vector<fs::path> due;
    // A file listed with 100 bytes, then 250, then 250 and an equal time is taken on the third
    // tick.
    for (const auto& [path, state] : files) {
        const auto previous = m_seen.find(path);
        if (previous != m_seen.end() && previous->second == state)
            due.push_back(path);
        seen.emplace(path, state);
    }
    m_seen = std::move(seen);

    for (const fs::path& path : due)
        HandleFile(path);
}

bool TInboxScanner::List(std::vector<std::pair<fs::path, TFileState>>& files, QString& error) const
{
    std::error_code ec;
    // Without follow_directory_symlink the walk stays inside the inbox folder.
    fs::recursive_directory_iterator it(fs::path(QFile::encodeName(InPath).toStdString()), ec);
    // An error in ec ends the whole walk, while statError below skips a single file.
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code statError;
        // A file that vanished since it was listed is simply not there any more.
        if (!fs::is_regular_file(entry.symlink_status(statError)) || statError || !IsRequestFileName(entry.path()))
            continue;
        TFileState state;
        state.Size = entry.file_size(statError);
        if (statError)
            continue;
        state.Time = entry.last_write_time(statError);
        if (statError)
            continue;
        files.emplace_back(entry.path(), state);
    }
    if (ec) {
        error = QString::fromStdString(ec.message());
        return false;
    }
    return true;
}

void TInboxScanner::HandleFile(const fs::path& path)
{
    {
        // The request is destroyed at the end of this block, before its file is removed. An
        // exception leaves the method here and so skips the removal.
        const auto zayavka = std::make_unique<TZayavka>(LogManager);
        if (zayavka->LoadFromFile(FromPath(path), false))
            Skud->Execute(zayavka.get());
    }

    const QString name = FromPath(path.filename());
    std::error_code ec;
    // False without an error means that the file was already gone.
    const bool removed = fs::remove(path, ec);
    if (ec)
        LogManager->WriteToLog(
            name + QStringLiteral(" - Ошибка удаления файла - ") + QString::fromStdString(ec.message()), true);
    else if (!removed)
        LogManager->WriteToLog(name + QStringLiteral(" - Ошибка удаления файла"), true);
    else
        // A new file of the same name must wait its own tick.
        m_seen.erase(path);
}
