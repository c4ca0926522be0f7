#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

// The gateway's settings file: a Windows-style INI file that belongs to the
// operator. Sections and keys compare without regard to case; of a key given
// twice the first counts. Reading never fails: a missing file, section or key,
// or an integer key whose value is not a decimal integer, gives the caller's
// default. A surrounding pair of matching quotes is dropped from a value, as a
// Windows INI reader does. The text is decoded by the rule of text_decoding.h
// (bytes that are not UTF-8 and declare nothing are windows-1251).
//
// Writing changes only the lines of the keys written: every other byte of the
// file (comments, blank lines, spacing, order, duplicates, the byte-order mark,
// the encoding and the line ending) stays as it was.
// One key a typed reader asked the settings file for, as the settings check shows it.
struct TSettingsRead {
    enum class TKind { Text, Integer, Boolean, Number };
    QString Section;
    QString Key;
    TKind Kind = TKind::Text;
    QString Default; // the reader's default, as text
    bool InFile = false;
    QString Value; // the value in effect, as text
    // What is wrong with the file's value (not a number, out of range); empty: nothing.
    QString Problem;
    bool Site = false; // a site's own value: still at the shipped default is an error
    bool Secret = false; // shown masked
};

class TSettingsFile
{
public:
    // How a key is shown by the settings check.
    enum TKeyFlag {
        KeyPlain = 0,
        KeySite = 1, // a site must set it: the shipped default is an error
        KeySecret = 2, // masked
    };

    // Opens (reads) the file; the default is the running executable's settings file.
    explicit TSettingsFile(const QString& fileName = QString());
    ~TSettingsFile();
    TSettingsFile(const TSettingsFile&) = delete;
    TSettingsFile& operator=(const TSettingsFile&) = delete;

    const QString& FileName() const { return m_fileName; }
    // Why a file that is there could not be read (permissions, I/O); empty when
    // it was read or is missing. Its keys then read as their defaults, which
    // callers that act on the settings must not take for the site's.
    const QString& ReadError() const { return m_readError; }

    bool HasKey(const QString& section, const QString& key) const;
    // flags: TKeyFlag values, for the settings check.
    QString ReadString(
        const QString& section, const QString& key, const QString& defaultValue, int flags = KeyPlain) const;
    int ReadInteger(const QString& section, const QString& key, int defaultValue) const;
    // An integer key kept within [minimum, maximum]: a value outside is cut to the bound.
    int ReadInteger(const QString& section, const QString& key, int defaultValue, int minimum, int maximum) const;
    // A decimal number (fractions allowed) within [minimum, maximum]; a value that
    // is not a number, or is outside, gives the default.
    double ReadNumber(
        const QString& section, const QString& key, double defaultValue, double minimum, double maximum) const;
    // An integer key: zero is false, any other number true.
    bool ReadBool(const QString& section, const QString& key, bool defaultValue) const;

    // Every key the readers asked for, once each, in the order first asked.
    QList<TSettingsRead> Reads() const;
    // The sections of the file, and the keys of one, as written (first of duplicates).
    QStringList Sections() const;
    QStringList Keys(const QString& section) const;

    // Writes integer keys of one section and saves the file at once. A key's
    // first line in the section becomes "key=value" (in the file's own line
    // ending); a key that already holds the value keeps its line untouched; a
    // missing key is added after the section's last key, a missing section at the
    // end of the file. The file is replaced in one step (a temporary file in the
    // same folder, flushed, renamed over it, with the same permissions), so it is
    // always either the old or the new file. Returns false when every key already
    // held its value: nothing is written then. Throws EError "EIniFileException"
    // when the file cannot be written (a read-only file included); the file is
    // then left as it was.
    bool WriteIntegers(const QString& section, const QList<QPair<QString, int>>& values);
    void WriteInteger(const QString& section, const QString& key, int value);

private:
    struct Impl;
    QString m_fileName;
    QString m_readError;
    std::unique_ptr<Impl> m_impl;
};

// Parses decimal integer text as a settings value: optional sign, digits,
// surrounding blanks allowed. False for anything else (or out of int range).
bool ParseSettingsInteger(const QString& text, int* value);
