#include "orion/orion.h"

#include "common/additional_fields.h"
#include "common/gateway_settings.h"
#include "common/log_manager.h"
#include "orion/THTTPRIO.h"
#include "orion/password_digest.h"
#include "orion/soap_codec.h"
#include "platform/error_names.h"
#include "platform/errors.h"
#include "platform/http_client.h"

using namespace NS_IOrionPro;

namespace
{

// The token is a credential: the log shows only enough of it to tell two
// log-ins apart.
QString MaskedToken(const QString& token)
{
    const QString head = token.size() >= 16 ? token.left(4) : QString();
    return head + QStringLiteral("... (%1 симв.)").arg(token.size());
}

} // namespace

TOrion::TOrion(TLogManager* logManager, const TOrionSettings& settings, const TGatewaySettings& gateway)
    : TSkud(logManager)
    , Username(settings.Username)
    , Password(settings.Password)
    , TokenLifeTime(settings.TokenLifeTime)
    , SearchPersonalDataOnlyByExternalId(settings.SearchPersonalDataOnlyByExternalId)
    , AddInnToSkudOrg(gateway.AddInnToSkudOrg)
    , UseDepartmensAsCompanies(settings.UseDepartmensAsCompanies)
    , ParentCompanyName(settings.ParentCompanyName)
    , AllowTimeType(gateway.AllowTimeType)
    , WSDLStr(settings.DefWsdl)
    , EndpointUrl(settings.EndpointUrl)
    , ConnectTimeout(settings.ConnectTimeout)
    , Timeout(settings.Timeout)
{
    HTTPRIO = new THTTPRIO();
    HTTPRIO->SetTimeouts(ConnectTimeout, Timeout);
    HTTPRIO->SetLimits(settings.CallTimeout, qint64(settings.MaxAnswerMb) * 1024 * 1024);
    AdditionalFields = new TAdditionalFields(LogManager);
    ParentCompany = new TCompany();
}

TOrion::~TOrion()
{
    delete AdditionalFields;
    delete ParentCompany;
    // The interface only borrows the channel, so it goes first.
    OrionSoap.reset();
    delete HTTPRIO;
}

bool TOrion::LogInFailed(const QString& error)
{
    // Every failed log-in is part of the connection's incident: a retry that
    // fails the same way is no news.
    return Incidents.Alert(TRetryScope::Connection, error);
}

int TOrion::GetTokenLifeTime() const
{
    return TokenLifeTime;
}

bool TOrion::Auth()
{
    m_tokenGood = false;
    try {
        OrionSoap = GetIOrionPro(WSDLStr, HTTPRIO, EndpointUrl);
        if (!OrionSoap)
            throw EError(QStringLiteral("Канал SOAP не предоставляет интерфейс IOrionPro"), E_INTF_CAST_ERROR);
        // Which server the calls go to, once per log-in: reads the WSDL now, so a
        // moved or unreachable endpoint shows in the log before the first call fails.
        const QString endpoint = DisplayUrl(HTTPRIO->Endpoint().toStdString());
        LogManager->WriteToLog(QStringLiteral("Адрес сервиса СКУД: ") + endpoint
                + (HTTPRIO->URL().isEmpty() ? QStringLiteral(" (из документа WSDL)")
                                            : QStringLiteral(" (из настройки endpoint_url)")),
            false);

        const TOperationResultServiceInfo info = OrionSoap->GetServiceInfo();
        if (!info.Success) {
            const TServiceError error = info.ServiceError.value_or(TServiceError());
            const QString text = QStringLiteral("Ошибка подключения к СКУД - код ошибки: ") + error.ErrorCode
                + QStringLiteral(", описание ошибки: ") + error.Description + QStringLiteral(", подробно: ")
                + error.InnerExceptionMessage;
            LogManager->WriteToLog(text, LogInFailed(text));
            return false;
        }
        LogManager->WriteToLog(
            QStringLiteral("Версия СКУД: ") + (info.OperationResult ? info.OperationResult->ServiceVersion : QString()),
            false);
        LogManager->WriteToLog(QStringLiteral("Пользователь: ") + Username, false);

        QString digest;
        try {
            digest = OrionPasswordDigest(Password);
        } catch (const std::exception& e) {
            LogManager->WriteToLog(QStringLiteral("Ошибка получения хэша MD5 - ") + ExceptionMessage(e), true);
        }

        const TOperationResultString login = OrionSoap->GetLoginToken(Username, digest);
        if (!login.Success) {
            const QString text = QStringLiteral("Ошибка подключения к СКУД - ") + ServiceErrorText(login.ServiceError);
            LogManager->WriteToLog(text, LogInFailed(text));
            return false;
        }
        AuthToken = login.OperationResult;
        // A refusal while looking up the parent company asks about this token.
        m_tokenChecked = false;
        m_tokenRefusal.clear();
        LogManager->WriteToLog(QStringLiteral("Токен авторизации: ") + MaskedToken(AuthToken), false);

        if (UseDepartmensAsCompanies) {
            std::unique_ptr<TCompany> parent = GetCompanyFromSkudByName(ParentCompanyName);
            if (!parent) {
                const QString text
                    = QStringLiteral("Не удалось определить родительскую организацию для добавления подразделений");
                LogManager->WriteToLog(text, LogInFailed(text));
                return false;
            }
            delete ParentCompany;
            ParentCompany = parent.release();
        }
        m_tokenGood = true;
        Incidents.ConnectionBack();
        return true;
    } catch (const std::exception& e) {
        LogManager->WriteToLog(QStringLiteral("Ошибка подключения к сервису СКУД через SOAP - ") + ExceptionText(e),
            LogInFailed(ExceptionText(e)));
        return false;
    }
}

bool TOrion::ExtendTokenExpiration()
{
    if (AuthToken.isEmpty())
        return true;
    try {
        const TOperationResultString result = OrionSoap->ExtendTokenExpiration(AuthToken);
        if (result.Success) {
            m_tokenGood = true;
            Incidents.ConnectionBack();
            return true;
        }
        m_tokenGood = false;
        LogManager->WriteToLog(
            QStringLiteral("Ошибка продления токена авторизации - ") + ServiceErrorText(result.ServiceError), false);
        return false;
    } catch (const std::exception& e) {
        LogManager->WriteToLog(QStringLiteral("Ошибка продления токена авторизации - ") + ExceptionText(e),
            Incidents.Alert(TRetryScope::Connection, ExceptionText(e)));
        // Unknown whether the server still takes it: requests wait for the next renewal or log-in.
        m_tokenGood = false;
        return false;
    }
}
