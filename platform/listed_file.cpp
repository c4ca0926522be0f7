/*
 * Opens regular files without following a link or blocking, tells them apart by device, inode,
 * size and modification time, and reads them under a byte limit. TListedFile keeps one descriptor:
 * Open checks it with fstat and stores the identity, then ReadAll reads through that descriptor,
 * so it needs a successful Open first. ReadChosenFile runs both on a resolved path and turns the
 * outcome into a TChosenFile.
 */
#include "platform/listed_file.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

TFileIdentity IdentityOf(const struct stat& st)
{
    TFileIdentity id;
    id.Device = st.st_dev;
    id.Inode = st.st_ino;
    id.Size = st.st_size;
    id.TimeSec = st.st_mtim.tv_sec;
    id.TimeNsec = st.st_mtim.tv_nsec;
    return id;
}

} // namespace

bool IdentifyRegularFile(const std::filesystem::path& path, TFileIdentity& id)
{
    struct stat st { };
    // On failure id is left as it was.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    id = IdentityOf(st);
    return true;
}

TListedFile::~TListedFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

TListedFile::TOpen TListedFile::Open(const std::filesystem::path& path)
{
    // The old descriptor goes first, and m_fd drops to -1 so that a failure below leaves the
    // destructor nothing to close a second time.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_error.clear();
    int fd = -1;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return TOpen::Gone;
        // ELOOP: a symbolic link; ENXIO: a socket or a device without its driver.
        if (error == ELOOP || error == ENXIO || error == EISDIR || error == ENODEV)
            return TOpen::NotRegular;
        m_error = ErrnoText(error);
        return TOpen::Failed;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        m_error = ErrnoText(errno);
        ::close(fd);
        return TOpen::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return TOpen::NotRegular;
    }
    // Stored only after the type check, so m_fd >= 0 means an open regular file.
    m_fd = fd;
    m_id = IdentityOf(st);
    return TOpen::Opened;
}

bool TListedFile::ReadAll(QByteArray& bytes, qint64 maxBytes)
{
    bytes.clear();
    m_error.clear();
    m_grew = false;
    if (m_fd < 0) {
        m_error = ErrnoText(EBADF);
        return false;
    }
    // The size the file had when opened, plus one byte to see growth beyond the bound.
    const qint64 expected = qMin<qint64>(m_id.Size, maxBytes);
    bytes.reserve(qsizetype(expected) + 1);
    off_t offset = 0;
    char chunk[65536];
    for (;;) {
        // pread takes its own offset, so each call of ReadAll starts at byte 0 again.
        const ssize_t n = ::pread(m_fd, chunk, sizeof chunk, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = ErrnoText(errno);
            bytes.clear();
            return false;
        }
        if (n == 0)
            return true;
        // Checked before the append, so bytes never grows past maxBytes. With a bound of 100000, a
        // first chunk of 65536 is kept, and a second of 40000 would make 105536, so everything is
        // dropped. A file of exactly maxBytes passes.
        if (offset + n > maxBytes) {
            m_grew = true;
            bytes.clear();
            return false;
        }
        bytes.append(chunk, qsizetype(n));
        offset += n;
    }
}

TChosenFile ReadChosenFile(const QString& path, qint64 maxBytes, QByteArray& bytes)
{
    bytes.clear();
    TChosenFile chosen;
    // Empty when the name leads nowhere: the open then says why.
    const QString target = QFileInfo(path).canonicalFilePath();
    TListedFile file;
    switch (file.Open(std::filesystem::path(QFile::encodeName(target.isEmpty() ? path : target).toStdString()))) {
    case TListedFile::TOpen::Gone:
        chosen.Error = ErrnoText(ENOENT);
        return chosen;
    case TListedFile::TOpen::NotRegular:
        chosen.Result = TChosenFile::TResult::NotRegular;
        return chosen;
    case TListedFile::TOpen::Failed:
        chosen.Error = file.Error();
        return chosen;
    case TListedFile::TOpen::Opened:
        break;
    }
    if (file.Size() > maxBytes || !file.ReadAll(bytes, maxBytes)) {
        const bool tooLarge = file.Size() > maxBytes || file.Grew();
        chosen.Result = tooLarge ? TChosenFile::TResult::TooLarge : TChosenFile::TResult::Failed;
        // The fstat size dates from the opening and can lie under the bound: 90 bytes that grew
        // past a bound of 100 are reported as 101.
        chosen.Size = qMax<qint64>(file.Size(), maxBytes + 1);
        chosen.Error = file.Error();
        return chosen;
    }
    chosen.Result = TChosenFile::TResult::Read;
    return chosen;
}
