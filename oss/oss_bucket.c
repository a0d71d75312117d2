/*
 * Sends bucket-level OSS requests: creating and deleting a bucket, its ACL and lifecycle rules,
 * listing objects and deleting them in bulk. A public call prepares the query, headers and body it
 * needs and goes through bucket_call, which builds, signs and sends. Calls that read a reply parse
 * resp->body only after success, and a parse failure is written into the same status by
 * xml_failed. The prefix delete is a loop on top of the list and bulk delete calls. Results live
 * in options->pool, so they last as long as that pool.
 */
#include "oss_api.h"

#include <stdio.h>

/* Gives NULL for a value outside the three cases; both callers then leave the x-oss-acl header
   out. */
static const char *oss_acl_str(oss_acl_e acl)
{
    switch (acl) {
    case OSS_ACL_PRIVATE: return "private";
    case OSS_ACL_PUBLIC_READ: return "public-read";
    case OSS_ACL_PUBLIC_READ_WRITE: return "public-read-write";
    default: return NULL;
    }
}

/* The optional arguments may be NULL. Missing tables are made here because the request keeps both
   pointers and oss_init_request may add a token to headers. */
static aos_status_t *bucket_call(const oss_request_options_t *options, const aos_string_t *bucket,
                                 http_method_e method, aos_table_t *query, aos_table_t *headers,
                                 aos_list_t *body, aos_table_t **resp_headers, aos_http_response_t **out_resp)
{
    aos_http_request_t *req = NULL;
    aos_http_response_t *resp = NULL;
    if (headers == NULL)
        headers = aos_table_make(options->pool, 1);
    if (query == NULL)
        query = aos_table_make(options->pool, 1);
    /* Creates req and resp, so a body can be attached only after this line, and it must be there
       before oss_process_request signs and sends. */
    oss_init_bucket_request(options, bucket, method, &req, query, headers, &resp);
    if (body != NULL)
        oss_write_request_body_from_buffer(body, req);
    aos_status_t *s = oss_process_request(options, req, resp);
    /* Handed out whatever the status says, so the headers of a refused call also reach the caller. */
    if (resp_headers != NULL)
        *resp_headers = resp->headers;
    if (out_resp != NULL)
        *out_resp = resp;
    return s;
}

/* Marks a successful exchange as failed because its XML could not be read. The other fields of s
   stay as they were, and error_msg becomes NULL, so code that prints it must allow for that. */
static void xml_failed(aos_status_t *s)
{
    s->code = AOSE_XML_PARSE_ERROR;
    s->error_code = AOS_XML_PARSE_ERROR_CODE;
    s->error_msg = NULL;
}

aos_status_t *oss_create_bucket(const oss_request_options_t *options, const aos_string_t *bucket, oss_acl_e oss_acl,
                                aos_table_t **resp_headers)
{
    aos_table_t *headers = aos_table_make(options->pool, 1);
    const char *acl = oss_acl_str(oss_acl);
    if (acl != NULL)
        apr_table_set(headers, "x-oss-acl", acl);
    return bucket_call(options, bucket, HTTP_PUT, NULL, headers, NULL, resp_headers, NULL);
}

aos_status_t *oss_delete_bucket(const oss_request_options_t *options, const aos_string_t *bucket,
                                aos_table_t **resp_headers)
{
    return bucket_call(options, bucket, HTTP_DELETE, NULL, NULL, NULL, resp_headers, NULL);
}

aos_status_t *oss_put_bucket_acl(const oss_request_options_t *options, const aos_string_t *bucket,
                                 oss_acl_e oss_acl, aos_table_t **resp_headers)
{
    aos_table_t *query = aos_table_make(options->pool, 1);
    aos_table_t *headers = aos_table_make(options->pool, 1);
    /* The acl key selects the sub-resource; without it this PUT would be the same request that
       oss_create_bucket sends. */
    apr_table_add(query, "acl", "");
    const char *acl = oss_acl_str(oss_acl);
    if (acl != NULL)
        apr_table_set(headers, "x-oss-acl", acl);
    return bucket_call(options, bucket, HTTP_PUT, query, headers, NULL, resp_headers, NULL);
}

