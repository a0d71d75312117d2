/*
 * Uploads, downloads, appends, copies, inspects and deletes single objects, with bodies held in
 * memory or in files. The ordinary calls share one path: settle the headers, create the request
 * with oss_init_object_request, attach a body source or target, then let oss_process_request sign
 * and send it. The calls ending in by_url go through by_url instead, which sends a ready signed
 * address straight to the transport. oss_gen_signed_url makes such an address. When a local file
 * cannot be opened, nothing is sent and resp_headers is not written, so callers should initialise
 * that pointer themselves.
 */
#include "oss_api.h"

#include <stdio.h>

/* Reports a local file that could not be opened: code keeps the result of the open call, and
   error_code tells it apart from a server error. */
static aos_status_t *open_file_failed(const oss_request_options_t *options, int res)
{
    aos_status_t *s = aos_status_create(options->pool);
    s->code = res;
    s->error_code = AOS_OPEN_FILE_ERROR_CODE;
    return s;
}

/* Counted strings need not end in a zero byte, while set_content_type and the table calls expect C
   strings; the copy lives in options->pool. */
static char *zcopy(const oss_request_options_t *options, const aos_string_t *s)
{
    return aos_pstrdup_string(options->pool, s);
}

/* Uploads the chunks in buffer as one object. They are moved into the request, so the caller
   should not expect to find them in buffer afterwards. */
aos_status_t *oss_put_object_from_buffer(const oss_request_options_t *options, const aos_string_t *bucket,
                                         const aos_string_t *object, aos_list_t *buffer, aos_table_t *headers,
                                         aos_table_t **resp_headers)
{
    aos_http_request_t *req = NULL;
    aos_http_response_t *resp = NULL;
    headers = headers ? headers : aos_table_make(options->pool, 1);
    /* Works on the caller's own table when one is given. A table reused for a second upload still
       holds the first Content-Type, which is then kept. */
    set_content_type(NULL, zcopy(options, object), headers);
    oss_init_object_request(options, bucket, object, HTTP_PUT, &req, aos_table_make(options->pool, 0), headers,
                            &resp);
    oss_write_request_body_from_buffer(buffer, req);
    aos_status_t *s = oss_process_request(options, req, resp);
    if (resp_headers)
        *resp_headers = resp->headers;
    return s;
}

/* Uploads a whole local file. The type is guessed from the file name before the key: a.txt stored
   as b.png is sent as text/plain. */
aos_status_t *oss_put_object_from_file(const oss_request_options_t *options, const aos_string_t *bucket,
                                       const aos_string_t *object, const aos_string_t *filename,
                                       aos_table_t *headers, aos_table_t **resp_headers)
{
    aos_http_request_t *req = NULL;
    aos_http_response_t *resp = NULL;
    aos_status_t *s = aos_status_create(options->pool);
    headers = headers ? headers : aos_table_make(options->pool, 1);
    set_content_type(zcopy(options, filename), zcopy(options, object), headers);
    oss_init_object_request(options, bucket, object, HTTP_PUT, &req, aos_table_make(options->pool, 0), headers,
                            &resp);
    /* The file is opened only now because the open fills body fields of req, which
       oss_init_object_request has just created. */
    int res = oss_write_request_body_from_file(options->pool, filename, req);
    if (res != AOSE_OK) {
        s->code = res;
        s->error_code = AOS_OPEN_FILE_ERROR_CODE;
        return s;
    }
    s = oss_process_request(options, req, resp);
    if (resp_headers)
        *resp_headers = resp->headers;
    return s;
}

/* Downloads an object into buffer. headers and params are optional and go into the request as
   given, so a caller can add request headers or query values through them. */
