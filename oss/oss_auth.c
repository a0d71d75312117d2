/*
 * Signs requests with HMAC-SHA1 over a text made of the method, two content headers, the date, the
 * x-oss- headers and the resource with its signed parameters. oss_get_string_to_sign builds that
 * text in one growing pool buffer, which the two canonicalizing functions extend through a pointer
 * to the caller's pointer, since appending may move it. The Base64 signature then goes into an
 * Authorization header or, for a signed URL, into the query. The date must be in the headers
 * before the text is built.
 */
#include "oss_api.h"

#include <apr_sha1.h>
#include <stdio.h>
#include <stdlib.h>

/* Only parameters named here enter the signature; others, such as "prefix", are sent unsigned. The
   order is free because the chosen entries are sorted later. */
static const char *const g_s_oss_sub_resource_list[] = {
    "acl", "uploadId", "uploads", "partNumber", "response-content-type", "response-content-language",
    "response-expires", "response-cache-control", "response-content-disposition", "response-content-encoding",
    "append", "position", "lifecycle", "delete",
};
#define OSS_SUB_RESOURCE_COUNT (int)(sizeof g_s_oss_sub_resource_list / sizeof g_s_oss_sub_resource_list[0])

/* Indexed by http_method_e, so the order must follow that enum from HTTP_GET to HTTP_DELETE. */
static const char *const g_s_method[] = {"GET", "HEAD", "PUT", "POST", "DELETE"};

#define OSS_CANNONICALIZED_HEADER_PREFIX "x-oss-"
/* Length of "x-oss-" without its zero byte; change it together with the prefix. */
#define OSS_CANNONICALIZED_HEADER_PREFIX_LEN 6

/* Hashes the message behind one key pad, then hashes that 20-byte result behind the other pad, so
   the outer pass covers 64 + 20 = 84 bytes. An empty key works and leaves the pads constant. */
int HMAC_SHA1(unsigned char hmac[20], const unsigned char *key, int key_len, const unsigned char *msg, int msg_len)
{
    unsigned char kopad[64], kipad[64], digest[APR_SHA1_DIGESTSIZE];
    apr_sha1_ctx_t ctx;
    int i;

    /* SHA-1 works on 64-byte blocks. A longer key is replaced by its 20-byte digest, which also
       keeps the next loop inside the pads; a key of exactly 64 bytes is used as it is. */
    if (key_len > 64) {
        apr_sha1_init(&ctx);
        apr_sha1_update_binary(&ctx, key, (unsigned)key_len);
        apr_sha1_final(digest, &ctx);
        key = digest;
        key_len = APR_SHA1_DIGESTSIZE;
    }
    for (i = 0; i < key_len; ++i) {
        kopad[i] = key[i] ^ 0x5c;
        kipad[i] = key[i] ^ 0x36;
    }
    /* The key counts as padded with zero bytes, and zero XOR the constant is the constant itself. */
    for (; i < 64; ++i) {
        kopad[i] = 0x5c;
        kipad[i] = 0x36;
    }
    unsigned char inner[APR_SHA1_DIGESTSIZE];
    apr_sha1_init(&ctx);
    apr_sha1_update_binary(&ctx, kipad, 64);
    apr_sha1_update_binary(&ctx, msg, (unsigned)msg_len);
    apr_sha1_final(inner, &ctx);

    apr_sha1_init(&ctx);
    apr_sha1_update_binary(&ctx, kopad, 64);
    apr_sha1_update_binary(&ctx, inner, APR_SHA1_DIGESTSIZE);
    apr_sha1_final(hmac, &ctx);
    return 0;
}

static int is_oss_sub_resource(const char *str)
{
    for (int i = 0; i < OSS_SUB_RESOURCE_COUNT; ++i)
        if (apr_strnatcmp(g_s_oss_sub_resource_list[i], str) == 0)
            return 1;
    return 0;
}

