#pragma once

#include "common/log_manager.h"
#include "common/zayavka.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QList>
#include <QString>

#include <memory>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const TLoggedLine& l, std::ostream* os)
{
    *os << (l.Attention ? "[!] " : "[ ] ") << '"' << l.Text.toStdString() << '"';
}

// A throw-away installation with a log manager whose lines are captured.
// Settings must be written (install.WriteIni) before a request is created.
class ModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log = std::make_unique<TLogManager>();
        capture = std::make_unique<TLogCapture>(*log);
    }
    void TearDown() override
    {
        capture.reset();
        log.reset();
    }

    QList<TLoggedLine> Logged() const { return capture->Lines(); }

    TTestInstall install;
    std::unique_ptr<TLogManager> log;
    std::unique_ptr<TLogCapture> capture;
};

// Shorthand for expected log lines.
inline TLoggedLine Attn(const QString& text)
{
    return { text, true };
}
inline TLoggedLine Info(const QString& text)
{
    return { text, false };
}