aos_status_t *oss_get_object_to_buffer(const oss_request_options_t *options, const aos_string_t *bucket,
                                       const aos_string_t *object, aos_table_t *headers, aos_table_t *params,
                                       aos_list_t *buffer, aos_table_t **resp_headers)
{
    aos_http_request_t *req = NULL;
    aos_http_response_t *resp = NULL;
    headers = headers ? headers : aos_table_make(options->pool, 0);
    params = params ? params : aos_table_make(options->pool, 0);
    oss_init_object_request(options, bucket, object, HTTP_GET, &req, params, headers, &resp);
    aos_status_t *s = oss_process_request(options, req, resp);
    /* Runs whatever the status is, so after a failure buffer may hold something other than object
       data; check the status before using it. */
    aos_list_movelist(&resp->body, buffer);
    if (resp_headers)
        *resp_headers = resp->headers;
    return s;
}

/* Downloads an object into a local file, without filling a memory list for the caller. */
aos_status_t *oss_get_object_to_file(const oss_request_options_t *options, const aos_string_t *bucket,
                                     const aos_string_t *object, aos_table_t *headers, aos_table_t *params,
                                     aos_string_t *filename, aos_table_t **resp_headers)
{
    aos_http_request_t *req = NULL;
    aos_http_response_t *resp = NULL;
    headers = headers ? headers : aos_table_make(options->pool, 0);
    params = params ? params : aos_table_make(options->pool, 0);
    oss_init_object_request(options, bucket, object, HTTP_GET, &req, params, headers, &resp);
    /* Must come before the send: it installs the write callback and target file that the transport
       uses when body data arrives. If the request is then refused at signing, oss_process_request
       closes this file. */
    int res = oss_init_read_response_body_to_file(options->pool, filename, resp);
    if (res != AOSE_OK)
        return open_file_failed(options, res);
    aos_status_t *s = oss_process_request(options, req, resp);
    if (resp_headers)
        *resp_headers = resp->headers;
    return s;
}

/* A HEAD reply has no body, so the object's metadata comes back only through resp_headers; with
   NULL there, the caller learns just the status. */
aos_status_t *oss_head_object(const oss_request_options_t *options, const aos_string_t *bucket,
                              const aos_string_t *object, aos_table_t *headers, aos_table_t **resp_headers)
{
    aos_http_request_t *req = NULL;
    aos_http_response_t *resp = NULL;
    headers = headers ? headers : aos_table_make(options->pool, 0);
    oss_init_object_request(options, bucket, object, HTTP_HEAD, &req, aos_table_make(options->pool, 0), headers,
                            &resp);
    aos_status_t *s = oss_process_request(options, req, resp);
    if (resp_headers)
        *resp_headers = resp->headers;
    return s;
}

aos_status_t *oss_delete_object(const oss_request_options_t *options, const aos_string_t *bucket,
                                const aos_string_t *object, aos_table_t **resp_headers)
{
    aos_http_request_t *req = NULL;
    aos_http_response_t *resp = NULL;
    oss_init_object_request(options, bucket, object, HTTP_DELETE, &req, aos_table_make(options->pool, 0),
                            aos_table_make(options->pool, 0), &resp);
    aos_status_t *s = oss_process_request(options, req, resp);
    if (resp_headers)
        *resp_headers = resp->headers;
    return s;
}

/* The request is addressed to the destination, and the source travels in a header, so the object's
   data does not pass through this client. */
aos_status_t *oss_copy_object(const oss_request_options_t *options, const aos_string_t *source_bucket,
                              const aos_string_t *source_object, const aos_string_t *dest_bucket,
                              const aos_string_t *dest_object, aos_table_t *headers, aos_table_t **resp_headers)
{
    aos_http_request_t *req = NULL;
    aos_http_response_t *resp = NULL;
    headers = headers ? headers : aos_table_make(options->pool, 2);
    /* Source bucket a and key b/c.txt give "/a/b/c.txt". Set, not add, so a value already in the
       caller's table is replaced. */
    apr_table_set(headers, "x-oss-copy-source",
                  apr_psprintf(options->pool, "/%.*s/%.*s", source_bucket->len, source_bucket->data,
                               source_object->len, source_object->data));
    /* The type follows the new key, not the source key, unless the caller has already chosen one. */
    set_content_type(NULL, zcopy(options, dest_object), headers);
    oss_init_object_request(options, dest_bucket, dest_object, HTTP_PUT, &req, aos_table_make(options->pool, 0),
                            headers, &resp);
    aos_status_t *s = oss_process_request(options, req, resp);
    if (resp_headers)
        *resp_headers = resp->headers;
    return s;
}

