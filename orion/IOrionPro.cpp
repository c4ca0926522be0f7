/*
 * Turns typed IOrionPro calls into SOAP requests over a THTTPRIO channel, and the responses back
 * into typed results. An operation fills a TSoapWriter in wire order and hands it to Call, which
 * invokes the channel and decodes the answer. GetIOrionPro points the channel at the service and
 * creates the client, which owns the channel only when the caller supplied none. The client does
 * not remember a token: callers pass it to each operation except GetServiceInfo and GetLoginToken.
 */
#include "orion/IOrionPro.h"

#include "orion/THTTPRIO.h"
#include "orion/soap_codec.h"

namespace NS_IOrionPro
{

namespace
{

// The typed interface over a channel: each operation writes its parameters in
// wire order and reads the "return" of its response.
class TOrionProClient final : public IOrionPro
{
public:
    // With a non-empty owned, channel must point to the same object; moving the unique_ptr leaves
    // that address unchanged.
    TOrionProClient(THTTPRIO* channel, std::unique_ptr<THTTPRIO> owned)
        : m_channel(channel)
        , m_owned(std::move(owned))
    { }

    TOperationResultServiceInfo GetServiceInfo() override
    {
        // Success without ServiceInfo is a server that does not say its version: the log-in goes on.
        return Call<TOperationResultServiceInfo>(Soap::TSoapWriter("GetServiceInfo"), "GetServiceInfo");
    }

    // Md5Passw is sent as given, with no hashing here. It takes the place of the token in the
    // secrets list, as this operation has no token.
    TOperationResultString GetLoginToken(const QString& Login, const QString& Md5Passw) override
    {
        Soap::TSoapWriter w("GetLoginToken");
        w.Add("Login", Login).Add("Md5Passw", Md5Passw);
        return Call<TOperationResultString>(w, "GetLoginToken", { Md5Passw }, Required);
    }

    // The payload is optional here, so a successful answer may come without a string; callers
    // should judge by Success.
    TOperationResultString ExtendTokenExpiration(const QString& Token) override
    {
        Soap::TSoapWriter w("ExtendTokenExpiration");
        w.Add("Token", Token);
        return Call<TOperationResultString>(w, "ExtendTokenExpiration", { Token });
    }

    TOperationResultCompanies SearchCompany(const QString& Name, const QString& Token) override
    {
        Soap::TSoapWriter w("SearchCompany");
        w.Add("Name", Name).Add("Token", Token);
        return Call<TOperationResultCompanies>(w, "SearchCompany", { Token }, Required);
    }

    // The client keeps no pointer to Company after the call, so the record stays the caller's to
    // manage. The same holds for the records passed to the other operations.
    TOperationResultCompany CreateCompany(const TCompany* Company, const QString& Token) override
    {
        Soap::TSoapWriter w("CreateCompany");
        w.Add("Company", Company).Add("Token", Token);
        return Call<TOperationResultCompany>(w, "CreateCompany", { Token }, Required);
    }

    TOperationResultDepartments SearchDepartment(const QString& Name, const QString& Token) override
    {
        Soap::TSoapWriter w("SearchDepartment");
        w.Add("Name", Name).Add("Token", Token);
        return Call<TOperationResultDepartments>(w, "SearchDepartment", { Token }, Required);
    }

    TOperationResultDepartment CreateDepartment(const TDepartment* Department, const QString& Token) override
    {
        Soap::TSoapWriter w("CreateDepartment");
        w.Add("Department", Department).Add("Token", Token);
        return Call<TOperationResultDepartment>(w, "CreateDepartment", { Token }, Required);
    }

    TOperationResultPositions SearchPosition(const QString& Name, const QString& Token) override
    {
        Soap::TSoapWriter w("SearchPosition");
        w.Add("Name", Name).Add("Token", Token);
        return Call<TOperationResultPositions>(w, "SearchPosition", { Token }, Required);
    }

    TOperationResultPosition CreatePosition(const TPosition* Position, const QString& Token) override
    {
        Soap::TSoapWriter w("CreatePosition");
        w.Add("Position", Position).Add("Token", Token);
        return Call<TOperationResultPosition>(w, "CreatePosition", { Token }, Required);
    }

    // The payload is optional because a successful answer without a record means that no person
    // was found. Marking it Required would take that meaning away.
    TOperationResultPersonData GetPersonByExternalId(
        const QString& ExternalId, bool WithoutPhoto, const QString& Token) override
    {
        Soap::TSoapWriter w("GetPersonByExternalId");
        w.Add("ExternalId", ExternalId).Add("WithoutPhoto", WithoutPhoto).Add("Token", Token);
        return Call<TOperationResultPersonData>(w, "GetPersonByExternalId", { Token });
    }

    // One call is one request: Offset and Count go out unchanged, and a caller that wants further
    // persons must call again with another Offset.
    TOperationResultPersons GetPersons(bool WithoutPhoto, int Offset, int Count, const TStrings& Filter,
        bool IsEmployees, bool IsVisitors, const QString& Token) override
    {
        Soap::TSoapWriter w("GetPersons");
        // The order of this chain is the order of the elements in the request, so a new parameter
        // has to go in at its wire position, not simply at the end.
        w.Add("WithoutPhoto", WithoutPhoto)
            .Add("Offset", Offset)
            .Add("Count", Count)
            .Add("Filter", Filter)
            .Add("IsEmployees", IsEmployees)
            .Add("IsVisitors", IsVisitors)
            .Add("Token", Token);
        return Call<TOperationResultPersons>(w, "GetPersons", { Token }, Required);
    }

