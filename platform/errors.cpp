#include "platform/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

EError::EError(const QString& message, const QString& className)
    : m_message(message)
    , m_className(className)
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
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
}

QString ExceptionText(const std::exception& e)
{
    return ExceptionMessage(e) + QStringLiteral(" (") + ExceptionClassName(e) + QStringLiteral(")");
}