/* Builds the query that turns a POST into an append. The format macro matches the platform's
   64-bit type; position 1024 becomes the text "1024". */
static aos_table_t *append_query(const oss_request_options_t *options, int64_t position)
{
    aos_table_t *query = aos_table_make(options->pool, 2);
    apr_table_add(query, "append", "");
    apr_table_add(query, "position", apr_psprintf(options->pool, "%" APR_INT64_T_FMT, position));
    return query;
}

/* Appends the chunks of buffer at position. OSS accepts this only when position equals the
   object's current length, so a new object starts at 0 and the next call adds the bytes already
   written. */
aos_status_t *oss_append_object_from_buffer(const oss_request_options_t *options, const aos_string_t *bucket,
                                            const aos_string_t *object, int64_t position, aos_list_t *buffer,
                                            aos_table_t *headers, aos_table_t **resp_headers)
{
    aos_http_request_t *req = NULL;
    aos_http_response_t *resp = NULL;
    headers = headers ? headers : aos_table_make(options->pool, 1);
    set_content_type(NULL, zcopy(options, object), headers);
    oss_init_object_request(options, bucket, object, HTTP_POST, &req, append_query(options, position), headers,
                            &resp);
    oss_write_request_body_from_buffer(buffer, req);
    aos_status_t *s = oss_process_request(options, req, resp);
    if (resp_headers)
        *resp_headers = resp->headers;
    return s;
}

/* Same contract for position as the buffer variant; the file is sent from its beginning, so
   position concerns the object and not the file. */
aos_status_t *oss_append_object_from_file(const oss_request_options_t *options, const aos_string_t *bucket,
                                          const aos_string_t *object, int64_t position,
                                          const aos_string_t *append_file, aos_table_t *headers,
                                          aos_table_t **resp_headers)
{
    aos_http_request_t *req = NULL;
    aos_http_response_t *resp = NULL;
    headers = headers ? headers : aos_table_make(options->pool, 1);
    set_content_type(zcopy(options, append_file), zcopy(options, object), headers);
    oss_init_object_request(options, bucket, object, HTTP_POST, &req, append_query(options, position), headers,
                            &resp);
    /* On failure the request is simply dropped: req and resp belong to the pool and need no
       release of their own. */
    int res = oss_write_request_body_from_file(options->pool, append_file, req);
    if (res != AOSE_OK)
        return open_file_failed(options, res);
    aos_status_t *s = oss_process_request(options, req, resp);
    if (resp_headers)
        *resp_headers = resp->headers;
    return s;
}

/* Signs an address for later use without sending anything. The caller supplies req with its method
   set and, when a token is configured, a headers table, since the token is written there. Returns
   NULL if signing fails. */
char *oss_gen_signed_url(const oss_request_options_t *options, const aos_string_t *bucket,
                         const aos_string_t *object, int64_t expires, aos_http_request_t *req)
{
    aos_string_t signed_url, expires_text;
    aos_str_set(&expires_text, apr_psprintf(options->pool, "%" APR_INT64_T_FMT, expires));
    if (options->config->sts_token.data != NULL)
        apr_table_set(req->headers, "x-oss-security-token", zcopy(options, &options->config->sts_token));
    /* Fills proto, host, uri and resource in req; this has to precede the signing call, which
       works from req. */
    oss_get_object_uri(options, bucket, object, req);
    if (oss_get_signed_url(options, req, &expires_text, &signed_url) != AOSE_OK)
        return NULL;
    return signed_url.data;
}