    TOperationResultPersonData AddPerson(const TPersonData* PersonData, const QString& Token) override
    {
        Soap::TSoapWriter w("AddPerson");
        w.Add("PersonData", PersonData).Add("Token", Token);
        return Call<TOperationResultPersonData>(w, "AddPerson", { Token }, Required);
    }

    TOperationResultPersonCustomFields GetPersonCustomFields(int PersonId, const QString& Token) override
    {
        Soap::TSoapWriter w("GetPersonCustomFields");
        w.Add("PersonId", PersonId).Add("Token", Token);
        return Call<TOperationResultPersonCustomFields>(w, "GetPersonCustomFields", { Token }, Required);
    }

    // Optional payload: the outcome is in Success, and the returned field may be absent.
    TOperationResultPersonCustomField SetPersonCustomFieldValue(
        int PersonId, const TPersonCustomField* Field, const QString& Token) override
    {
        Soap::TSoapWriter w("SetPersonCustomFieldValue");
        w.Add("PersonId", PersonId).Add("Field", Field).Add("Token", Token);
        return Call<TOperationResultPersonCustomField>(w, "SetPersonCustomFieldValue", { Token });
    }

    // Unlike GetPersons, this request has no offset, count or filter, so the caller cannot ask for
    // a part of the list.
    TOperationResultCars GetCars(const QString& Token) override
    {
        Soap::TSoapWriter w("GetCars");
        w.Add("Token", Token);
        return Call<TOperationResultCars>(w, "GetCars", { Token }, Required);
    }

    TOperationResultCar AddCar(const TCarData* Car, const QString& Token) override
    {
        Soap::TSoapWriter w("AddCar");
        w.Add("Car", Car).Add("Token", Token);
        return Call<TOperationResultCar>(w, "AddCar", { Token }, Required);
    }

    // Sends the whole Person record along with the car, not just an id. The payload is optional,
    // unlike in AddCar, so the returned car may be absent even on success.
    TOperationResultCar AddPersonCar(const TCarData* Car, const TPersonData* Person, const QString& Token) override
    {
        Soap::TSoapWriter w("AddPersonCar");
        w.Add("Car", Car).Add("Person", Person).Add("Token", Token);
        return Call<TOperationResultCar>(w, "AddPersonCar", { Token });
    }

private:
    // Required: the caller goes on with OperationResult when Success is true
    // (see ReadResponse); the others use only Success, or read an absent record as "none".
    static constexpr Soap::TPayloadNeed Required = Soap::TPayloadNeed::Required;

    // The common path of all operations. The operation name is given twice, to the writer and
    // here, and both must match, since this one goes to the channel and to the decoding of the
    // response. TResult appears only in the return type and cannot be deduced, so callers name it
    // explicitly. Nothing is caught here: an exception from the channel or the decoder reaches the
    // caller of the operation.
    template <class TResult>
    TResult Call(const Soap::TSoapWriter& request, std::string_view operation, const QStringList& secrets = {},
        Soap::TPayloadNeed need = Soap::TPayloadNeed::Optional)
    {
        // secrets holds the values in the request that are confidential, the token or the password
        // digest; a new operation that sends one must list it too.
        const std::string response = m_channel->Invoke(operation, request.ToString(), secrets);
        return Soap::ReadResponse<TResult>(response, operation, need);
    }

    // The channel used for calls, whoever owns it. One supplied by the caller must outlive this
    // client.
    THTTPRIO* m_channel;
    // Empty when the caller supplied the channel; otherwise it only keeps m_channel's object
    // alive.
    std::unique_ptr<THTTPRIO> m_owned;
};

} // namespace

// A null HTTPRIO makes the client create and own a channel. A channel passed in is reconfigured by
// the setters below, so its earlier location, service, port and URL should not be relied on
// afterwards.
IOrionProPtr GetIOrionPro(const QString& wsdl, THTTPRIO* HTTPRIO, const QString& endpointUrl)
{
    std::unique_ptr<THTTPRIO> owned;
    if (!HTTPRIO) {
        owned = std::make_unique<THTTPRIO>();
        // Reusing the parameter lets the set-up below serve both cases; ownership stays in owned
        // until it moves into the client.
        HTTPRIO = owned.get();
    }
    HTTPRIO->SetWSDLLocation(wsdl);
    HTTPRIO->SetService(QStringLiteral("IOrionProservice"));
    HTTPRIO->SetPort(QStringLiteral("IOrionProPort"));
    HTTPRIO->SetURL(endpointUrl);
    return std::make_shared<TOrionProClient>(HTTPRIO, std::move(owned));
}

// Description "Timeout", code "5" and inner message "no answer" give "Timeout (код ошибки: 5) no
// answer". Without an error a default TServiceError is used, so the result still has the code
// wording and is never an empty string; check for an error before calling.
QString ServiceErrorText(const std::optional<TServiceError>& error)
{
    const TServiceError e = error.value_or(TServiceError());
    return e.Description + QStringLiteral(" (код ошибки: ") + e.ErrorCode + QStringLiteral(") ")
        + e.InnerExceptionMessage;
}

} // namespace NS_IOrionPro
