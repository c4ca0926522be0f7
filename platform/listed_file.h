#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <filesystem>

// What makes a file the same file: replaced under the same name, or changed, it differs here.
struct TFileIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    qint64 TimeSec = 0; // modification time
    long TimeNsec = 0;
    bool operator==(const TFileIdentity&) const = default;
};

// The identity of the regular file under path, the name itself (a link is not
// followed); false when it is gone or is no regular file.
bool IdentifyRegularFile(const std::filesystem::path& path, TFileIdentity& id);

// A file found by a folder walk, opened for reading without following a
// symbolic link and without blocking (a FIFO or device put in its place opens
// at once and is seen for what it is), then read from that same descriptor, so
// what is read is what was checked.
class TListedFile
{
public:
    enum class TOpen {
        Opened, // a regular file, open
        Gone, // no such file any more
        NotRegular, // a link, FIFO, device or folder now stands under the name
        Failed, // could not be opened (permission, I/O): Error() says why
    };

    TListedFile() = default;
    ~TListedFile();
    TListedFile(const TListedFile&) = delete;
    TListedFile& operator=(const TListedFile&) = delete;

    TOpen Open(const std::filesystem::path& path);

    // Of the open file (fstat): valid after Opened.
    const TFileIdentity& Identity() const { return m_id; }
    off_t Size() const { return m_id.Size; }

    // The whole file from its start; false with Error() on a read error, or
    // with Grew() when it holds more than maxBytes by now.
    bool ReadAll(QByteArray& bytes, qint64 maxBytes);
    const QString& Error() const { return m_error; }
    bool Grew() const { return m_grew; }

private:
    int m_fd = -1;
    TFileIdentity m_id;
    QString m_error;
    bool m_grew = false;
};

// A file named by hand (the manual open, --check), read as the inbox reads its
// files: its link resolved first, then opened without blocking and read only
// when it is a regular file, never beyond maxBytes. A FIFO or a device is never
// waited on nor read.
struct TChosenFile {
    enum class TResult {
        Read,
        NotRegular, // a FIFO, device, socket or folder
        TooLarge, // Size holds the size seen
        Failed, // Error says why
    };
    TResult Result = TResult::Failed;
    QString Error;
    qint64 Size = 0;
};
TChosenFile ReadChosenFile(const QString& path, qint64 maxBytes, QByteArray& bytes);

// One mebibyte, the unit the size bounds are set in.
inline constexpr qint64 MEBIBYTE = 1024 * 1024;
