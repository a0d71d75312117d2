/*
 * Carries one HTTP exchange over a pooled libcurl handle. The caller creates a transport, attaches
 * request, response and controller, then performs it: options are set, curl runs, and the
 * callbacks feed the request body out and take the headers and body in. They share the
 * controller's error_code; a callback that sets it ends the transfer, and its reason is kept over
 * curl's own code. A cleanup stack, run on each way out of the perform call, frees the header
 * list, returns the handle and closes owned files, in that order, so a transport serves one
 * transfer.
 */
#include "aos_transport.h"

#include <stdio.h>

#define AOS_MAX_URI_LEN 2048

static void aos_transport_release_handle(aos_curl_http_transport_t *t)
{
    if (t->curl != NULL) {
        aos_request_release(t->curl);
        /* Cleared so that a second call cannot put the same handle into the pool twice. */
        t->curl = NULL;
    }
}

static void aos_transport_free_headers(aos_curl_http_transport_t *t)
{
    if (t->headers != NULL) {
        curl_slist_free_all(t->headers);
        t->headers = NULL;
    }
}

void aos_transport_cleanup(aos_curl_http_transport_t *t)
{
    /* Only a file whose buffer has the owner flag is closed; others stay open for whoever opened
       them. req and resp may still be null if the cleanup runs before they are attached. Clearing
       the pointers makes a repeated call do nothing. */
    if (t->req != NULL && t->req->file_buf != NULL && t->req->file_buf->owner && t->req->file_buf->file) {
        aos_trace_log("close request body file.");
        apr_file_close(t->req->file_buf->file);
        t->req->file_buf->file = NULL;
        t->req->file_buf = NULL;
    }
    if (t->resp != NULL && t->resp->file_buf != NULL && t->resp->file_buf->owner && t->resp->file_buf->file) {
        aos_trace_log("close response body file.");
        apr_file_close(t->resp->file_buf->file);
        t->resp->file_buf->file = NULL;
        t->resp->file_buf = NULL;
    }
}

aos_curl_http_transport_t *aos_http_transport_create(aos_pool_t *p)
{
    /* The zeroed memory matters: req, resp and headers start as null, which the cleanup functions
       test, and error_body_cut starts at 0. */
    aos_curl_http_transport_t *t = aos_pcalloc(p, sizeof(aos_curl_http_transport_t));
    t->pool = p;
    t->options = aos_default_http_transport_options;
    /* Five is the starting capacity; the array grows when needed. The stack runs last in, first
       out, so the files of this first entry are closed after the handle pushed below has gone
       back. */
    t->cleanup = aos_fstack_create(p, 5);
    aos_fstack_push(t->cleanup, t, (void *)aos_transport_cleanup, 1);
    t->curl = aos_request_get();
    aos_fstack_push(t->cleanup, t, (void *)aos_transport_release_handle, 1);
    t->header_callback = aos_curl_default_header_callback;
    t->read_callback = aos_curl_default_read_callback;
    t->write_callback = aos_curl_default_write_callback;
    return t;
}

static void aos_set_error(aos_curl_http_transport_t *t, int code, const char *reason)
{
    t->controller->error_code = code;
    /* The copy lives in the transport's pool, so the reason can be read as long as that pool
       exists, whatever becomes of the text passed in. */
    t->controller->reason = apr_pstrdup(t->pool, reason);
}

