#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>

class TLogManager;
class TSkud;

// The inbox-folder intake, one tick at a time: every "*.xml" file (any letter
// case) in the folder and its subfolders is read as a request, executed on the
// adapter when it was read, and deleted whatever the outcome. A file is taken
// only once its size and modification time have stayed the same since the
// previous tick, so a file still being written waits. Symbolic links are not
// followed. No display needed: the window only calls Tick.
class TInboxScanner
{
public:
    TInboxScanner(TLogManager* logManager, TSkud* skud, const QString& inPath);
    TInboxScanner(const TInboxScanner&) = delete;
    TInboxScanner& operator=(const TInboxScanner&) = delete;

    // One pass over the folder. An error raised by the reader or the adapter
    // is not handled here: it ends the tick, and the file concerned (and the
    // ones after it) stay for the next tick.
    void Tick();

    TLogManager* LogManager = nullptr;
    TSkud* Skud = nullptr;
    QString InPath;

private:
    struct TFileState {
        std::uintmax_t Size = 0;
        std::filesystem::file_time_type Time;
        bool operator==(const TFileState&) const = default;
    };
    using TStates = std::map<std::filesystem::path, TFileState>;

    // Files in walk order with their state; false (and the message) when the listing failed.
    bool List(std::vector<std::pair<std::filesystem::path, TFileState>>& files, QString& error) const;
    void HandleFile(const std::filesystem::path& path);

    // What the previous tick saw.
    TStates m_seen;
};
