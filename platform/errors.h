#pragma once

#include <QString>

#include <exception>
#include <string>

// The one exception type of the gateway's own code. Each error carries its
// message and the name of its class ("ESoapFault", "EConvertError", ...), so
// log lines can name the class the way an operator expects.
class EError : public std::exception
{
public:
    EError(const QString& message, const QString& className);

    const QString& Message() const { return m_message; }
    const QString& ClassName() const { return m_className; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    QString m_className;
    std::string m_what;
};

// Message of any exception (ours or the standard library's).
QString ExceptionMessage(const std::exception& e);
// Class name of any exception: ours by their own name, others by their C++ type.
QString ExceptionClassName(const std::exception& e);
// The exception text used in log lines: message, " (", class name, ")".
QString ExceptionText(const std::exception& e);