aos_status_t *oss_get_bucket_acl(const oss_request_options_t *options, const aos_string_t *bucket,
                                 aos_string_t *oss_acl, aos_table_t **resp_headers)
{
    aos_http_response_t *resp = NULL;
    aos_table_t *query = aos_table_make(options->pool, 1);
    apr_table_add(query, "acl", "");
    aos_status_t *s = bucket_call(options, bucket, HTTP_GET, query, NULL, NULL, resp_headers, &resp);
    /* The status is tested first because an error reply carries other XML than an ACL document. */
    if (aos_status_is_ok(s) && oss_acl_parse_from_body(options->pool, &resp->body, oss_acl) != AOSE_OK)
        xml_failed(s);
    return s;
}

aos_status_t *oss_put_bucket_lifecycle(const oss_request_options_t *options, const aos_string_t *bucket,
                                       aos_list_t *lifecycle_rule_list, aos_table_t **resp_headers)
{
    aos_table_t *query = aos_table_make(options->pool, 1);
    /* Only the list head is on the stack. The chunks come from the pool and move into the request
       inside bucket_call, before this function returns. */
    aos_list_t body;
    aos_list_init(&body);
    apr_table_add(query, "lifecycle", "");
    build_lifecycle_body(options->pool, lifecycle_rule_list, &body);
    return bucket_call(options, bucket, HTTP_PUT, query, NULL, &body, resp_headers, NULL);
}

aos_status_t *oss_get_bucket_lifecycle(const oss_request_options_t *options, const aos_string_t *bucket,
                                       aos_list_t *lifecycle_rule_list, aos_table_t **resp_headers)
{
    aos_http_response_t *resp = NULL;
    aos_table_t *query = aos_table_make(options->pool, 1);
    apr_table_add(query, "lifecycle", "");
    aos_status_t *s = bucket_call(options, bucket, HTTP_GET, query, NULL, NULL, resp_headers, &resp);
    if (aos_status_is_ok(s) &&
        oss_get_lifecycle_rule_parse_from_body(options->pool, &resp->body, lifecycle_rule_list) != AOSE_OK)
        xml_failed(s);
    return s;
}

aos_status_t *oss_delete_bucket_lifecycle(const oss_request_options_t *options, const aos_string_t *bucket,
                                          aos_table_t **resp_headers)
{
    aos_table_t *query = aos_table_make(options->pool, 1);
    /* This key limits the DELETE to the lifecycle rules; without it the call would equal
       oss_delete_bucket. */
    apr_table_add(query, "lifecycle", "");
    return bucket_call(options, bucket, HTTP_DELETE, query, NULL, NULL, resp_headers, NULL);
}

/* Fetches one page. params is input and output: prefix, delimiter, marker and max_ret shape the
   query, and the parse fills the lists, next_marker and truncated. To go on, pass next_marker as
   the marker of the next call. */
aos_status_t *oss_list_object(const oss_request_options_t *options, const aos_string_t *bucket,
                              oss_list_object_params_t *params, aos_table_t **resp_headers)
{
    aos_pool_t *p = options->pool;
    aos_http_response_t *resp = NULL;
    aos_table_t *query = aos_table_make(p, 4);
    /* Counted strings: the query table needs zero-terminated copies. */
    apr_table_add(query, "prefix", aos_pstrdup_string(p, &params->prefix));
    apr_table_add(query, "delimiter", aos_pstrdup_string(p, &params->delimiter));
    apr_table_add(query, "marker", aos_pstrdup_string(p, &params->marker));
    apr_table_add(query, "max-keys", apr_itoa(p, params->max_ret));
    aos_status_t *s = bucket_call(options, bucket, HTTP_GET, query, NULL, NULL, resp_headers, &resp);
    if (aos_status_is_ok(s) &&
        oss_list_objects_parse_from_body(p, &resp->body, &params->object_list, &params->common_prefix_list,
                                         &params->next_marker, &params->truncated) != AOSE_OK)
        xml_failed(s);
    return s;
}

