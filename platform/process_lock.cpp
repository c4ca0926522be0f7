/*
 * Takes and probes flock locks on a file, and answers whether a process id or a folder exists.
 * Acquire keeps its descriptor open in m_fd, since closing it is what gives the lock up;
 * HeldByAnother works on a short-lived descriptor of its own.
 */
#include "platform/process_lock.h"

#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TProcessLock::~TProcessLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool TProcessLock::Acquire(const QString& path)
{
    if (m_fd >= 0)
        return true;
    m_heldElsewhere = false;
    m_error.clear();
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    int result = 0;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        m_heldElsewhere = error == EWOULDBLOCK;
        m_error = QString::fromLocal8Bit(std::strerror(error));
        return false;
    }
    m_fd = fd;
    return true;
}

QString FolderIdentity(const QString& path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    // Device 2049 and inode 131 give "2049-131".
    return QString::number(quint64(st.st_dev)) + u'-' + QString::number(quint64(st.st_ino));
}

bool TProcessLock::HeldByAnother(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    int result = 0;
    do
        result = ::flock(fd, LOCK_SH | LOCK_NB);
    while (result != 0 && errno == EINTR);
    // A shared lock conflicts only with an exclusive one, so two probes at once do not take each
    // other for a holder.
    const bool held = result != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool TProcessLock::ProcessExists(qint64 pid)
{
    // Signal 0 delivers nothing and only checks; zero and negative ids would address process
    // groups.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}
