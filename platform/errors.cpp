/*
 * Gives log lines and decisions a uniform view of an exception: message, class name and kind. The
 * lookups on a std::exception first try a dynamic_cast to EError, whose own fields win, and
 * otherwise fall back on what C++ offers. ExceptionText joins two of them for the log.
 */
#include "platform/errors.h"

#include "platform/error_names.h"

#include <QHash>

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <typeinfo>

TErrorKind ErrorKindOfClass(const QString& className)
{
    // Built on the first call and only read afterwards, so concurrent callers need no lock.
    static const QHash<QString, TErrorKind> kinds {
        { E_ABORTED, TErrorKind::Aborted },
        { E_CONVERT_ERROR, TErrorKind::Data },
        { E_DOM_PARSE_ERROR, TErrorKind::Data },
        { E_ENCODING_ERROR, TErrorKind::Data },
        { E_F_CREATE_ERROR, TErrorKind::File },
        { E_HTTP_ERROR, TErrorKind::Transport },
        { E_IMAP_ERROR, TErrorKind::Transport },
        { E_INI_FILE_EXCEPTION, TErrorKind::Settings },
        { E_NO_TOKEN, TErrorKind::NoToken },
        { E_SOAP_HTTP_EXCEPTION, TErrorKind::Transport },
        { E_SOAP_FAULT, TErrorKind::Fault },
        { E_SOAP_REQUEST_ERROR, TErrorKind::Request },
        { E_SOAP_RESPONSE_ERROR, TErrorKind::Response },
        { E_TOKEN_REFUSED, TErrorKind::TokenRefused },
        { E_WSDL_ERROR, TErrorKind::Wsdl },
        { E_WRITE_ERROR, TErrorKind::File },
    };
    // EIntfCastError (the channel without the interface) stays Other: it arises at log-in only.
    return kinds.value(className, TErrorKind::Other);
}

EError::EError(const QString& message, const QString& className)
    : EError(message, className, ErrorKindOfClass(className))
{ }

// m_what keeps its own UTF-8 copy, so the pointer what() returns lives as long as the error.
EError::EError(const QString& message, const QString& className, TErrorKind kind)
    : m_message(message)
    , m_className(className)
    , m_kind(kind)
    , m_what(message.toStdString())
{ }

QString ExceptionMessage(const std::exception& e)
{
    if (auto ours = dynamic_cast<const EError*>(&e))
        return ours->Message();
    return QString::fromLocal8Bit(e.what());
}

QString ExceptionClassName(const std::exception& e)
{
    if (auto ours = dynamic_cast<const EError*>(&e))
        return ours->ClassName();
    const char* mangled = typeid(e).name();
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free; when it fails, the mangled
    // name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
}

TErrorKind ExceptionKind(const std::exception& e)
{
    if (auto ours = dynamic_cast<const EError*>(&e))
        return ours->Kind();
    // Tested by type because foreign exceptions carry no kind; a std::bad_alloc, for example, ends
    // up as Other.
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return TErrorKind::File;
    return TErrorKind::Other;
}

QString ExceptionText(const std::exception& e)
{
    // Message "timeout" with class EHttpError gives "timeout (EHttpError)".
    return ExceptionMessage(e) + QStringLiteral(" (") + ExceptionClassName(e) + QStringLiteral(")");
}
