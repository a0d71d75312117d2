/*
 * Runs HTTP requests for the OSS client through libcurl and keeps the process-wide state they
 * share: an APR pool, a stack of idle CURL handles, the user agent and the default options.
 * aos_http_io_initialize must come before a controller is created, and aos_http_io_deinitialize
 * after the last request has ended. A request and a response each carry a callback that moves
 * their body, from or to memory unless another is set. aos_http_send_request ties both to a
 * controller in a new transport, performs it and turns the outcome into a status.
 */
#include "aos_http_io.h"

#include "aos_transport.h"

#include <apr_thread_mutex.h>
#include <mxml.h>
#include <stdio.h>

#define AOS_MAX_IDLE_HANDLES 32
#define AOS_VER "2.0.0"

static aos_pool_t *aos_global_pool = NULL;
static apr_thread_mutex_t *requestStackMutexG = NULL;
/* Entries below requestStackCountG are idle handles; aos_request_get and aos_request_release
   change both under requestStackMutexG. */
static CURL *requestStackG[AOS_MAX_IDLE_HANDLES];
static int requestStackCountG = 0;
static char aos_user_agent[256];

static aos_http_request_options_t *aos_default_http_request_options = NULL;
aos_http_transport_options_t *aos_default_http_transport_options = NULL;

CURL *aos_request_get(void)
{
    CURL *request = NULL;
    if (requestStackMutexG != NULL) {
        apr_thread_mutex_lock(requestStackMutexG);
        if (requestStackCountG > 0)
            request = requestStackG[--requestStackCountG];
        apr_thread_mutex_unlock(requestStackMutexG);
    }
    if (request != NULL) {
        /* The reset removes the previous request's options and callbacks but keeps the handle's
           open connections and DNS cache, which is the gain from reusing it. */
        curl_easy_reset(request);
        return request;
    }
    return curl_easy_init();
}

void aos_request_release(CURL *request)
{
    if (requestStackMutexG != NULL) {
        apr_thread_mutex_lock(requestStackMutexG);
        /* With 32 handles idle, the next one released is closed instead, after the unlock, so
           other threads do not wait while its connections close. */
        if (requestStackCountG < AOS_MAX_IDLE_HANDLES) {
            requestStackG[requestStackCountG++] = request;
            apr_thread_mutex_unlock(requestStackMutexG);
            return;
        }
        apr_thread_mutex_unlock(requestStackMutexG);
    }
    curl_easy_cleanup(request);
}

int aos_http_io_idle_handle_count(void)
{
    int n = 0;
    if (requestStackMutexG != NULL) {
        apr_thread_mutex_lock(requestStackMutexG);
        n = requestStackCountG;
        apr_thread_mutex_unlock(requestStackMutexG);
    }
    return n;
}

int aos_http_io_initialize(const char *user_agent_info, int flags)
{
    CURLcode ecode;
    int s;
    char buf[256];
    apr_file_t *output = NULL;

    if ((ecode = curl_global_init((flags & 1) ? CURL_GLOBAL_ALL : CURL_GLOBAL_SSL)) != CURLE_OK) {
        aos_error_log("curl_global_init failure, code:%d %s.\n", ecode, curl_easy_strerror(ecode));
        return AOSE_INTERNAL_ERROR;
    }
    if ((s = apr_initialize()) != APR_SUCCESS) {
        aos_error_log("apr_initialize failue.\n");
        return AOSE_INTERNAL_ERROR;
    }
    if (user_agent_info == NULL || *user_agent_info == '\0')
        user_agent_info = "Unknown";
    if ((s = aos_pool_create(&aos_global_pool, NULL)) != APR_SUCCESS) {
        aos_error_log("aos_pool_create failure, code:%d %s.\n", s, apr_strerror(s, buf, sizeof buf));
        return AOSE_INTERNAL_ERROR;
    }
    if ((s = apr_thread_mutex_create(&requestStackMutexG, APR_THREAD_MUTEX_DEFAULT, aos_global_pool)) !=
        APR_SUCCESS) {
        aos_error_log("apr_thread_mutex_create failure, code:%d %s.\n", s, apr_strerror(s, buf, sizeof buf));
        return AOSE_INTERNAL_ERROR;
    }
    requestStackCountG = 0;
    /* The buffer is static, so the default transport options can keep pointing at it. A long
       caller string is cut so that the whole has at most 254 characters; with none the result is
       oss-c-client/2.0.0(Compatible Unknown). */
    snprintf(aos_user_agent, 255, "%s(Compatible %s)", "oss-c-client/" AOS_VER, user_agent_info);
    if ((s = apr_file_open_stderr(&output, aos_global_pool)) != APR_SUCCESS) {
        aos_error_log("apr_file_open_stderr failure, code:%d %s.\n", s, apr_strerror(s, buf, sizeof buf));
        return AOSE_INTERNAL_ERROR;
    }
    aos_log_set_output(output);

    aos_default_http_request_options = aos_http_request_options_create(aos_global_pool);
    aos_default_http_transport_options = aos_http_transport_options_create(aos_global_pool);
    aos_default_http_transport_options->user_agent = aos_user_agent;
    return AOSE_OK;
}

