// The floor of the end-to-end benchmark: the SOAP requests the gateway sent
// for a backlog (recorded by skud-standin --record), posted again as they are
// by a bare libcurl loop over one kept-alive connection, with the same headers
// as the typed client. Prints the loop's own CPU time (user + system), which
// scripts/bench-e2e sets beside the gateway's.
//
//   soap_replay RECORD_FILE SOAP_URL

#include "orion/soap_codec.h"
#include "platform/curl_handle.h"

#include <curl/curl.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct TCall {
    std::string Operation;
    std::string Body;
};

// Records: a line "OPERATION BYTES", then exactly BYTES bytes of body.
std::vector<TCall> ReadCalls(const char* fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    std::vector<TCall> calls;
    std::string head;
    while (std::getline(in, head)) {
        std::istringstream fields(head);
        TCall call;
        size_t bytes = 0;
        if (!(fields >> call.Operation >> bytes))
            break;
        call.Body.resize(bytes);
        if (!in.read(call.Body.data(), std::streamsize(bytes)))
            break;
        calls.push_back(std::move(call));
    }
    return calls;
}

double CpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

size_t Collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: soap_replay RECORD_FILE SOAP_URL\n");
        return 2;
    }
    const std::vector<TCall> calls = ReadCalls(argv[1]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // One header list per operation, made before the measured loop.
    std::map<std::string, TCurlSlist> headers;
    for (const TCall& call : calls) {
        TCurlSlist& list = headers[call.Operation];
        if (list.get())
            continue;
        list.Append("Content-Type: text/xml; charset=utf-8");
        list.Append(("SOAPAction: " + NS_IOrionPro::Soap::SoapAction(call.Operation)).c_str());
        list.Append("Expect:");
    }
    int failed = 0;
    double cpu = 0;
    std::chrono::duration<double> wall {};
    {
        const TCurlHandle handle(curl_easy_init());
        CURL* curl = handle.get();
        std::string answer;
        curl_easy_setopt(curl, CURLOPT_URL, argv[2]);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        const double cpu0 = CpuMs();
        const auto wall0 = std::chrono::steady_clock::now();
        for (const TCall& call : calls) {
            answer.clear();
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers[call.Operation].get());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.Body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.Body.size()));
            long status = 0;
            if (curl_easy_perform(curl) != CURLE_OK
                || curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
                ++failed;
        }
        cpu = CpuMs() - cpu0;
        wall = std::chrono::steady_clock::now() - wall0;
    }
    curl_global_cleanup();
    std::printf(
        "soap_replay: %zu calls, %.1f ms CPU, %.2f s wall, %d failed\n", calls.size(), cpu, wall.count(), failed);
    return calls.empty() ? 1 : 0;
}
