/*
 * Reads typed settings from an INI file and writes integers back by editing only the lines
 * concerned. The constructor loads the decoded text into SimpleIni; the Read methods fetch from
 * there and, though const, note the first read of each key in the list that Reads returns.
 * WriteIntegers works on the bytes instead: it rereads the file, lets TLineEditor work out the
 * edits, swaps the result in through ReplaceFile and loads it, so later reads see the new values.
 * Both sides share Unquote and ParseSettingsInteger, so a value is compared under the rules it is
 * read by.
 */
#include "platform/settings_file.h"

#include "platform/app_paths.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "platform/text_decoding.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QStringEncoder>

#define SI_CONVERT_ICU
#include <SimpleIni.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace
{

std::string ToUtf8(const QString& s)
{
    return s.toUtf8().toStdString();
}

// Strips one pair of matching quotes, either kind; a value with different quotes at its ends stays
// whole. The size check keeps a lone quote from counting as both the opening and the closing one.
QString Unquote(QString value)
{
    if (value.size() >= 2) {
        const QChar first = value.front();
        if ((first == u'"' || first == u'\'') && value.back() == first)
            value = value.mid(1, value.size() - 2);
    }
    return value;
}

// A missing file gives an empty array, from which WriteIntegers builds a new file.
QByteArray ReadFileBytes(const QString& fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

[[noreturn]] void ThrowWriteError(const QString& fileName, int error)
{
    throw EError(
        QStringLiteral("Unable to write to %1: %2").arg(fileName, QString::fromLocal8Bit(std::strerror(error))),
        E_INI_FILE_EXCEPTION);
}

// ---- The line editor ---------------------------------------------------------
// Works on text in an ASCII-compatible encoding (UTF-8 or a one-byte code page):
// section and key names, "=" and the values written are ASCII, so the bytes of
// every other line never need to be decoded.

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArray TrimmedBlanks(QByteArray s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

// Offsets into the whole text. A line "a=1" with CR LF at offset 0 has Begin 0, End 3 and Next 5.
// Next equals End only for a last line without a line ending, which Apply relies on.
struct TLine {
    qsizetype Begin = 0; // first byte
    qsizetype End = 0; // end of the content, before CR LF / LF
    qsizetype Next = 0; // start of the next line
};

// Begins at start, but the offsets still count from the beginning of text. A final line break does
// not produce an extra empty line.
std::vector<TLine> SplitLines(const QByteArray& text, qsizetype start)
{
    std::vector<TLine> lines;
    qsizetype at = start;
    while (at < text.size()) {
        TLine line;
        line.Begin = at;
        qsizetype lf = text.indexOf('\n', at);
        if (lf < 0) {
            line.End = text.size();
            line.Next = text.size();
        } else {
            line.End = (lf > at && text[lf - 1] == '\r') ? lf - 1 : lf;
            line.Next = lf + 1;
        }
        lines.push_back(line);
        at = line.Next;
    }
    return lines;
}

// The line ending the file already uses; a file without one gets the Windows one.
QByteArray LineEnding(const QByteArray& text)
{
    // The first line break decides for the whole file, even when the endings are mixed.
    const qsizetype lf = text.indexOf('\n');
    if (lf < 0)
        return "\r\n";
    return (lf > 0 && text[lf - 1] == '\r') ? "\r\n" : "\n";
}

// Puts Insert in place of Remove bytes at At; with Remove 0 it is a plain insertion. At refers to
// the text before any edit.
struct TEdit {
    qsizetype At;
    qsizetype Remove;
    QByteArray Insert;
};

// The same line classification as the reader (SimpleIni): blank and comment
// lines (";", "#"), "[section]", "key=value".
struct TLineEditor {
    // Held by reference, so the caller's array must outlive the editor.
    const QByteArray& Text;
    qsizetype Start;

    // Returns the edited text, or a null array when nothing changes.
    QByteArray Apply(const QByteArray& section, const QList<QPair<QByteArray, int>>& values) const
    {
        // Two passes: the first finds the line of each wanted key and the place for new ones, the
        // second turns that into edits.
        const std::vector<TLine> lines = SplitLines(Text, Start);
        const QByteArray eol = LineEnding(Text);
        // Names are compared in lower case, so [Main] and [main] count as the same section.
        const QByteArray wanted = section.toLower();

        // -1 marks a key that has not been found.
        std::vector<qsizetype> keyLine(size_t(values.size()), -1);
        qsizetype firstHeader = -1; // line index of the first matching section header
        qsizetype lastKeyInFirst = -1; // line index of the last key line of that section
        bool inWanted = false;
        bool inFirst = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            const QByteArray content = TrimmedBlanks(Text.mid(lines[i].Begin, lines[i].End - lines[i].Begin));
            if (content.isEmpty() || content[0] == ';' || content[0] == '#')
                continue;
            if (content[0] == '[') {
                const qsizetype close = content.indexOf(']');
                // A header without its closing bracket is skipped, and the section before it stays
                // in force.
                if (close < 0)
                    continue;
                // The section may occur more than once. Existing keys are looked for in each
                // occurrence, but new ones go to the first, which inFirst tracks.
                inWanted = TrimmedBlanks(content.mid(1, close - 1)).toLower() == wanted;
                inFirst = inWanted && firstHeader < 0;
                if (inFirst)
                    firstHeader = qsizetype(i);
                continue;
            }
            const qsizetype eq = content.indexOf('=');
            // Leaves out lines without "=" and lines with nothing before it.
            if (eq <= 0 || !inWanted)
                continue;
            const QByteArray key = TrimmedBlanks(content.left(eq)).toLower();
            if (key.isEmpty())
                continue;
            // Any key of the section counts here, wanted or not, since this marks where its keys
            // end.
            if (inFirst)
                lastKeyInFirst = qsizetype(i);
            for (qsizetype k = 0; k < values.size(); ++k)
                if (keyLine[size_t(k)] < 0 && key == values[k].first.toLower())
                    keyLine[size_t(k)] = qsizetype(i);
        }

        std::vector<TEdit> edits;
        QByteArray added;
        for (qsizetype k = 0; k < values.size(); ++k) {
            const QByteArray number = QByteArray::number(values[k].second);
            const qsizetype index = keyLine[size_t(k)];
            if (index < 0) {
                // Missing keys are gathered into one block, in the order of values.
                added += values[k].first + '=' + number + eol;
                continue;
            }
            const TLine& line = lines[size_t(index)];
            const QByteArray content = TrimmedBlanks(Text.mid(line.Begin, line.End - line.Begin));
            const qsizetype eq = content.indexOf('=');
            int current = 0;
            const QString value = Unquote(QString::fromLatin1(TrimmedBlanks(content.mid(eq + 1))));
            // Compared as numbers, so a line holding "007" is left alone when 7 is to be written.
            // Text that is no integer is replaced. A changed line is rebuilt whole: "  Port = 80"
            // becomes "Port=443", without its indentation.
            if (ParseSettingsInteger(value, &current) && current == values[k].second)
                continue;
            // The key keeps the operator's spelling.
            edits.push_back({ line.Begin, line.End - line.Begin, TrimmedBlanks(content.left(eq)) + '=' + number });
        }
        if (!added.isEmpty()) {
            if (firstHeader >= 0) {
                // New keys go right below the last key of the section, or below its header if it
                // has none, so blank lines and comments before the next section stay where they
                // are.
                const TLine& after = lines[size_t(lastKeyInFirst >= 0 ? lastKeyInFirst : firstHeader)];
                // A last line without a line ending gets one before the new keys.
                if (after.Next == after.End)
                    edits.push_back({ after.Next, 0, eol + added });
                else
                    edits.push_back({ after.Next, 0, added });
            } else {
                QByteArray tail;
                // The new header must start on a line of its own. An empty text, or one with only
                // a byte-order mark, needs no break first.
                if (Text.size() > Start && !Text.endsWith('\n'))
                    tail += eol;
                tail += '[' + section + ']' + eol + added;
                edits.push_back({ Text.size(), 0, tail });
            }
        }
        if (edits.empty())
            return {};

        // Applied from the highest offset down, so an edit never shifts the place of one still to
        // come: the one at 40 is done before the one at 10. Offsets do not coincide, because the
        // line after the insertion point is never a key line.
        std::sort(edits.begin(), edits.end(), [](const TEdit& a, const TEdit& b) { return a.At > b.At; });
        QByteArray out = Text;
        for (const TEdit& e : edits)
            out.replace(e.At, e.Remove, e.Insert);
        return out;
    }
};

// Replaces the file in one step: the new text goes to a temporary file in the
// same folder, is flushed to disk and renamed over the old one. A reader (or the
// next start after a crash) sees the old or the new file, never a cut one.
void ReplaceFile(const QString& fileName, const QByteArray& data)
{
    // A link is followed, so the operator's link stays a link.
    QString target = fileName;
    const QFileInfo info(fileName);
    if (info.isSymLink() && !info.canonicalFilePath().isEmpty())
        target = info.canonicalFilePath();
    const QByteArray path = QFile::encodeName(target);

    // A read-only settings file is refused, not replaced behind the operator's back.
    struct stat original { };
    bool exists = false;
    // Opened without O_CREAT or O_TRUNC: this only tests the write permission and fetches the mode
    // and owner for the new file. ENOENT means there is nothing to preserve.
    const int check = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    if (check >= 0) {
        exists = ::fstat(check, &original) == 0;
        ::close(check);
    } else if (errno != ENOENT) {
        ThrowWriteError(fileName, errno);
    }

    // The temporary file must share the target's folder because rename cannot cross file systems.
    const QFileInfo targetInfo(target);
    const QByteArray dir = QFile::encodeName(targetInfo.absolutePath());
    QByteArray temporary;
    int fd = -1;
    // The process id and the kernel's randomness make the name unique even for
    // a forked copy of this process, whose own generator state would repeat ours.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = dir + "/." + QFile::encodeName(targetInfo.fileName()) + '.' + QByteArray::number(::getpid()) + '.'
            + QByteArray::number(QRandomGenerator::system()->generate(), 36) + ".tmp";
        // O_EXCL refuses a name already in use, and the loop then tries another random number, 16
        // attempts at the most. Any other error ends the loop, with errno still set for the
        // message.
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        ThrowWriteError(fileName, errno);

    int error = 0;
    if (exists) {
        // The mode given to open is cut by the umask; fchmod restores the original bits exactly.
        // This comes before the rename, so the file never appears under its real name with other
        // permissions.
        if (::fchmod(fd, original.st_mode & 07777) != 0)
            error = errno;
        // Only root may give the file away; otherwise it stays the writer's, as before.
        if (::fchown(fd, original.st_uid, original.st_gid) != 0 && errno != EPERM)
            error = error ? error : errno;
    }
    for (qsizetype written = 0; !error && written < data.size();) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // write may take only part of the data, so the loop goes on from where it stopped. A
        // result of 0 becomes EIO, or the loop could spin without end.
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            written += n;
    }
    // The data must be on disk before the rename; otherwise a crash could leave the real name on
    // an incomplete file.
    if (!error && ::fsync(fd) != 0)
        error = errno;
    // Closed even after an error, but the first error is the one reported.
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(temporary.constData(), path.constData()) != 0)
        error = errno;
    // The old file is still in place here, so only the temporary one has to go. The code sits in
    // error, out of reach of what unlink does to errno.
    if (error) {
        ::unlink(temporary.constData());
        ThrowWriteError(fileName, error);
    }
    // The rename itself reaches the disk with the folder.
    const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Flushing the folder is best effort: the new file already stands under its name, so a failure
    // here is not reported.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

} // namespace