int aos_init_curl_url(aos_curl_http_transport_t *t)
{
    aos_http_request_t *req = t->req;
    /* Each source byte may become three characters, and a closing zero follows: 2048 * 3 + 1 =
       6145 bytes. */
    char *uristr = aos_palloc(t->pool, AOS_MAX_URI_LEN * 3 + 1);
    aos_string_t querystr;
    const char *proto = (req->proto && req->proto[0]) ? req->proto : "http://";
    const char *uri = req->uri ? req->uri : "";
    int rs;

    if ((rs = aos_url_encode(uristr, uri, AOS_MAX_URI_LEN)) != AOSE_OK) {
        aos_set_error(t, rs, "uri invalid argument.");
        return rs;
    }
    if ((rs = aos_query_params_to_string(t->pool, req->query_params, &querystr)) != AOSE_OK) {
        aos_set_error(t, rs, "query params invalid argument.");
        return rs;
    }
    if (aos_is_null_string(&querystr))
        t->url = apr_psprintf(t->pool, "%s%s/%s", proto, req->host, uristr);
    else
        t->url = apr_psprintf(t->pool, "%s%s/%s%.*s", proto, req->host, uristr, querystr.len, querystr.data);
    aos_debug_log("url:%s.", t->url);
    return AOSE_OK;
}

static void aos_curl_transport_headers_append(aos_curl_http_transport_t *t)
{
    aos_http_request_t *req = t->req;
    if (req->method == HTTP_PUT || req->method == HTTP_POST) {
        char *line = apr_psprintf(t->pool, "Content-Length: %" APR_INT64_T_FMT, req->body_len);
        t->headers = curl_slist_append(t->headers, line);
    }
    const apr_array_header_t *tarr = apr_table_elts(req->headers);
    const apr_table_entry_t *telts = (const apr_table_entry_t *)tarr->elts;
    for (int i = 0; i < tarr->nelts; ++i) {
        /* curl drops "Name: " with nothing after it; "Name;" sends the empty header. */
        char *line = (telts[i].val == NULL || telts[i].val[0] == '\0')
                         ? apr_psprintf(t->pool, "%s;", telts[i].key)
                         : apr_psprintf(t->pool, "%s: %s", telts[i].key, telts[i].val);
        t->headers = curl_slist_append(t->headers, line);
    }
    /* The free function reads t->headers when it runs, not now. libcurl keeps a pointer to the
       list and makes no copy, so the list must live until the transfer is over. */
    aos_fstack_push(t->cleanup, t, (void *)aos_transport_free_headers, 1);
}

static int aos_curl_progress_callback(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                      curl_off_t ulnow)
{
    aos_curl_http_transport_t *t = clientp;
    /* A nonzero answer makes curl stop with CURLE_ABORTED_BY_CALLBACK, which the perform call
       reports as "transfer aborted." */
    return aos_http_controller_is_aborted(t->controller) ? 1 : 0;
}

/* Returns from the enclosing function at the first option curl refuses, so it fits only functions
   that return an AOSE code and leave the cleanup to their caller. curl_easy_setopt is variadic and
   converts nothing, hence the casts to long and curl_off_t where it is used. */
#define aos_curl_setopt(t, opt, val)                                                                \
    do {                                                                                           \
        CURLcode code_ = curl_easy_setopt((t)->curl, opt, val);                                    \
        if (code_ != CURLE_OK) {                                                                   \
            aos_set_error(t, AOSE_INVALID_OPERATION, curl_easy_strerror(code_));                    \
            aos_error_log("curl_easy_setopt failed, code:%d %s.", code_, curl_easy_strerror(code_)); \
            return AOSE_INVALID_OPERATION;                                                          \
        }                                                                                          \
    } while (0)