/* Deletes the listed keys with one POST. With is_quiet set, or without a result list, the reply
   body is not parsed and deleted_object_list stays untouched. */
aos_status_t *oss_delete_objects(const oss_request_options_t *options, const aos_string_t *bucket,
                                 aos_list_t *object_list, int is_quiet, aos_table_t **resp_headers,
                                 aos_list_t *deleted_object_list)
{
    aos_pool_t *p = options->pool;
    aos_http_response_t *resp = NULL;
    aos_table_t *query = aos_table_make(p, 1);
    aos_table_t *headers = aos_table_make(p, 2);
    aos_list_t body;
    unsigned char md5[16];
    char b64[32];

    apr_table_add(query, "delete", "");
    aos_list_init(&body);
    build_delete_objects_body(p, object_list, is_quiet, &body);
    /* The digest must cover the same bytes that are sent, so the text is taken from the finished
       body, before bucket_call moves its chunks away. */
    char *text = aos_buf_list_content(p, &body);
    aos_get_md5(text, strlen(text), md5);
    aos_base64_encode(md5, 16, b64);
    apr_table_set(headers, "Content-Type", "application/x-www-form-urlencoded");
    apr_table_set(headers, "Content-MD5", b64);
    aos_status_t *s = bucket_call(options, bucket, HTTP_POST, query, headers, &body, resp_headers, &resp);
    if (aos_status_is_ok(s) && deleted_object_list != NULL && !is_quiet &&
        oss_delete_objects_parse_from_body(p, &resp->body, deleted_object_list) != AOSE_OK)
        xml_failed(s);
    return s;
}

/* Lists and deletes one page per pass. The pool in options is swapped for a child during a pass,
   so options must not be used elsewhere meanwhile. Returns the last completed pass's status, or
   NULL when even the first child pool cannot be made. With 1000 keys per page, 2500 matches take
   three passes if pages come back full. */
aos_status_t *oss_delete_objects_by_prefix(oss_request_options_t *options, const aos_string_t *bucket,
                                           const aos_string_t *prefix)
{
    aos_pool_t *parent = options->pool;
    aos_status_t *result = NULL;
    char *marker = apr_pstrdup(parent, "");

    for (;;) {
        aos_pool_t *subpool = NULL;
        if (aos_pool_create(&subpool, parent) != APR_SUCCESS) {
            aos_fatal_log("aos_pool_create failure.");
            break;
        }
        options->pool = subpool;
        oss_list_object_params_t *params = oss_create_list_object_params(subpool);
        params->prefix = *prefix;
        aos_str_set(&params->marker, marker);
        aos_status_t *s = oss_list_object(options, bucket, params, NULL);
        /* A failed or empty listing leaves this at 1, so the loop ends with the listing's status. */
        int stop = 1;
        if (aos_status_is_ok(s) && !aos_list_empty(&params->object_list)) {
            aos_list_t keys;
            aos_list_init(&keys);
            oss_list_object_content_t *c;
            aos_list_for_each_entry(oss_list_object_content_t, c, &params->object_list, node)
            {
                oss_object_key_t *k = oss_create_oss_object_key(subpool);
                /* Shares the key bytes with the listing; both live in subpool until the pass ends. */
                k->key = c->key;
                aos_list_add_tail(&k->node, &keys);
            }
            s = oss_delete_objects(options, bucket, &keys, 1, NULL, NULL);
            /* Stop at a failed pass, and when the marker would not move (an endless loop). */
            char *next = aos_pstrdup_string(parent, &params->next_marker);
            stop = !aos_status_is_ok(s) || !params->truncated || next[0] == '\0' || strcmp(next, marker) == 0;
            marker = next;
        }
        options->pool = parent;
        /* s lives in subpool, so it is duplicated before the destroy. */
        result = aos_status_dup(parent, s);
        aos_pool_destroy(subpool);
        if (stop)
            break;
    }
    return result;
}
