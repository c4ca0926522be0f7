/*
 * Identifies files by device, inode, size and modification time, and writes into one only while it
 * is still the expected file. Identities come from stat on a name or fstat on an open descriptor.
 */
#include "platform/file_io.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

TFileIdentity IdentityOf(const struct stat& st)
{
    return { st.st_dev, st.st_ino, st.st_size, qint64(st.st_mtim.tv_sec), st.st_mtim.tv_nsec };
}

} // namespace

bool IdentifyFile(const QString& name, TFileIdentity& id)
{
    struct stat st { };
    if (::stat(QFile::encodeName(name).constData(), &st) != 0)
        return false;
    id = IdentityOf(st);
    return true;
}

bool IdentifyOpenFile(const QFile& file, TFileIdentity& id)
{
    struct stat st { };
    if (file.handle() < 0 || ::fstat(file.handle(), &st) != 0)
        return false;
    id = IdentityOf(st);
    return true;
}

bool WriteIntoSameFile(const QString& path, qint64 offset, const QByteArray& bytes, const TFileIdentity& expected)
{
    // Plain descriptor calls: this runs for every log line, several times a request.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st { };
    // Checked on the open descriptor, so a rename after open cannot switch the file under the
    // write. Modification time is not compared.
    bool written = ::fstat(fd, &st) == 0 && st.st_dev == expected.Device && st.st_ino == expected.Inode
        && st.st_size == expected.Size;
    // pwrite may take fewer bytes than asked: after 60 of 100, the next turn writes 40 at offset +
    // 60.
    for (qint64 done = 0; written && done < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        done += n > 0 ? n : 0;
    }
    // close comes first so the descriptor is released even when writing failed.
    return ::close(fd) == 0 && written;
}
