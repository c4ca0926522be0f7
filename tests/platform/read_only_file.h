#pragma once

#include <QFile>
#include <QString>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// Makes a file read-only for the lifetime of the object, also for root: root
// ignores file modes through CAP_DAC_OVERRIDE, so the calling thread drops that
// capability from its effective set while the object lives.
class TReadOnlyFile
{
public:
    explicit TReadOnlyFile(const QString& path)
        : m_path(path)
        , m_permissions(QFile::permissions(path))
    {
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        if (Capabilities(false, m_data) == 0 && (m_data[0].effective & Bit())) {
            __user_cap_data_struct dropped[2] = { m_data[0], m_data[1] };
            dropped[0].effective &= ~Bit();
            m_dropped = Capabilities(true, dropped) == 0;
        }
    }
    ~TReadOnlyFile()
    {
        if (m_dropped)
            Capabilities(true, m_data);
        QFile::setPermissions(m_path, m_permissions);
    }
    TReadOnlyFile(const TReadOnlyFile&) = delete;
    TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;

private:
    static unsigned Bit() { return 1u << CAP_DAC_OVERRIDE; }
    static int Capabilities(bool set, __user_cap_data_struct* data)
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        return int(syscall(set ? SYS_capset : SYS_capget, &header, data));
    }

    QString m_path;
    QFile::Permissions m_permissions;
    __user_cap_data_struct m_data[2] = {};
    bool m_dropped = false;
};