// The parsed file together with the log of reads. It sits behind a pointer, which is how the const
// Read methods can add to the log.
struct TSettingsFile::Impl {
    // Multi-key, so that of a key given twice the first one is read.
    CSimpleIniA ini { true /*UTF-8*/, true /*multi-key*/, false /*multi-line*/ };
    QList<TSettingsRead> reads;

    const char* Raw(const QString& section, const QString& key) const
    {
        return ini.GetValue(ToUtf8(section).c_str(), ToUtf8(key).c_str(), nullptr);
    }
    // Records a read unless the key was read before.
    TSettingsRead* Record(const QString& section, const QString& key, TSettingsRead::TKind kind, const QString& def)
    {
        // Null tells the caller that the key is already logged; it still works out the value but
        // notes nothing. Letter case does not make a different key.
        for (TSettingsRead& r : reads)
            if (r.Section.compare(section, Qt::CaseInsensitive) == 0 && r.Key.compare(key, Qt::CaseInsensitive) == 0)
                return nullptr;
        TSettingsRead r;
        r.Section = section;
        r.Key = key;
        r.Kind = kind;
        r.Default = def;
        // Separates a key written in the file from one left at its default, even when both values
        // are equal.
        r.InFile = Raw(section, key) != nullptr;
        reads.append(r);
        // The pointer is good only until the list changes again, so callers finish with it before
        // the next read.
        return &reads.last();
    }