/* Ignores case, as header names do, so "X-Oss-Acl" is also signed. */
static int is_oss_canonicalized_header(const char *str)
{
    return strncasecmp(str, OSS_CANNONICALIZED_HEADER_PREFIX, OSS_CANNONICALIZED_HEADER_PREFIX_LEN) == 0;
}

/* qsort passes pointers to the array elements, which are themselves pointers, hence the double
   indirection. */
static int natcase_cmp(const void *a, const void *b)
{
    return apr_strnatcasecmp(*(const char *const *)a, *(const char *const *)b);
}

static int sort_entry_cmp(const void *a, const void *b)
{
    const apr_table_entry_t *x = *(const apr_table_entry_t *const *)a;
    const apr_table_entry_t *y = *(const apr_table_entry_t *const *)b;
    return apr_strnatcasecmp(x->key, y->key);
}

/* Appends one "name:value" line per x-oss- header, sorted by name: "X-Oss-Acl" with "private"
   gives "x-oss-acl:private". Despite the const, the names inside the table are rewritten. */
int oss_get_canonicalized_headers(aos_pool_t *p, const aos_table_t *headers, aos_buf_t **buf)
{
    const apr_array_header_t *tarr = apr_table_elts(headers);
    apr_table_entry_t *telts = (apr_table_entry_t *)tarr->elts;
    /* Scratch space from malloc, not from the pool, so each return below must free it. */
    char *line = malloc(OSS_MAX_HEADER_LINE + 1);
    int rs = AOSE_OK;

    if (line == NULL) {
        aos_error_log("malloc %d memory failed.", OSS_MAX_HEADER_LINE + 1);
        return AOSE_OVER_MEMORY;
    }
    if (apr_is_empty_table(headers)) {
        free(line);
        return AOSE_OK;
    }
    /* Sized for the whole table, the upper bound on how many names can match. */
    const char **names = aos_palloc(p, sizeof(char *) * (size_t)tarr->nelts);
    int count = 0;
    for (int i = 0; i < tarr->nelts; ++i) {
        if (!is_oss_canonicalized_header(telts[i].key))
            continue;
        /* The key may be a literal: the entry gets a lower-cased copy instead. */
        aos_string_t lowered;
        aos_str_set(&lowered, apr_pstrdup(p, telts[i].key));
        aos_string_tolower(&lowered);
        /* Table lookups ignore case, so the apr_table_get below still finds the renamed entry. */
        telts[i].key = lowered.data;
        names[count++] = lowered.data;
    }
    qsort(names, (size_t)count, sizeof(char *), natcase_cmp);
    for (int i = 0; i < count; ++i) {
        aos_string_t value;
        aos_str_set(&value, apr_table_get(headers, names[i]));
        aos_strip_space(&value);
        int len = snprintf(line, OSS_MAX_HEADER_LINE + 1, "%s:%.*s", names[i], value.len, value.data ? value.data : "");
        if (len > OSS_MAX_HEADER_LINE) {
            aos_error_log("user meta header too many, %d > %d.", len, OSS_MAX_HEADER_LINE);
            rs = AOSE_INVALID_ARGUMENT;
            break;
        }
        /* The newline takes the place of the zero byte. At the maximum of 8192 characters it lands
           on index 8192, the last byte of the buffer, so the append must go by len. */
        line[len++] = '\n';
        *buf = aos_buf_append_string(p, *buf, line, len);
    }
    free(line);
    return rs;
}

/* Parameters uploadId=abc, partNumber=3 and max-keys=5 give "?partNumber=3&uploadId=abc": sorted
   by name, with the unlisted one left out. */