int aos_curl_transport_setup(aos_curl_http_transport_t *t)
{
    aos_http_request_options_t *ro = t->controller->options;
    aos_http_request_t *req = t->req;
    int rs;

    aos_curl_setopt(t, CURLOPT_PRIVATE, t);
    aos_curl_setopt(t, CURLOPT_HEADERDATA, t);
    aos_curl_setopt(t, CURLOPT_HEADERFUNCTION, t->header_callback);
    aos_curl_setopt(t, CURLOPT_READDATA, t);
    aos_curl_setopt(t, CURLOPT_READFUNCTION, t->read_callback);
    aos_curl_setopt(t, CURLOPT_WRITEDATA, t);
    aos_curl_setopt(t, CURLOPT_WRITEFUNCTION, t->write_callback);
    aos_curl_setopt(t, CURLOPT_FILETIME, 1L);
    /* Keeps libcurl from using signals for its timeouts, which would disturb other threads of the
       process. */
    aos_curl_setopt(t, CURLOPT_NOSIGNAL, 1L);
    /* Progress is on only so that an abort request reaches a stalled transfer. */
    aos_curl_setopt(t, CURLOPT_NOPROGRESS, 0L);
    aos_curl_setopt(t, CURLOPT_XFERINFOFUNCTION, aos_curl_progress_callback);
    aos_curl_setopt(t, CURLOPT_XFERINFODATA, t);
    aos_curl_setopt(t, CURLOPT_TCP_NODELAY, 1L);
    aos_curl_setopt(t, CURLOPT_NETRC, (long)CURL_NETRC_IGNORED);
    aos_curl_setopt(t, CURLOPT_SSL_VERIFYPEER, 1L);
    /* 2 demands that the certificate names the host being contacted; the peer check alone covers
       just the chain. */
    aos_curl_setopt(t, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ro->ca_file != NULL && ro->ca_file[0] != '\0')
        aos_curl_setopt(t, CURLOPT_CAINFO, ro->ca_file);
    aos_curl_setopt(t, CURLOPT_USERAGENT, t->options->user_agent);
    aos_curl_setopt(t, CURLOPT_DNS_CACHE_TIMEOUT, (long)ro->dns_cache_timeout);
    aos_curl_setopt(t, CURLOPT_CONNECTTIMEOUT, (long)ro->connect_timeout);
    aos_curl_setopt(t, CURLOPT_LOW_SPEED_LIMIT, (long)ro->speed_limit);
    aos_curl_setopt(t, CURLOPT_LOW_SPEED_TIME, (long)ro->speed_time);

    aos_curl_transport_headers_append(t);
    aos_curl_setopt(t, CURLOPT_HTTPHEADER, t->headers);

    /* A ready URL is used as it stands; host, uri and query_params are then not read for the
       address. */
    if (req->signed_url != NULL) {
        t->url = req->signed_url;
    } else if ((rs = aos_init_curl_url(t)) != AOSE_OK) {
        return rs;
    }
    aos_curl_setopt(t, CURLOPT_URL, t->url);

    /* GET is curl's default and sets nothing here, so the handle must arrive without method
       options from an earlier transfer. */
    switch (req->method) {
    case HTTP_HEAD: aos_curl_setopt(t, CURLOPT_NOBODY, 1L); break;
    case HTTP_PUT:
        aos_curl_setopt(t, CURLOPT_UPLOAD, 1L);
        /* Without the size curl sends the body chunked despite our Content-Length line. */
        aos_curl_setopt(t, CURLOPT_INFILESIZE_LARGE, (curl_off_t)req->body_len);
        break;
    case HTTP_POST:
        /* With no POSTFIELDS set, curl takes the body from the read callback, as it does for PUT. */
        aos_curl_setopt(t, CURLOPT_POST, 1L);
        aos_curl_setopt(t, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)req->body_len);
        break;
    case HTTP_DELETE: aos_curl_setopt(t, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    default: break;
    }
    t->state = TRANS_STATE_INIT;
    return AOSE_OK;
}

/* Must not be given CURLE_OK, which would fall to the default and count as an internal error. */
static int aos_curl_code_to_status(CURLcode code)
{
    switch (code) {
    case CURLE_OUT_OF_MEMORY: return AOSE_OUT_MEMORY;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return AOSE_NAME_LOOKUP_ERROR;
    case CURLE_COULDNT_CONNECT: return AOSE_FAILED_CONNECT;
    case CURLE_WRITE_ERROR:
    case CURLE_OPERATION_TIMEDOUT: return AOSE_REQUEST_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION: return AOSE_SERVICE_ERROR;
    default: return AOSE_INTERNAL_ERROR; /* a cut answer (18) included */
    }
}