    void Load(const QByteArray& raw)
    {
        // Emptied first, or keys from the previous load would remain. After a failed load it is
        // emptied again, and every read then gives its default.
        ini.Reset();
        const TDecodedText text = DecodeText(raw, TUndeclaredBytes::Windows1251);
        if (ini.LoadData(text.Utf8.constData(), size_t(text.Utf8.size())) < 0)
            ini.Reset();
    }
};

// Accepts an optional sign and decimal digits, with blanks around them: " +15 " gives 15, while
// "0x10", "1 000" and a lone "+" are refused. On failure *value is left as it was.
bool ParseSettingsInteger(const QString& text, int* value)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    int i = 0;
    if (t[0] == u'+' || t[0] == u'-')
        ++i;
    if (i >= t.size())
        return false;
    for (int j = i; j < t.size(); ++j)
        if (t[j] < u'0' || t[j] > u'9')
            return false;
    // Digits alone can still exceed an int: 2147483648 passes the loop above and fails here.
    bool ok = false;
    const int v = t.toInt(&ok, 10);
    if (!ok)
        return false;
    *value = v;
    return true;
}

TSettingsFile::TSettingsFile(const QString& fileName)
    : m_fileName(fileName.isEmpty() ? SettingsFileName() : fileName)
    , m_impl(std::make_unique<Impl>())
{
    // A missing file is no error: the settings are just empty and reads give their defaults.
    // m_readError is set only for a file that exists but cannot be opened.
    QFile file(m_fileName);
    if (file.open(QIODevice::ReadOnly))
        m_impl->Load(file.readAll());
    else if (file.exists())
        m_readError = file.errorString();
}