int oss_get_canonicalized_resource(aos_pool_t *p, const aos_table_t *params, aos_buf_t **buf)
{
    if (params == NULL || apr_is_empty_table(params))
        return AOSE_OK;
    const apr_array_header_t *tarr = apr_table_elts(params);
    const apr_table_entry_t *telts = (const apr_table_entry_t *)tarr->elts;
    const apr_table_entry_t **picked = aos_palloc(p, sizeof(apr_table_entry_t *) * (size_t)tarr->nelts);
    int count = 0;
    char entry[OSS_MAX_SUBRESOURCE_LEN + 1];

    for (int i = 0; i < tarr->nelts; ++i)
        if (is_oss_sub_resource(telts[i].key))
            picked[count++] = &telts[i];
    qsort(picked, (size_t)count, sizeof(apr_table_entry_t *), sort_entry_cmp);
    for (int i = 0; i < count; ++i) {
        char sep = i == 0 ? '?' : '&';
        const char *value = picked[i]->val;
        /* A parameter without a value is written as its bare name, "?acl" and not "?acl=". */
        int len = (value != NULL && value[0] != '\0')
                      ? snprintf(entry, sizeof entry, "%c%s=%s", sep, picked[i]->key, value)
                      : snprintf(entry, sizeof entry, "%c%s", sep, picked[i]->key);
        /* snprintf returns the length the full text would have had, so 1024 or more means the
           entry was cut and must not be signed. */
        if (len < 0 || len >= (int)sizeof entry) {
            aos_error_log("http query params too long, %s.", entry);
            return AOSE_INVALID_ARGUMENT;
        }
        *buf = aos_buf_append_string(p, *buf, entry, len);
    }
    return AOSE_OK;
}

/* A GET without content headers yields "GET", two empty lines, the date, any x-oss- lines and then
   "/b/k?acl". Absent content headers still leave their empty lines, since the receiver rebuilds
   the text by position. */
int oss_get_string_to_sign(aos_pool_t *p, http_method_e method, const aos_string_t *canon_res,
                           const aos_table_t *headers, const aos_table_t *params, aos_string_t *signstr)
{
    aos_buf_t *b = aos_create_buf(p, 1024);
    const char *value;
    int rs;

    aos_str_null(signstr);
    value = (method >= HTTP_GET && method <= HTTP_DELETE) ? g_s_method[method] : "UNKNOWN";
    b = aos_buf_append_string(p, b, value, (int)strlen(value));
    b = aos_buf_append_string(p, b, "\n", 1);

    value = apr_table_get(headers, "Content-MD5");
    if (value != NULL)
        b = aos_buf_append_string(p, b, value, (int)strlen(value));
    b = aos_buf_append_string(p, b, "\n", 1);

    value = apr_table_get(headers, "Content-Type");
    if (value != NULL)
        b = aos_buf_append_string(p, b, value, (int)strlen(value));
    b = aos_buf_append_string(p, b, "\n", 1);

    /* x-oss-date wins over Date, for clients that cannot set Date themselves. It also appears
       again among the x-oss- lines. */
    value = apr_table_get(headers, "x-oss-date");
    if (value == NULL)
        value = apr_table_get(headers, "Date");
    if (value == NULL || value[0] == '\0') {
        aos_error_log("http header date is empty.");
        return AOSE_INVALID_ARGUMENT;
    }
    b = aos_buf_append_string(p, b, value, (int)strlen(value));
    b = aos_buf_append_string(p, b, "\n", 1);

    if ((rs = oss_get_canonicalized_headers(p, headers, &b)) != AOSE_OK)
        return rs;
    b = aos_buf_append_string(p, b, canon_res->data, canon_res->len);
    if (params != NULL && (rs = oss_get_canonicalized_resource(p, params, &b)) != AOSE_OK)
        return rs;

    /* Taken only now, because each append above may have moved the buffer. */
    signstr->data = (char *)b->pos;
    signstr->len = (int)aos_buf_size(b);
    return AOSE_OK;
}

/* 20 bytes make 4 * 7 = 28 Base64 characters, plus the closing zero byte: 29. */
static void oss_sign(const aos_string_t *secret, const aos_string_t *signstr, char signature[29])
{
    unsigned char hmac[20];
    HMAC_SHA1(hmac, (const unsigned char *)secret->data, secret->len, (const unsigned char *)signstr->data,
              signstr->len);
    aos_base64_encode(hmac, 20, signature);
}