void aos_http_io_deinitialize(void)
{
    /* The mutex lives in the global pool and must go before it. Once the pointer is NULL, a handle
       released later is closed rather than stacked. The stack is then emptied without a lock, so
       no other thread may still be using these functions. */
    if (requestStackMutexG != NULL) {
        apr_thread_mutex_destroy(requestStackMutexG);
        requestStackMutexG = NULL;
    }
    while (requestStackCountG > 0)
        curl_easy_cleanup(requestStackG[--requestStackCountG]);
    /* Standard error stays open: only the log forgets it. */
    aos_log_set_output(NULL);
    /* Unless replaced through the set_default functions, both point into the pool destroyed next. */
    aos_default_http_request_options = NULL;
    aos_default_http_transport_options = NULL;
    if (aos_global_pool != NULL) {
        aos_pool_destroy(aos_global_pool);
        aos_global_pool = NULL;
    }
    apr_terminate();
}

aos_http_request_options_t *aos_http_request_options_create(aos_pool_t *p)
{
    aos_http_request_options_t *options = aos_pcalloc(p, sizeof(aos_http_request_options_t));
    options->speed_limit = 1024;
    options->speed_time = 15;
    options->dns_cache_timeout = 60;
    options->connect_timeout = 10;
    options->max_memory_size = INT64_C(1024) * 1024 * 1024;
    options->ca_file = NULL;
    return options;
}

aos_http_transport_options_t *aos_http_transport_options_create(aos_pool_t *p)
{
    return aos_pcalloc(p, sizeof(aos_http_transport_options_t));
}

/* Keeps the pointer, not a copy, so op must outlive the controllers that take it. Existing
   controllers keep the options they were created with. */
void aos_http_request_options_set_default(aos_http_request_options_t *op)
{
    aos_default_http_request_options = op;
}

void aos_http_transport_options_set_default(aos_http_transport_options_t *op)
{
    aos_default_http_transport_options = op;
}

aos_http_request_options_t *aos_http_request_options_default(void)
{
    return aos_default_http_request_options;
}

aos_http_controller_t *aos_http_controller_create(aos_pool_t *p, int owner)
{
    /* Without a pool from the caller the controller gets a new one and lives inside it, so
       destroying ctl->pool frees ctl too. */
    if (p == NULL) {
        if (aos_pool_create(&p, NULL) != APR_SUCCESS) {
            aos_fatal_log("aos_pool_create failure.");
            return NULL;
        }
    }
    aos_http_controller_t *ctl = aos_pcalloc(p, sizeof(aos_http_controller_t));
    ctl->pool = p;
    /* Only the lowest bit counts, and it repeats what the caller passed, not whether the pool was
       made here. */
    ctl->owner = owner & 1;
    ctl->options = aos_default_http_request_options;
    return ctl;
}

const char *aos_http_controller_get_reason(aos_http_controller_t *ctl)
{
    return ctl->reason;
}

void aos_http_controller_abort(aos_http_controller_t *ctl)
{
    /* Only sets a flag and returns, so another thread may call it during a transfer; ending the
       transfer is up to the code that reads the flag. */
    __atomic_store_n(&ctl->abort_requested, 1, __ATOMIC_SEQ_CST);
}

int aos_http_controller_is_aborted(aos_http_controller_t *ctl)
{
    return __atomic_load_n(&ctl->abort_requested, __ATOMIC_SEQ_CST) != 0;
}

aos_http_request_t *aos_http_request_create(aos_pool_t *p)
{
    aos_http_request_t *req = aos_pcalloc(p, sizeof(aos_http_request_t));
    req->method = HTTP_GET;
    req->headers = aos_table_make(p, 5);
    req->query_params = aos_table_make(p, 3);
    aos_list_init(&req->body);
    req->type = BODY_IN_MEMORY;
    req->body_len = 0;
    req->pool = p;
    /* A file body needs aos_read_http_body_file here and an open file in file_buf. */
    req->read_body = aos_read_http_body_memory;
    return req;
}

