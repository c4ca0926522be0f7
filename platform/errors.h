#pragma once

#include <QString>

#include <exception>
#include <string>

// What went wrong, for the decisions the code takes on an error (try the
// request again, end the round, log in again). Class names are for the log only.
enum class TErrorKind {
    Transport, // the server not reached, a time-out, a cut connection, an HTTP error status
    Wsdl, // the service description could not be read or used
    Fault, // a SOAP fault: the server answered, but not this call
    Request, // a call that could not be written (a value SOAP cannot carry)
    Response, // an answer the client could not read
    NoToken, // no login token the server took is held
    TokenRefused, // the server refused the token the calls went with
    Aborted, // a network call abandoned because the gateway is stopping
    Data, // text that could not be read or converted (XML, dates, Base64)
    File, // a file or folder that could not be created or written
    Settings, // the settings file could not be read
    Other, // anything else (the standard library's errors among them)
};

// The kind errors of a class name have; Other for a name not listed in platform/error_names.h.
TErrorKind ErrorKindOfClass(const QString& className);

// The one exception type of the gateway's own code. Each error carries its
// message, the name of its class ("ESoapFault", "EConvertError", ...), so log
// lines can name the class the way an operator expects, and its kind.
class EError : public std::exception
{
public:
    // The kind is the one of the class name (ErrorKindOfClass).
    EError(const QString& message, const QString& className);
    EError(const QString& message, const QString& className, TErrorKind kind);

    const QString& Message() const { return m_message; }
    const QString& ClassName() const { return m_className; }
    TErrorKind Kind() const { return m_kind; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    QString m_className;
    TErrorKind m_kind;
    std::string m_what;
};

// Message of any exception (ours or the standard library's).
QString ExceptionMessage(const std::exception& e);
// Class name of any exception: ours by their own name, others by their C++ type.
QString ExceptionClassName(const std::exception& e);
// Kind of any exception: ours by their own kind, a file-system error as File, others Other.
TErrorKind ExceptionKind(const std::exception& e);
// The exception text used in log lines: message, " (", class name, ")".
QString ExceptionText(const std::exception& e);