/* Signed-address rows: sent as they are, without signing again. */
static aos_status_t *by_url(const oss_request_options_t *options, const aos_string_t *signed_url,
                            http_method_e method, aos_table_t *headers, aos_list_t *body,
                            const aos_string_t *in_file, const aos_string_t *out_file, aos_list_t *out_body,
                            aos_table_t **resp_headers)
{
    /* Built by hand because oss_init_request would add the security token header, and here the
       address already carries its signature. An extra header could differ from what was signed. */
    aos_http_request_t *req = aos_http_request_create(options->pool);
    aos_http_response_t *resp = aos_http_response_create(options->pool);
    req->method = method;
    req->headers = headers ? headers : aos_table_make(options->pool, 0);
    req->signed_url = zcopy(options, signed_url);
    if (body != NULL)
        oss_write_request_body_from_buffer(body, req);
    /* The public wrappers give a buffer or an input file, not both; the later one would overwrite
       the body length. */
    if (in_file != NULL) {
        int res = oss_write_request_body_from_file(options->pool, in_file, req);
        if (res != AOSE_OK)
            return open_file_failed(options, res);
    }
    if (out_file != NULL) {
        /* Prepared before sending, so that the reply is written to the file as it arrives. */
        int res = oss_init_read_response_body_to_file(options->pool, out_file, resp);
        if (res != AOSE_OK)
            return open_file_failed(options, res);
    }
    /* Goes past oss_process_request on purpose: that function would sign the request first. */
    aos_status_t *s = aos_http_send_request(options->ctl, req, resp);
    /* Moved for failed replies too, so the caller must look at the status before reading the list. */
    if (out_body != NULL)
        aos_list_movelist(&resp->body, out_body);
    if (resp_headers)
        *resp_headers = resp->headers;
    return s;
}

/* The address must have been signed for PUT, since the method is part of an OSS signature. No
   Content-Type is guessed here; a needed one has to be in headers. */
aos_status_t *oss_put_object_from_buffer_by_url(const oss_request_options_t *options, const aos_string_t *signed_url,
                                                aos_list_t *buffer, aos_table_t *headers,
                                                aos_table_t **resp_headers)
{
    return by_url(options, signed_url, HTTP_PUT, headers, buffer, NULL, NULL, NULL, resp_headers);
}

aos_status_t *oss_put_object_from_file_by_url(const oss_request_options_t *options, const aos_string_t *signed_url,
                                              aos_string_t *filename, aos_table_t *headers,
                                              aos_table_t **resp_headers)
{
    return by_url(options, signed_url, HTTP_PUT, headers, NULL, filename, NULL, NULL, resp_headers);
}

/* The address must have been signed for GET. The reply body ends up in buffer. */
aos_status_t *oss_get_object_to_buffer_by_url(const oss_request_options_t *options, const aos_string_t *signed_url,
                                              aos_table_t *headers, aos_list_t *buffer,
                                              aos_table_t **resp_headers)
{
    return by_url(options, signed_url, HTTP_GET, headers, NULL, NULL, NULL, buffer, resp_headers);
}

aos_status_t *oss_get_object_to_file_by_url(const oss_request_options_t *options, const aos_string_t *signed_url,
                                            aos_table_t *headers, aos_string_t *filename,
                                            aos_table_t **resp_headers)
{
    return by_url(options, signed_url, HTTP_GET, headers, NULL, NULL, filename, NULL, resp_headers);
}

/* An address signed for GET does not serve here: the request goes out as HEAD. */
aos_status_t *oss_head_object_by_url(const oss_request_options_t *options, const aos_string_t *signed_url,
                                     aos_table_t *headers, aos_table_t **resp_headers)
{
    return by_url(options, signed_url, HTTP_HEAD, headers, NULL, NULL, NULL, NULL, resp_headers);
}