aos_http_response_t *aos_http_response_create(aos_pool_t *p)
{
    aos_http_response_t *resp = aos_pcalloc(p, sizeof(aos_http_response_t));
    /* No status yet. -1 / 100 is 0 in C, so this is not mistaken for a 2xx answer. */
    resp->status = -1;
    resp->headers = aos_table_make(p, 10);
    aos_list_init(&resp->body);
    resp->type = BODY_IN_MEMORY;
    resp->body_len = 0;
    resp->pool = p;
    resp->write_body = aos_write_http_body_memory;
    return resp;
}

/* Reading uses the body up: pos moves forward and finished buffers leave the list, so the same
   body cannot be read a second time. With buffers of 10 and 5 bytes and len 12, the first call
   returns 12, the next the remaining 3, then 0. */
int aos_read_http_body_memory(aos_http_request_t *req, char *buffer, int len)
{
    int wsize = 0;
    while (wsize < len && !aos_list_empty(&req->body)) {
        aos_buf_t *b = aos_list_entry(req->body.next, aos_buf_t, node);
        int bytes = (int)aos_buf_size(b);
        if (bytes > len - wsize)
            bytes = len - wsize;
        memcpy(buffer + wsize, b->pos, (size_t)bytes);
        wsize += bytes;
        b->pos += bytes;
        if (b->pos == b->last)
            aos_list_del(&b->node);
    }
    return wsize;
}

int aos_write_http_body_memory(aos_http_response_t *resp, const char *buffer, int len)
{
    /* Each piece is copied into a buffer of its own, so the caller may reuse its memory on return. */
    aos_buf_t *b = aos_create_buf(resp->pool, len);
    memcpy(b->pos, buffer, (size_t)len);
    b->last += len;
    aos_list_add_tail(&b->node, &resp->body);
    resp->body_len += len;
    return len;
}

int aos_read_http_body_file(aos_http_request_t *req, char *buffer, int len)
{
    char buf[256];
    aos_file_buf_t *fb = req->file_buf;
    if (fb == NULL || fb->file == NULL) {
        aos_error_log("request body arg invalid file_buf NULL.");
        return AOSE_INVALID_ARGUMENT;
    }
    /* The part to send runs from file_pos up to file_last, which need not be the whole file: with
       100 and 150, a request for 4096 bytes reads at most 50. */
    if (fb->file_pos >= fb->file_last) {
        aos_trace_log("file read finish.");
        return 0;
    }
    apr_size_t nbytes = (apr_size_t)len;
    if ((int64_t)nbytes > fb->file_last - fb->file_pos)
        nbytes = (apr_size_t)(fb->file_last - fb->file_pos);
    /* Reads from the file's own position, with no seek, so it must already stand at file_pos.
       nbytes comes back as the count actually read, which may be smaller; a file that ends before
       file_last leads to an error. */
    int s = apr_file_read(fb->file, buffer, &nbytes);
    if (s != APR_SUCCESS) {
        aos_error_log("apr_file_read filure, code:%d %s.", s, apr_strerror(s, buf, sizeof buf));
        return AOSE_FILE_READ_ERROR;
    }
    fb->file_pos += (int64_t)nbytes;
    return (int)nbytes;
}

int aos_write_http_body_file(aos_http_response_t *resp, const char *buffer, int len)
{
    char buf[256];
    if (resp->file_buf == NULL)
        resp->file_buf = aos_create_file_buf(resp->pool);
    /* Opened on the first piece, so a response without a body creates no file here. */
    if (resp->file_buf->file == NULL) {
        if (resp->file_path == NULL) {
            aos_error_log("resp body file arg NULL.");
            return AOSE_INVALID_ARGUMENT;
        }
        aos_trace_log("open file %s.", resp->file_path);
        int s = aos_open_file_for_write(resp->pool, resp->file_path, resp->file_buf);
        if (s != AOSE_OK)
            return s;
    }
    apr_size_t nbytes = (apr_size_t)len;
    int s = apr_file_write(resp->file_buf->file, buffer, &nbytes);
    if (s != APR_SUCCESS) {
        aos_error_log("apr_file_write fialure, code:%d %s.", s, apr_strerror(s, buf, sizeof buf));
        return AOSE_FILE_WRITE_ERROR;
    }
    resp->file_buf->file_last += (int64_t)nbytes;
    resp->body_len += (int64_t)nbytes;
    return (int)nbytes;
}

aos_status_t *aos_status_create(aos_pool_t *p)
{
    return aos_pcalloc(p, sizeof(aos_status_t));
}

/* The strings are copied into p, so the result can outlive the pool of src; a NULL string stays
   NULL. */
aos_status_t *aos_status_dup(aos_pool_t *p, aos_status_t *src)
{
    aos_status_t *dst = aos_status_create(p);
    dst->code = src->code;
    dst->error_code = src->error_code ? apr_pstrdup(p, src->error_code) : NULL;
    dst->error_msg = src->error_msg ? apr_pstrdup(p, src->error_msg) : NULL;
    dst->req_id = src->req_id ? apr_pstrdup(p, src->req_id) : NULL;
    return dst;
}

