#pragma once

#include <QString>

// The class names errors carry into log lines ("message (EClassName)"). Operators
// and the tests read them, so each is spelled here once. Decisions go by the
// kind an error carries (TErrorKind in platform/errors.h), never by these names.
inline const QString E_ABORTED = QStringLiteral("EAborted");
inline const QString E_CONVERT_ERROR = QStringLiteral("EConvertError");
inline const QString E_DOM_PARSE_ERROR = QStringLiteral("EDOMParseError");
inline const QString E_ENCODING_ERROR = QStringLiteral("EEncodingError");
inline const QString E_F_CREATE_ERROR = QStringLiteral("EFCreateError");
inline const QString E_HTTP_ERROR = QStringLiteral("EHttpError");
inline const QString E_IMAP_ERROR = QStringLiteral("EImapError");
inline const QString E_INI_FILE_EXCEPTION = QStringLiteral("EIniFileException");
inline const QString E_INTF_CAST_ERROR = QStringLiteral("EIntfCastError");
inline const QString E_NO_TOKEN = QStringLiteral("ENoToken");
inline const QString E_SOAP_HTTP_EXCEPTION = QStringLiteral("ESOAPHTTPException");
inline const QString E_SOAP_FAULT = QStringLiteral("ESoapFault");
inline const QString E_SOAP_REQUEST_ERROR = QStringLiteral("ESoapRequestError");
inline const QString E_SOAP_RESPONSE_ERROR = QStringLiteral("ESoapResponseError");
inline const QString E_TOKEN_REFUSED = QStringLiteral("ETokenRefused");
inline const QString E_WSDL_ERROR = QStringLiteral("EWSDLError");
inline const QString E_WRITE_ERROR = QStringLiteral("EWriteError");
