#ifndef AOS_TRANSPORT_H
#define AOS_TRANSPORT_H
/* One transfer over libcurl: set up, performed, cleaned up; its handle goes back to the pool. */
#include "aos_http_io.h"

#include <curl/curl.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TRANS_STATE_INIT = 0,
    TRANS_STATE_HEADER = 1,
    TRANS_STATE_BODY_IN = 2,
    TRANS_STATE_BODY_OUT = 3,
    TRANS_STATE_DONE = 5,
} aos_transport_state_e;

typedef struct aos_curl_http_transport_s {
    aos_http_request_t *req;
    aos_http_response_t *resp;
    aos_pool_t *pool;
    aos_transport_state_e state;
    aos_array_header_t *cleanup;
    aos_http_transport_options_t *options;
    aos_http_controller_t *controller;
    CURL *curl;
    char *url;
    struct curl_slist *headers;
    curl_read_callback read_callback;
    curl_write_callback header_callback;
    curl_write_callback write_callback;
    int error_body_cut; /* an error answer went past the kept size and the transfer was ended */
} aos_curl_http_transport_t;

aos_curl_http_transport_t *aos_http_transport_create(aos_pool_t *p);
int aos_curl_transport_setup(aos_curl_http_transport_t *t);
int aos_init_curl_url(aos_curl_http_transport_t *t);
int aos_curl_http_transport_perform(aos_curl_http_transport_t *t);
void aos_curl_transport_headers_done(aos_curl_http_transport_t *t);
void aos_transport_cleanup(aos_curl_http_transport_t *t);

size_t aos_curl_default_header_callback(char *buffer, size_t size, size_t nitems, void *userdata);
size_t aos_curl_default_write_callback(char *ptr, size_t size, size_t nmemb, void *userdata);
size_t aos_curl_default_read_callback(char *buffer, size_t size, size_t nitems, void *instream);

/* Handle pool, guarded by one mutex. */
CURL *aos_request_get(void);
void aos_request_release(CURL *request);

extern aos_http_transport_options_t *aos_default_http_transport_options;

#ifdef __cplusplus
}
#endif
#endif
