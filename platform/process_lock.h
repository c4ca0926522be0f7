#pragma once

#include <QString>

// An exclusive lock on a file (flock), held while the object lives. The kernel
// releases it when the process ends, however it ends, so a crash never leaves a
// stale lock behind; the file itself stays.
class TProcessLock
{
public:
    TProcessLock() = default;
    ~TProcessLock();
    TProcessLock(const TProcessLock&) = delete;
    TProcessLock& operator=(const TProcessLock&) = delete;

    // Opens (creates) the file and takes the lock without waiting. False when
    // another holder has it (HeldElsewhere) or the file cannot be opened (Error).
    bool Acquire(const QString& path);
    // Whether another process holds the lock on path now (a missing file: no).
    // Takes a shared lock for an instant, so it needs only read access.
    static bool HeldByAnother(const QString& path);
    // Whether a process of this id exists (one of another account included).
    static bool ProcessExists(qint64 pid);
    bool Held() const { return m_fd >= 0; }
    bool HeldElsewhere() const { return m_heldElsewhere; }
    const QString& Error() const { return m_error; }

private:
    int m_fd = -1;
    bool m_heldElsewhere = false;
    QString m_error;
};

// "<device>-<inode>" of a folder (links followed), or empty when it is not there.
QString FolderIdentity(const QString& path);