static void aos_mxml_error(const char *message)
{
    aos_error_log("xml: %s", message);
}

static const char *first_child_text(mxml_node_t *el)
{
    /* The text belongs to the XML tree, so it must be copied before the tree is deleted. */
    mxml_node_t *child = el ? mxmlGetFirstChild(el) : NULL;
    return child ? mxmlGetOpaque(child) : NULL;
}

/* A 2xx code needs no body. Otherwise an Error element whose Code is NoSuchKey, with code 404,
   gives code 404 and error_code NoSuchKey; a body that is missing, empty or not such XML gives
   AOS_UNKNOWN_ERROR_CODE and leaves error_msg as it was. */
aos_status_t *aos_status_parse_from_body(aos_pool_t *p, aos_list_t *bc, int code, aos_status_t *s)
{
    if (s == NULL)
        s = aos_status_create(p);
    s->code = code;
    if (code / 100 == 2)
        return s;
    if (bc == NULL || aos_list_empty(bc)) {
        s->error_code = AOS_UNKNOWN_ERROR_CODE;
        return s;
    }
    char *body = aos_buf_list_content(p, bc);
    mxmlSetErrorCallback(aos_mxml_error);
    mxml_node_t *doc = body[0] ? mxmlLoadString(NULL, body, MXML_OPAQUE_CALLBACK) : NULL;
    if (doc == NULL) {
        s->error_code = AOS_UNKNOWN_ERROR_CODE;
        return s;
    }
    /* Without an XML declaration the loaded node is the root element itself, which a search
     * from it would skip. */
    mxml_node_t *error = (mxmlGetType(doc) == MXML_ELEMENT && strcmp(mxmlGetElement(doc), "Error") == 0)
                             ? doc
                             : mxmlFindElement(doc, doc, "Error", NULL, NULL, MXML_DESCEND);
    if (error == NULL) {
        aos_error_log("Xml format invalid, root node name is not Error.\n");
        aos_error_log("Xml Content:%s\n", body);
        s->error_code = AOS_UNKNOWN_ERROR_CODE;
    } else {
        /* An empty or missing element leaves the field empty, never null: callers print it. */
        const char *text = first_child_text(mxmlFindElement(error, error, "Code", NULL, NULL, MXML_DESCEND));
        s->error_code = apr_pstrdup(p, text ? text : "");
        text = first_child_text(mxmlFindElement(error, error, "Message", NULL, NULL, MXML_DESCEND));
        s->error_msg = apr_pstrdup(p, text ? text : "");
    }
    mxmlDelete(doc);
    return s;
}

aos_status_t *aos_http_send_request(aos_http_controller_t *ctl, aos_http_request_t *req,
                                    aos_http_response_t *resp)
{
    aos_status_t *s = aos_status_create(ctl->pool);
    aos_curl_http_transport_t *t = aos_http_transport_create(ctl->pool);
    t->req = req;
    t->resp = resp;
    t->controller = ctl;
    int res = aos_curl_http_transport_perform(t);
    /* When the transport fails, its result takes the place of the HTTP status and the text comes
       from the controller. */
    if (res != AOSE_OK) {
        s->code = res;
        s->error_code = AOS_HTTP_IO_ERROR_CODE;
        s->error_msg = ctl->reason;
    } else if (resp->status / 100 == 2) {
        s->code = resp->status;
    } else if (t->error_body_cut) {
        /* An error body that was cut is incomplete XML, so it is not parsed. */
        s->code = resp->status;
        s->error_code = AOS_UNKNOWN_ERROR_CODE;
    } else {
        aos_status_parse_from_body(ctl->pool, &resp->body, resp->status, s);
    }
    /* Looked up after every outcome. The id is not copied: it points into the response's header
       table, so aos_status_dup is the way to keep it beyond that pool. */
    const char *id = apr_table_get(resp->headers, "x-oss-request-id");
    if (id == NULL)
        id = apr_table_get(resp->headers, "x-img-request-id");
    s->req_id = (char *)(id ? id : "");
    return s;
}

/* AOSE_OK here tells only that the transfer itself worked; the caller must look at resp->status
   for an answer such as 404. */
int aos_http_send_request_only(aos_http_controller_t *ctl, aos_http_request_t *req, aos_http_response_t *resp)
{
    aos_curl_http_transport_t *t = aos_http_transport_create(ctl->pool);
    t->req = req;
    t->resp = resp;
    t->controller = ctl;
    return aos_curl_http_transport_perform(t);
}