int oss_get_signed_headers(aos_pool_t *p, const aos_string_t *access_key_id, const aos_string_t *access_key_secret,
                           const aos_string_t *canon_res, aos_http_request_t *req)
{
    aos_string_t signstr;
    char signature[29];
    int rs = oss_get_string_to_sign(p, req->method, canon_res, req->headers, req->query_params, &signstr);
    if (rs != AOSE_OK)
        return rs;
    aos_debug_log("signstr:%.*s.", signstr.len, signstr.data);
    oss_sign(access_key_secret, &signstr, signature);
    /* apr_table_addn stores the pointer without copying, so the value must come from a pool that
       lives as long as the headers. */
    apr_table_addn(req->headers, "Authorization",
                   apr_psprintf(p, "OSS %.*s:%s", access_key_id->len, access_key_id->data, signature));
    return AOSE_OK;
}

int oss_sign_request(aos_http_request_t *req, const oss_config_t *config)
{
    char datestr[128];
    /* A request without a resource is signed as "/". */
    const char *resource = req->resource ? req->resource : "";
    if (strlen(resource) > OSS_MAX_RESOURCE_LEN) {
        aos_error_log("http resource too long, %s.", resource);
        return AOSE_INVALID_ARGUMENT;
    }
    aos_string_t canon_res;
    aos_str_set(&canon_res, apr_psprintf(req->pool, "/%s", resource));
    if (apr_table_get(req->headers, "x-oss-date") == NULL) {
        int rs = aos_get_gmt_str_time(datestr);
        if (rs != AOSE_OK)
            return rs;
        /* apr_table_set copies the value, so the local array may go out of scope. */
        apr_table_set(req->headers, "Date", datestr);
    }
    return oss_get_signed_headers(req->pool, &config->access_key_id, &config->access_key_secret, &canon_res, req);
}

int oss_get_signed_url(const oss_request_options_t *options, aos_http_request_t *req, const aos_string_t *expires,
                       aos_string_t *signed_url)
{
    aos_pool_t *p = options->pool;
    aos_string_t canon_res, signstr, querystr;
    char signature[29];
    char *expires_text = aos_pstrdup_string(p, expires);
    int rs;

    aos_str_set(&canon_res, apr_psprintf(p, "/%s", req->resource ? req->resource : ""));
    /* The expiry time takes the place of the date in the signed text. The headers must not contain
       x-oss-date, which would be signed instead. */
    apr_table_set(req->headers, "Date", expires_text);
    if ((rs = oss_get_string_to_sign(p, req->method, &canon_res, req->headers, req->query_params, &signstr)) !=
        AOSE_OK)
        return rs;
    oss_sign(&options->config->access_key_secret, &signstr, signature);
    /* These three are added after signing, as the signature cannot cover itself. */
    apr_table_set(req->query_params, "OSSAccessKeyId", aos_pstrdup_string(p, &options->config->access_key_id));
    apr_table_set(req->query_params, "Expires", expires_text);
    apr_table_set(req->query_params, "Signature", signature);

    /* Each of up to 2048 source bytes can grow to three characters ("%20"), plus the zero byte:
       6145. */
    char *uristr = aos_palloc(p, 2048 * 3 + 1);
    if ((rs = aos_url_encode(uristr, req->uri ? req->uri : "", 2048)) != AOSE_OK)
        return rs;
    if ((rs = aos_query_params_to_string(p, req->query_params, &querystr)) != AOSE_OK)
        return rs;
    /* Nothing is printed between path and query, so querystr has to bring its own "?". */
    aos_str_set(signed_url, apr_psprintf(p, "%s%s/%s%.*s", (req->proto && req->proto[0]) ? req->proto : "http://",
                                         req->host, uristr, querystr.len, querystr.data ? querystr.data : ""));
    return AOSE_OK;
}
