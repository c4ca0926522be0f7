// The response reader on arbitrary bytes: it may throw EError, nothing else,
// and must not crash, hang or read out of bounds.

#include "orion/soap_codec.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace NS_IOrionPro;

template <class TResult> static void Read(std::string_view text, std::string_view operation)
{
    try {
        (void)Soap::ReadResponse<TResult>(text, operation);
    } catch (const EError&) { }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The payloads with the deepest nesting, a record one, and the odd field order.
    Read<TOperationResultPersons>(text, "GetPersons");
    Read<TOperationResultPersonData>(text, "GetPersonByExternalId");
    Read<TOperationResultServiceInfo>(text, "GetServiceInfo");
    Read<TOperationResultString>(text, "GetLoginToken");
    return 0;
}