TSettingsFile::~TSettingsFile() = default;

// Leaves no entry in the log, unlike the Read methods. A key with an empty value counts as
// present.
bool TSettingsFile::HasKey(const QString& section, const QString& key) const
{
    return m_impl->ini.GetValue(ToUtf8(section).c_str(), ToUtf8(key).c_str(), nullptr) != nullptr;
}

namespace
{

// For the log and its messages only, with up to 10 significant digits; the value handed to the
// caller is not rounded.
QString NumberText(double value)
{
    return QString::number(value, 'g', 10);
}

} // namespace

QString TSettingsFile::ReadString(
    const QString& section, const QString& key, const QString& defaultValue, int flags) const
{
    const char* v = m_impl->Raw(section, key);
    // A key present with an empty value gives an empty string, not the default. The default is
    // taken as it is, without unquoting.
    const QString value = v ? Unquote(QString::fromUtf8(v)) : defaultValue;
    if (TSettingsRead* r = m_impl->Record(section, key, TSettingsRead::TKind::Text, defaultValue)) {
        r->Value = value;
        r->Site = (flags & KeySite) != 0;
        r->Secret = (flags & KeySecret) != 0;
    }
    return value;
}

int TSettingsFile::ReadInteger(const QString& section, const QString& key, int defaultValue) const
{
    // With the full int range as bounds, the range check cannot fire; only text that is no integer
    // is reported.
    return ReadInteger(section, key, defaultValue, INT_MIN, INT_MAX);
}

int TSettingsFile::ReadInteger(
    const QString& section, const QString& key, int defaultValue, int minimum, int maximum) const
{
    TSettingsRead* r = m_impl->Record(section, key, TSettingsRead::TKind::Integer, QString::number(defaultValue));
    int value = defaultValue;
    if (const char* v = m_impl->Raw(section, key)) {
        const QString text = Unquote(QString::fromUtf8(v));
        int parsed = 0;
        if (!ParseSettingsInteger(text, &parsed)) {
            if (r)
                r->Problem = QStringLiteral("\"%1\" - не целое число, используется %2").arg(text).arg(defaultValue);
        } else if (parsed < minimum || parsed > maximum) {
            // An integer out of range moves to the nearer bound: with 1..100, 500 becomes 100 and
            // -3 becomes 1. Text that is no integer gives the default, which is not itself checked
            // against the bounds.
            value = qBound(minimum, parsed, maximum);
            if (r)
                r->Problem = QStringLiteral("%1 - вне допустимых пределов %2..%3, используется %4")
                                 .arg(parsed)
                                 .arg(minimum)
                                 .arg(maximum)
                                 .arg(value);
        } else {
            value = parsed;
        }
    }
    if (r)
        r->Value = QString::number(value);
    return value;
}

double TSettingsFile::ReadNumber(
    const QString& section, const QString& key, double defaultValue, double minimum, double maximum) const
{
    TSettingsRead* r = m_impl->Record(section, key, TSettingsRead::TKind::Number, NumberText(defaultValue));
    double value = defaultValue;
    if (const char* v = m_impl->Raw(section, key)) {
        const QString text = Unquote(QString::fromUtf8(v)).trimmed();
        bool ok = false;
        const double parsed = text.toDouble(&ok);
        if (!ok) {
            if (r)
                r->Problem = QStringLiteral("\"%1\" - не число, используется %2").arg(text, NumberText(defaultValue));
        } else if (parsed < minimum || parsed > maximum) {
            if (r)
                r->Problem = QStringLiteral("%1 - вне допустимых пределов %2..%3, используется %4")
                                 .arg(text, NumberText(minimum), NumberText(maximum), NumberText(defaultValue));
        } else {
            value = parsed;
        }
    }
    if (r)
        r->Value = NumberText(value);
    return value;
}

