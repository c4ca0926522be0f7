#pragma once

#include <curl/curl.h>

#include <memory>

// The one way this code owns libcurl objects: the handle frees itself when its
// owner goes. Where the moment matters (the IMAP client's cleanup sends LOGOUT),
// the owner calls reset() at that moment.

struct TCurlEasyCleanup {
    void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
struct TCurlMultiCleanup {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct TCurlSlistCleanup {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

using TCurlHandle = std::unique_ptr<CURL, TCurlEasyCleanup>;
using TCurlMultiHandle = std::unique_ptr<CURLM, TCurlMultiCleanup>;

// A header or recipient list. A line curl could not copy (out of memory) is
// left out; the lines before it stay owned.
class TCurlSlist
{
public:
    void Append(const char* line)
    {
        if (curl_slist* grown = curl_slist_append(m_list.get(), line)) {
            (void)m_list.release();
            m_list.reset(grown);
        }
    }
    curl_slist* get() const { return m_list.get(); }

private:
    std::unique_ptr<curl_slist, TCurlSlistCleanup> m_list;
};
