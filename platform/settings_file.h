#pragma once

#include <QString>

#include <memory>

// The gateway's settings file: a Windows-style INI file. Sections and keys
// compare without regard to case. Reading never fails: a missing file,
// section or key, or an integer key whose value is not a decimal integer,
// gives the caller's default. A surrounding pair of matching quotes is
// dropped from a value, as a Windows INI reader does.
class TSettingsFile {
public:
    // Opens (reads) the file; the default is the running executable's settings file.
    explicit TSettingsFile(const QString& fileName = QString());
    ~TSettingsFile();
    TSettingsFile(const TSettingsFile&) = delete;
    TSettingsFile& operator=(const TSettingsFile&) = delete;

    const QString& FileName() const { return m_fileName; }

    bool HasKey(const QString& section, const QString& key) const;
    QString ReadString(const QString& section, const QString& key, const QString& defaultValue) const;
    int ReadInteger(const QString& section, const QString& key, int defaultValue) const;
    // An integer key: zero is false, any other number true.
    bool ReadBool(const QString& section, const QString& key, bool defaultValue) const;

    // Writes one integer key and saves the file at once, keeping the other
    // sections and the comments. Throws EError when the file cannot be written.
    void WriteInteger(const QString& section, const QString& key, int value);

private:
    struct Impl;
    QString m_fileName;
    std::unique_ptr<Impl> m_impl;
};

// Parses decimal integer text as a settings value: optional sign, digits,
// surrounding blanks allowed. False for anything else (or out of int range).
bool ParseSettingsInteger(const QString& text, int* value);