int aos_curl_http_transport_perform(aos_curl_http_transport_t *t)
{
    aos_http_controller_t *ctl = t->controller;
    int ecode;

    /* Each transfer reports only its own failure. */
    ctl->error_code = AOSE_OK;
    ctl->reason = NULL;
    ctl->first_byte_time = 0;

    if ((ecode = aos_curl_transport_setup(t)) != AOSE_OK) {
        aos_fstack_run(t->cleanup);
        return ecode;
    }
    /* Tested before curl runs, so an abort made beforehand costs no connection. */
    if (aos_http_controller_is_aborted(ctl)) {
        aos_set_error(t, AOSE_INTERNAL_ERROR, "transfer aborted.");
        aos_fstack_run(t->cleanup);
        return ctl->error_code;
    }

    ctl->start_time = apr_time_now();
    CURLcode code = curl_easy_perform(t->curl);
    ctl->finish_time = apr_time_now();
    t->state = TRANS_STATE_DONE;

    /* A code set by a callback is kept because it is more exact: a failed read_body leaves
       AOSE_READ_BODY_ERROR, while curl reports just an aborted callback. A cut error body also
       makes curl report a write error, yet the answer's status is known by then, so the exchange
       counts as completed. */
    if (code != CURLE_OK && ctl->error_code == AOSE_OK && !(code == CURLE_WRITE_ERROR && t->error_body_cut)) {
        ecode = aos_curl_code_to_status(code);
        if (ecode != AOSE_OK) {
            aos_set_error(t, ecode,
                          code == CURLE_ABORTED_BY_CALLBACK && aos_http_controller_is_aborted(ctl)
                              ? "transfer aborted."
                              : curl_easy_strerror(code));
            aos_error_log("transport failure curl code:%d error:%s", code, ctl->reason);
        }
    }
    /* Needed for answers without a body, such as those to HEAD, where the write callback does not
       run. It must come before the cleanup, which gives up the handle it queries. */
    aos_curl_transport_headers_done(t);
    aos_fstack_run(t->cleanup);
    return ctl->error_code;
}

void aos_curl_transport_headers_done(aos_curl_http_transport_t *t)
{
    long http_code;
    if (t->controller->error_code != AOSE_OK) {
        aos_debug_log("has error %d.", t->controller->error_code);
        return;
    }
    /* The first successful call fills in the status; later ones, made for each further body chunk,
       stop here. The response must therefore come in with status 0. */
    if (t->resp->status > 0) {
        aos_trace_log("http response status %d.", t->resp->status);
        return;
    }
    t->resp->status = 0;
    CURLcode code = curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &http_code);
    if (code != CURLE_OK) {
        aos_set_error(t, AOSE_INTERNAL_ERROR, curl_easy_strerror(code));
        return;
    }
    t->resp->status = (int)http_code;
    /* APR tables ignore case in keys, so the lower-case "content-length" of HTTP/2 is found too. */
    const char *value = apr_table_get(t->resp->headers, "Content-Length");
    if (value != NULL)
        t->resp->content_length = apr_atoi64(value);
}

size_t aos_curl_default_header_callback(char *buffer, size_t size, size_t nitems, void *userdata)
{
    aos_curl_http_transport_t *t = userdata;
    size_t bytes = size * nitems;
    if (t->controller->first_byte_time == 0)
        t->controller->first_byte_time = apr_time_now();

    /* curl passes one header line without a closing zero and with its CR LF still on, so it is
       handled by length. */
    aos_string_t line = {(int)bytes, buffer};
    aos_strip_blank(&line);
    /* "Content-Length: 42" is split into "Content-Length" and "42". The status line "HTTP/1.1 200
       OK" and the blank line after the headers have no colon and are not stored. */
    char *colon = aos_find_colon(line.data, line.data + line.len);
    if (colon != NULL) {
        aos_string_t name = {(int)(colon - line.data), line.data};
        aos_string_t value = {(int)(line.data + line.len - colon - 1), colon + 1};
        aos_strip_space(&value);
        /* apr_table_addn stores the pointers as given, and curl's buffer does not outlast this
           call, so both parts are copied first. Repeated names, such as Set-Cookie, stay separate
           entries. */
        apr_table_addn(t->resp->headers, aos_pstrdup_string(t->pool, &name), aos_pstrdup_string(t->pool, &value));
    }
    /* The state moves only forward: after an upload it stays at TRANS_STATE_BODY_OUT (3) while the
       answer comes in. */
    if (t->state < TRANS_STATE_HEADER)
        t->state = TRANS_STATE_HEADER;
    return bytes;
}

