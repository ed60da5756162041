// The libcurl functions zelc calls, forwarded to libcurl opened on first use
// (library.h). Without the library every call fails as libcurl reports a
// failure: no handle, CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "server/cmd/operator/ondemand/library.h"

// Ties each entry to Curl(). The argument list repeats the parameter names in order, and the last
// argument is what the caller gets when the symbol cannot be resolved.
#define ZELC_CURL(ret, name, params, args, fail) ZELC_ONDEMAND(Curl, ret, name, params, args, fail)
// For functions returning nothing: there is no fail value, so the caller learns nothing from these
// calls.
#define ZELC_CURL_VOID(name, params, args) ZELC_ONDEMAND_VOID(Curl, name, params, args)

namespace {

// Shared by the three strerror entries, whatever the code passed. Like libcurl's own texts it is
// static, so callers must not free it.
constexpr const char* kNotLoaded = "libcurl could not be loaded";

}  // namespace

// Each fail value is of the family the caller already checks: CURLcode, CURLMcode, CURLSHcode or
// CURLUcode, and null where a handle, list or message is returned. A null from curl_slist_append
// leaves the list passed in with the caller, who still has to free it.
ZELC_CURL(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
ZELC_CURL(CURL*, curl_easy_init, (void), (), nullptr)
ZELC_CURL_VOID(curl_easy_cleanup, (CURL * curl), (curl))
ZELC_CURL_VOID(curl_easy_reset, (CURL * curl), (curl))
ZELC_CURL(CURLcode, curl_easy_perform, (CURL * curl), (curl), CURLE_FAILED_INIT)
ZELC_CURL(CURLcode, curl_easy_pause, (CURL * curl, int bitmask), (curl, bitmask), CURLE_FAILED_INIT)
ZELC_CURL(const char*, curl_easy_strerror, (CURLcode code), (code), kNotLoaded)
ZELC_CURL(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* data), (list, data), nullptr)
ZELC_CURL_VOID(curl_slist_free_all, (struct curl_slist * list), (list))
ZELC_CURL(CURLSH*, curl_share_init, (void), (), nullptr)
ZELC_CURL(CURLSHcode, curl_share_cleanup, (CURLSH * share), (share), CURLSHE_INVALID)
ZELC_CURL(CURLM*, curl_multi_init, (void), (), nullptr)
ZELC_CURL(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi), CURLM_INTERNAL_ERROR)
ZELC_CURL(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* curl), (multi, curl), CURLM_INTERNAL_ERROR)
ZELC_CURL(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* curl), (multi, curl), CURLM_INTERNAL_ERROR)
ZELC_CURL(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running), CURLM_INTERNAL_ERROR)
ZELC_CURL(CURLMcode, curl_multi_poll,
          (CURLM * multi, struct curl_waitfd extra[], unsigned int nextra, int timeoutMs, int* ret),
          (multi, extra, nextra, timeoutMs, ret), CURLM_INTERNAL_ERROR)
ZELC_CURL(CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi), CURLM_INTERNAL_ERROR)
ZELC_CURL(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued), (multi, queued), nullptr)
ZELC_CURL(const char*, curl_multi_strerror, (CURLMcode code), (code), kNotLoaded)
ZELC_CURL(CURLU*, curl_url, (void), (), nullptr)
ZELC_CURL_VOID(curl_url_cleanup, (CURLU * url), (url))
ZELC_CURL(CURLUcode, curl_url_set, (CURLU * url, CURLUPart what, const char* part, unsigned int flags),
          (url, what, part, flags), CURLUE_OUT_OF_MEMORY)
ZELC_CURL(CURLUcode, curl_url_get, (CURLU * url, CURLUPart what, char** part, unsigned int flags),
          (url, what, part, flags), CURLUE_OUT_OF_MEMORY)
ZELC_CURL(const char*, curl_url_strerror, (CURLUcode code), (code), kNotLoaded)
ZELC_CURL_VOID(curl_free, (void* p), (p))

// The variadic three take their one argument by the option's number range
// (curl.h's CURLOPTTYPE_*), the getinfo argument is always a pointer. Their
// last named parameter is an enumeration, as in curl.h: va_start needs only
// its place on this ABI.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  // Resolved once and kept, a null result included, so a failed lookup is not tried again. The
  // pointer type keeps the ellipsis because calling a variadic function through a fixed signature
  // is undefined.
  static const auto fn = zelc::cmd::ondemand::Curl().Function<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  // Returns before va_start, so no va_end is owed here.
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // The number range tells the argument's type: CURLOPT_TIMEOUT (13) lies below 10000 and is read
  // as long, CURLOPT_URL (10002) and CURLOPT_WRITEFUNCTION (20011) fall through to the pointer
  // branch, and CURLOPT_INFILESIZE_LARGE (30115) is a curl_off_t. Callers must pass a real long
  // for the first range, since va_arg reads exactly that type.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    long v = va_arg(ap, long);
    rc = fn(curl, option, v);
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    // The upper bound matters: blob options start at 40000 and carry a pointer, not an offset.
    curl_off_t v = va_arg(ap, curl_off_t);
    rc = fn(curl, option, v);
  } else {
    // Object and function pointers and blobs are passed alike on this ABI.
    void* v = va_arg(ap, void*);
    rc = fn(curl, option, v);
  }
  // The branches store rc instead of returning, so that va_end runs on every path after va_start.
  va_end(ap);
  return rc;
}

// Passes the one result pointer on untyped; libcurl writes through it the type that info calls
// for, such as a long for CURLINFO_RESPONSE_CODE. When the function is missing nothing is written,
// so the caller's variable keeps its old value.
extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  static const auto fn = zelc::cmd::ondemand::Curl().Function<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(curl, info, out);
}

extern "C" CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  static const auto fn = zelc::cmd::ondemand::Curl().Function<CURLSHcode (*)(CURLSH*, CURLSHoption, ...)>("curl_share_setopt");
  if (fn == nullptr) return CURLSHE_INVALID;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  // These two options take a curl_lock_data value, such as CURL_LOCK_DATA_DNS, which travels
  // through the ellipsis as an integer.
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    int v = va_arg(ap, int);
    rc = fn(share, option, v);
  } else {
    // The remaining share options carry the lock and unlock callbacks or their user data, all
    // pointer-sized.
    void* v = va_arg(ap, void*);
    rc = fn(share, option, v);
  }
  va_end(ap);
  return rc;
}