// Any integer other than 0 is true, -1 included. Words such as "true" or "yes" are no integers, so
// they give the default and a note in the log.
bool TSettingsFile::ReadBool(const QString& section, const QString& key, bool defaultValue) const
{
    TSettingsRead* r = m_impl->Record(
        section, key, TSettingsRead::TKind::Boolean, defaultValue ? QStringLiteral("1") : QStringLiteral("0"));
    bool value = defaultValue;
    if (const char* v = m_impl->Raw(section, key)) {
        const QString text = Unquote(QString::fromUtf8(v));
        int parsed = 0;
        if (ParseSettingsInteger(text, &parsed))
            value = parsed != 0;
        else if (r)
            r->Problem
                = QStringLiteral("\"%1\" - не число (0 или 1), используется %2").arg(text).arg(int(defaultValue));
    }
    if (r)
        r->Value = value ? QStringLiteral("1") : QStringLiteral("0");
    return value;
}

QList<TSettingsRead> TSettingsFile::Reads() const
{
    // In the order of the first reads.
    return m_impl->reads;
}

QStringList TSettingsFile::Sections() const
{
    CSimpleIniA::TNamesDepend names;
    m_impl->ini.GetAllSections(names);
    // Sorted back into the order of the file.
    names.sort(CSimpleIniA::Entry::LoadOrder());
    QStringList out;
    for (const auto& name : names)
        out << QString::fromUtf8(name.pItem);
    return out;
}

QStringList TSettingsFile::Keys(const QString& section) const
{
    CSimpleIniA::TNamesDepend names;
    m_impl->ini.GetAllKeys(ToUtf8(section).c_str(), names);
    names.sort(CSimpleIniA::Entry::LoadOrder());
    QStringList out;
    for (const auto& name : names) {
        const QString key = QString::fromUtf8(name.pItem);
        // A key repeated in another letter case is listed once, in the spelling met first.
        if (!out.contains(key, Qt::CaseInsensitive))
            out << key;
    }
    return out;
}

// False means that each value already stood in the file, which is then not touched; failures are
// thrown. All values go out in one replacement, so a reader never sees only some of them.
bool TSettingsFile::WriteIntegers(const QString& section, const QList<QPair<QString, int>>& values)
{
    // The file as it is now, so a write never loses what someone changed in it meanwhile.
    const QByteArray raw = ReadFileBytes(m_fileName);

    // Byte-order marks of the wide encodings: edited as UTF-8, written back as they were.
    const TDecodedText decoded = DecodeText(raw, TUndeclaredBytes::Windows1251);
    // UTF-8 and one-byte text can be edited as raw bytes. Only a wide encoding, where "=" or a
    // line break is not a single byte, has to be converted.
    const bool wide = decoded.HadBom && decoded.Encoding != "UTF-8" && !decoded.Encoding.isEmpty();
    // Stops before anything is written, since text decoded with errors could not be written back
    // as it was.
    if (wide && !decoded.Ok())
        throw EError(
            QStringLiteral("Cannot read settings file %1: %2").arg(m_fileName, decoded.Error), E_INI_FILE_EXCEPTION);
    const QByteArray& text = wide ? decoded.Utf8 : raw;
    // The UTF-8 mark takes three bytes. They stay in the text but are skipped, or the editor would
    // not see the "[" of a header on the first line.
    const qsizetype start = (!wide && decoded.HadBom) ? 3 : 0;

    QList<QPair<QByteArray, int>> ascii;
    for (const auto& v : values)
        ascii.append({ v.first.toLatin1(), v.second });
    QByteArray edited = TLineEditor { text, start }.Apply(section.toLatin1(), ascii);
    if (edited.isNull())
        return false;

    if (wide) {
        QStringEncoder encoder(decoded.Encoding.constData(), QStringConverter::Flag::WriteBom);
        edited = encoder.encode(QString::fromUtf8(edited));
    }
    ReplaceFile(m_fileName, edited);
    // Reached only when the replacement succeeded, so after an exception the loaded values are
    // still the old ones. Entries already in the log keep the values they were read with.
    m_impl->Load(edited);
    return true;
}

void TSettingsFile::WriteInteger(const QString& section, const QString& key, int value)
{
    // Whether anything changed is not passed on; exceptions are.
    WriteIntegers(section, { { key, value } });
}