size_t aos_curl_default_write_callback(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    aos_curl_http_transport_t *t = userdata;
    aos_http_response_t *resp = t->resp;
    aos_http_controller_t *ctl = t->controller;
    int len = (int)(size * nmemb);

    if (ctl->first_byte_time == 0)
        ctl->first_byte_time = apr_time_now();
    /* The headers are complete by the first body chunk, so the status that picks the branch below
       can be asked for here. */
    aos_curl_transport_headers_done(t);
    if (ctl->error_code != AOSE_OK) {
        aos_debug_log("write callback abort");
        /* A count other than the one offered makes curl end the transfer with CURLE_WRITE_ERROR. */
        return 0;
    }
    /* Every 2xx is a success, so a 206 goes to the response's own writer, while a 404 page never
       lands in a download file. */
    if (resp->status / 100 != 2) {
        /* An error answer is kept in memory for the status, but only so much of it. */
        int64_t room = AOS_MAX_ERROR_BODY - resp->body_len;
        /* With 1,048,000 bytes already kept, room is 576: of a 1,000-byte chunk the first 576 are
           stored, then the transfer ends. */
        if (len > room) {
            if (room > 0)
                aos_write_http_body_memory(resp, ptr, (int)room);
            t->error_body_cut = 1;
            return 0;
        }
        aos_write_http_body_memory(resp, ptr, len);
    } else if (resp->type == BODY_IN_MEMORY && resp->body_len >= ctl->options->max_memory_size) {
        ctl->reason = apr_psprintf(t->pool,
                                   "receive body too big, current body size: %" APR_INT64_T_FMT
                                   ", max memory size: %" APR_INT64_T_FMT,
                                   resp->body_len, ctl->options->max_memory_size);
        ctl->error_code = AOSE_OVER_MEMORY;
        aos_error_log("error reason:%s, ", ctl->reason);
        return 0;
    } else {
        int rs = resp->write_body(resp, ptr, len);
        if (rs < 0) {
            aos_debug_log("write body failure, %d.", rs);
            aos_set_error(t, AOSE_WRITE_BODY_ERROR, "write body failure.");
            return 0;
        }
    }
    if (t->state < TRANS_STATE_BODY_IN)
        t->state = TRANS_STATE_BODY_IN;
    return (size_t)len;
}

size_t aos_curl_default_read_callback(char *buffer, size_t size, size_t nitems, void *instream)
{
    aos_curl_http_transport_t *t = instream;
    if (t->controller->error_code != AOSE_OK) {
        aos_debug_log("abort read callback.");
        return CURL_READFUNC_ABORT;
    }
    /* A result of 0 tells curl that the body is finished. A negative one has to become an abort,
       since the cast to size_t below would turn it into a huge count. */
    int len = t->req->read_body(t->req, buffer, (int)(size * nitems));
    if (len < 0) {
        aos_debug_log("read body failure, %d.", len);
        aos_set_error(t, AOSE_READ_BODY_ERROR, "read body failure.");
        return CURL_READFUNC_ABORT;
    }
    if (t->state < TRANS_STATE_BODY_OUT)
        t->state = TRANS_STATE_BODY_OUT;
    return (size_t)len;
}
