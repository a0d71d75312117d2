/*
 * Supplies what the bucket and object calls are built from: zeroed parameter structs with
 * defaults, request addressing, content types, signing and file bodies. A request passes through
 * in a fixed order: oss_init_request creates it and adds the token, the uri functions choose host
 * and path, a body function attaches data, and oss_process_request signs and sends. Signing comes
 * last because it must see the final headers and address. Memory comes from the given pool and is
 * not freed singly, but open files have an owner flag that decides who closes them.
 */
#include "oss_api.h"

#include <stdio.h>

/* The zero fill matters: sts_token.data stays NULL, which means no token header is sent until the
   caller sets one. The endpoint has to be filled in before use. */
oss_config_t *oss_config_create(aos_pool_t *p)
{
    return aos_pcalloc(p, sizeof(oss_config_t));
}

/* With a NULL pool, a new root pool is made and kept in options->pool; the caller then has to
   destroy it, which also frees options. config and ctl start out NULL and must be set before a
   request is made. */
oss_request_options_t *oss_request_options_create(aos_pool_t *p)
{
    if (p == NULL && aos_pool_create(&p, NULL) != APR_SUCCESS) {
        aos_fatal_log("aos_pool_create failure.");
        return NULL;
    }
    oss_request_options_t *options = aos_pcalloc(p, sizeof(oss_request_options_t));
    options->pool = p;
    return options;
}

/* Empty strings instead of NULL let a caller leave out prefix, marker or delimiter and still pass
   the struct straight to oss_list_object. */
oss_list_object_params_t *oss_create_list_object_params(aos_pool_t *p)
{
    oss_list_object_params_t *params = aos_pcalloc(p, sizeof(oss_list_object_params_t));
    aos_list_init(&params->object_list);
    aos_list_init(&params->common_prefix_list);
    aos_str_set(&params->prefix, "");
    aos_str_set(&params->marker, "");
    aos_str_set(&params->delimiter, "");
    /* Starts as 1 so that a loop of the form "while truncated" enters its first pass; the parsed
       reply then sets the real value. */
    params->truncated = 1;
    params->max_ret = 1000;
    return params;
}

/* The node is linked to itself, ready to be added to a list; the remaining fields are zero until
   filled in. */
oss_list_object_content_t *oss_create_list_object_content(aos_pool_t *p)
{
    oss_list_object_content_t *c = aos_pcalloc(p, sizeof(*c));
    aos_list_init(&c->node);
    return c;
}

oss_list_object_common_prefix_t *oss_create_list_object_common_prefix(aos_pool_t *p)
{
    oss_list_object_common_prefix_t *c = aos_pcalloc(p, sizeof(*c));
    aos_list_init(&c->node);
    return c;
}

oss_lifecycle_rule_content_t *oss_create_lifecycle_rule_content(aos_pool_t *p)
{
    oss_lifecycle_rule_content_t *c = aos_pcalloc(p, sizeof(*c));
    aos_list_init(&c->node);
    aos_str_set(&c->id, "");
    aos_str_set(&c->prefix, "");
    aos_str_set(&c->status, "");
    aos_str_set(&c->date, "");
    /* Not zero, so that a rule whose days were never set can be told from one with a small count. */
    c->days = INT_MAX;
    return c;
}

/* The caller sets key and links node into the list given to oss_delete_objects, as the prefix
   delete does. */
oss_object_key_t *oss_create_oss_object_key(aos_pool_t *p)
{
    oss_object_key_t *c = aos_pcalloc(p, sizeof(*c));
    aos_list_init(&c->node);
    return c;
}

oss_list_part_content_t *oss_create_list_part_content(aos_pool_t *p)
{
    oss_list_part_content_t *c = aos_pcalloc(p, sizeof(*c));
    aos_list_init(&c->node);
    return c;
}

oss_list_multipart_upload_content_t *oss_create_list_multipart_upload_content(aos_pool_t *p)
{
    oss_list_multipart_upload_content_t *c = aos_pcalloc(p, sizeof(*c));
    aos_list_init(&c->node);
    return c;
}

oss_complete_part_content_t *oss_create_complete_part_content(aos_pool_t *p)
{
    oss_complete_part_content_t *c = aos_pcalloc(p, sizeof(*c));
    aos_list_init(&c->node);
    return c;
}

/* Markers start empty, so the first request begins at the first part. truncated starts as 1 for
   the same loop pattern as in the object listing. */
oss_list_upload_part_params_t *oss_create_list_upload_part_params(aos_pool_t *p)
{
    oss_list_upload_part_params_t *c = aos_pcalloc(p, sizeof(*c));
    aos_list_init(&c->part_list);
    aos_str_set(&c->part_number_marker, "");
    aos_str_set(&c->next_part_number_marker, "");
    c->max_ret = 1000;
    c->truncated = 1;
    return c;
}

/* Paging here needs two markers, key and upload id, since one key can have several uploads in
   progress; carry both forward between pages. */
oss_list_multipart_upload_params_t *oss_create_list_multipart_upload_params(aos_pool_t *p)
{
    oss_list_multipart_upload_params_t *c = aos_pcalloc(p, sizeof(*c));
    aos_list_init(&c->upload_list);
    aos_str_set(&c->prefix, "");
    aos_str_set(&c->key_marker, "");
    aos_str_set(&c->upload_id_marker, "");
    aos_str_set(&c->delimiter, "");
    aos_str_set(&c->next_key_marker, "");
    aos_str_set(&c->next_upload_id_marker, "");
    c->max_ret = 1000;
    c->truncated = 1;
    return c;
}

/* Reads an int at the very start of each element, so a struct sorted with this must keep its
   number as the first member. */
int part_sort_cmp(const void *a, const void *b)
{
    return *(const int *)a > *(const int *)b ? 1 : -1;
}

/* Checks for four dotted numbers from 0 to 255; a last number of 256 is refused. sscanf stops
   after the fourth number, so a port behind it does not matter, which lets split_endpoint pass the
   host with its port. */
int is_valid_ip(const char *str)
{
    int a, b, c, d;
    if (str == NULL || sscanf(str, "%d.%d.%d.%d", &a, &b, &c, &d) != 4)
        return 0;
    return a >= 0 && a <= 255 && b >= 0 && b <= 255 && c >= 0 && c <= 255 && d >= 0 && d <= 255;
}

/* Scheme and host part of the endpoint; the endpoint is a counted string, so both are copies. */
static void split_endpoint(const oss_request_options_t *options, aos_http_request_t *req, const char **host)
{
    /* A copy of the struct: moving data and len below leaves the shared config unchanged. */
    aos_string_t endpoint = options->config->endpoint;
    const char *proto = "";
    if (aos_starts_with(&endpoint, "https://"))
        proto = "https://";
    else if (aos_starts_with(&endpoint, "http://"))
        proto = "http://";
    /* Zero when the endpoint names no scheme, 7 for http and 8 for https; the host text starts
       that many bytes in. */
    int n = (int)strlen(proto);
    endpoint.data += n;
    endpoint.len -= n;
    req->proto = (char *)proto;
    *host = aos_pstrdup_string(options->pool, &endpoint);
}

/* Chooses where the bucket name goes. For bucket photos, key a.png and host h, the normal form is
   host photos.h with uri a.png. A numeric host cannot take a name in front, so the uri becomes
   photos/a.png. A cname host already stands for the bucket, so host and uri stay plain. */
void oss_get_object_uri(const oss_request_options_t *options, const aos_string_t *bucket,
                        const aos_string_t *object, aos_http_request_t *req)
{
    aos_pool_t *p = options->pool;
    const char *host;
    char *b = aos_pstrdup_string(p, bucket);
    char *o = aos_pstrdup_string(p, object);
    split_endpoint(options, req, &host);
    /* The resource names bucket and key in the same form for the three layouts, independent of how
       host and uri are split. */
    req->resource = apr_psprintf(p, "%s/%s", b, o);
    if (options->config->is_cname) {
        req->host = (char *)host;
        req->uri = o;
    } else if (is_valid_ip(host)) {
        req->host = (char *)host;
        req->uri = apr_psprintf(p, "%s/%s", b, o);
    } else {
        req->host = apr_psprintf(p, "%s.%s", b, host);
        req->uri = o;
    }
}

/* The bucket-level counterpart: normally the bucket goes into the host and uri is empty. With a
   cname or numeric host, the host is left alone and the bucket becomes the uri. */
void oss_get_bucket_uri(const oss_request_options_t *options, const aos_string_t *bucket, aos_http_request_t *req)
{
    aos_pool_t *p = options->pool;
    const char *host;
    char *b = aos_pstrdup_string(p, bucket);
    split_endpoint(options, req, &host);
    int ip = is_valid_ip(host);
    req->resource = ip ? b : apr_psprintf(p, "%s/", b);
    if (!options->config->is_cname && !ip) {
        req->host = apr_psprintf(p, "%s.%s", b, host);
        req->uri = "";
    } else {
        req->host = (char *)host;
        req->uri = b;
    }
}

/* One row of the lookup table; the suffix is stored without its dot, as the lookup passes the text
   after the dot. */
typedef struct {
    const char *suffix;
    const char *type;
} oss_content_type_t;

/* Searched from the top, so with a repeated suffix the first row would win. Several rows may share
   a type. */
static const oss_content_type_t file_type[] = {
    {"html", "text/html"}, {"htm", "text/html"}, {"shtml", "text/html"}, {"css", "text/css"},
    {"xml", "text/xml"}, {"gif", "image/gif"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"}, {"atom", "application/atom+xml"}, {"rss", "application/rss+xml"},
    {"mml", "text/mathml"}, {"txt", "text/plain"}, {"jad", "text/vnd.sun.j2me.app-descriptor"},
    {"wml", "text/vnd.wap.wml"}, {"htc", "text/x-component"}, {"png", "image/png"}, {"tif", "image/tiff"},
    {"tiff", "image/tiff"}, {"wbmp", "image/vnd.wap.wbmp"}, {"ico", "image/x-icon"}, {"jng", "image/x-jng"},
    {"bmp", "image/x-ms-bmp"}, {"svg", "image/svg+xml"}, {"svgz", "image/svg+xml"}, {"webp", "image/webp"},
    {"jar", "application/java-archive"}, {"war", "application/java-archive"}, {"ear", "application/java-archive"},
    {"hqx", "application/mac-binhex40"}, {"doc", "application/msword"}, {"pdf", "application/pdf"},
    {"ps", "application/postscript"}, {"eps", "application/postscript"}, {"ai", "application/postscript"},
    {"rtf", "application/rtf"}, {"xls", "application/vnd.ms-excel"}, {"ppt", "application/vnd.ms-powerpoint"},
    {"wmlc", "application/vnd.wap.wmlc"}, {"kml", "application/vnd.google-earth.kml+xml"},
    {"kmz", "application/vnd.google-earth.kmz"}, {"7z", "application/x-7z-compressed"},
    {"cco", "application/x-cocoa"}, {"jardiff", "application/x-java-archive-diff"},
    {"jnlp", "application/x-java-jnlp-file"}, {"run", "application/x-makeself"}, {"pl", "application/x-perl"},
    {"pm", "application/x-perl"}, {"prc", "application/x-pilot"}, {"pdb", "application/x-pilot"},
    {"rar", "application/x-rar-compressed"}, {"rpm", "application/x-redhat-package-manager"},
    {"sea", "application/x-sea"}, {"swf", "application/x-shockwave-flash"}, {"sit", "application/x-stuffit"},
    {"tcl", "application/x-tcl"}, {"tk", "application/x-tcl"}, {"der", "application/x-x509-ca-cert"},
    {"pem", "application/x-x509-ca-cert"}, {"crt", "application/x-x509-ca-cert"},
    {"xpi", "application/x-xpinstall"}, {"xhtml", "application/xhtml+xml"}, {"zip", "application/zip"},
    {"wgz", "application/x-nokia-widget"}, {"bin", "application/octet-stream"},
    {"exe", "application/octet-stream"}, {"dll", "application/octet-stream"}, {"deb", "application/octet-stream"},
    {"dmg", "application/octet-stream"}, {"eot", "application/octet-stream"}, {"iso", "application/octet-stream"},
    {"img", "application/octet-stream"}, {"msi", "application/octet-stream"}, {"msp", "application/octet-stream"},
    {"msm", "application/octet-stream"}, {"mid", "audio/midi"}, {"midi", "audio/midi"}, {"kar", "audio/midi"},
    {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"}, {"m4a", "audio/x-m4a"}, {"ra", "audio/x-realaudio"},
    {"3gpp", "video/3gpp"}, {"3gp", "video/3gpp"}, {"mp4", "video/mp4"}, {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"}, {"mov", "video/quicktime"}, {"webm", "video/webm"}, {"flv", "video/x-flv"},
    {"m4v", "video/x-m4v"}, {"mng", "video/x-mng"}, {"asx", "video/x-ms-asf"}, {"asf", "video/x-ms-asf"},
    {"wmv", "video/x-ms-wmv"}, {"avi", "video/x-msvideo"}, {"ts", "video/MP2T"},
    {"m3u8", "application/x-mpegURL"}, {"apk", "application/vnd.android.package-archive"},
};

/* Ignores case, so JPG and jpg both give image/jpeg. An unknown suffix falls back to the generic
   binary type, so the result is not NULL; suffix itself must not be NULL. */
const char *oss_get_content_type_by_suffix(const char *suffix)
{
    for (size_t i = 0; i < sizeof file_type / sizeof file_type[0]; ++i)
        if (strcasecmp(file_type[i].suffix, suffix) == 0)
            return file_type[i].type;
    return "application/octet-stream";
}

static const char *oss_get_content_type(const char *name)
{
    /* Uses the last dot: archive.tar.gz is looked up as gz, which has no row, and gets the generic
       type. So does a name without a dot. */
    const char *dot = name ? strrchr(name, '.') : NULL;
    return dot ? oss_get_content_type_by_suffix(dot + 1) : "application/octet-stream";
}

/* Fills in Content-Type only when it is absent, so the caller's choice wins. A non-empty file name
   is used even if it has no suffix: file data with key b.png gives the generic type. With neither
   name, no header is set. */
void set_content_type(const char *file_name, const char *key, aos_table_t *headers)
{
    if (apr_table_get(headers, "Content-Type") != NULL)
        return;
    const char *name = (file_name && file_name[0]) ? file_name : key;
    if (name == NULL || name[0] == '\0')
        return;
    apr_table_set(headers, "Content-Type", oss_get_content_type(name));
}

/* Offers the same rule to callers under another name. */
void oss_headers_add_content_type(aos_table_t *headers, const char *file_name, const char *key)
{
    set_content_type(file_name, key, headers);
}

/* Creates both objects and stores the given tables by pointer, so headers added later but before
   signing still count. config must be set, and headers must not be NULL when a token is
   configured. */
void oss_init_request(const oss_request_options_t *options, http_method_e method, aos_http_request_t **req,
                      aos_table_t *params, aos_table_t *headers, aos_http_response_t **resp)
{
    *req = aos_http_request_create(options->pool);
    *resp = aos_http_response_create(options->pool);
    (*req)->method = method;
    /* An empty token still goes out (and is signed): the text is there, only empty. */
    if (options->config->sts_token.data != NULL)
        apr_table_set(headers, "x-oss-security-token", aos_pstrdup_string(options->pool, &options->config->sts_token));
    (*req)->headers = headers;
    (*req)->query_params = params;
}

/* The address step writes into *req, so it has to follow the creation. */
void oss_init_bucket_request(const oss_request_options_t *options, const aos_string_t *bucket,
                             http_method_e method, aos_http_request_t **req, aos_table_t *params,
                             aos_table_t *headers, aos_http_response_t **resp)
{
    oss_init_request(options, method, req, params, headers, resp);
    oss_get_bucket_uri(options, bucket, *req);
}

void oss_init_object_request(const oss_request_options_t *options, const aos_string_t *bucket,
                             const aos_string_t *object, http_method_e method, aos_http_request_t **req,
                             aos_table_t *params, aos_table_t *headers, aos_http_response_t **resp)
{
    oss_init_request(options, method, req, params, headers, resp);
    oss_get_object_uri(options, bucket, object, *req);
}

/* Closes a file only if this buffer owns it. Clearing file and owner makes a second call harmless
   and keeps later code from using the closed handle. */
static void close_owned_file(aos_file_buf_t *fb)
{
    if (fb != NULL && fb->owner && fb->file != NULL) {
        apr_file_close(fb->file);
        fb->file = NULL;
        fb->owner = 0;
    }
}

/* Signs, then sends. A signing failure comes back as a client error status without any network
   traffic, so callers handle it like other failed calls. */
aos_status_t *oss_process_request(const oss_request_options_t *options, aos_http_request_t *req,
                                  aos_http_response_t *resp)
{
    int res = oss_sign_request(req, options->config);
    if (res != AOSE_OK) {
        /* The transport closes a body file once the exchange ends; a request refused here
         * never gets there. */
        if (req != NULL)
            close_owned_file(req->file_buf);
        if (resp != NULL)
            close_owned_file(resp->file_buf);
        aos_status_t *s = aos_status_create(options->pool);
        s->code = res;
        s->error_code = AOS_CLIENT_ERROR_CODE;
        return s;
    }
    return aos_http_send_request(options->ctl, req, resp);
}

/* The length is counted on the request's list after the move, because the chunks are no longer in
   buffer then. */
void oss_write_request_body_from_buffer(aos_list_t *buffer, aos_http_request_t *req)
{
    aos_list_movelist(buffer, &req->body);
    req->body_len = aos_buf_list_len(&req->body);
}

/* Attaches a whole file as the body. The file stays open after the return, to be read during the
   send. req is changed only after a successful open, so a failure leaves it as it was. */
int oss_write_request_body_from_file(aos_pool_t *p, const aos_string_t *filename, aos_http_request_t *req)
{
    char *name = aos_pstrdup_string(p, filename);
    aos_file_buf_t *fb = aos_create_file_buf(p);
    int res = aos_open_file_for_read(p, name, fb);
    if (res != AOSE_OK) {
        aos_error_log("Open read file fail, filename:%s\n", name);
        return res;
    }
    req->body_len = fb->file_last;
    req->file_path = name;
    req->file_buf = fb;
    req->type = BODY_IN_FILE;
    req->read_body = aos_read_http_body_file;
    return AOSE_OK;
}

/* Attaches one slice of a file, as needed for uploading a part. */
int oss_write_request_body_from_upload_file(aos_pool_t *p, const aos_string_t *filename, int64_t start,
                                            int64_t end, aos_http_request_t *req)
{
    char *name = aos_pstrdup_string(p, filename);
    aos_file_buf_t *fb = aos_create_file_buf(p);
    int res = aos_open_file_for_range_read(p, name, start, end, fb);
    if (res != AOSE_OK) {
        aos_error_log("Open read file fail, filename:%s\n", name);
        return res;
    }
    /* Taken from the opened range and not from the arguments, so the announced length agrees with
       the positions the reader uses; positions 100 and 300 give 200 bytes. */
    req->body_len = fb->file_last - fb->file_pos;
    req->file_path = name;
    req->file_buf = fb;
    req->type = BODY_IN_FILE;
    req->read_body = aos_read_http_body_file;
    return AOSE_OK;
}

/* Directs the reply body into a file. Must run before the request is sent, and like the read
   variants it touches resp only once the file is open. */
int oss_init_read_response_body_to_file(aos_pool_t *p, const aos_string_t *filename, aos_http_response_t *resp)
{
    char *name = aos_pstrdup_string(p, filename);
    aos_file_buf_t *fb = aos_create_file_buf(p);
    int res = aos_open_file_for_write(p, name, fb);
    if (res != AOSE_OK) {
        aos_error_log("Open write file fail, filename:%s\n", name);
        return res;
    }
    resp->file_path = name;
    resp->file_buf = fb;
    resp->write_body = aos_write_http_body_file;
    resp->type = BODY_IN_FILE;
    return AOSE_OK;
}

/* Raises the part size when the file would need more than 10000 parts, and otherwise leaves it
   alone. The plus one makes up for the division rounding down: 25000 bytes with part size 1 gives
   25000 / 10000 + 1 = 3, so 8334 parts, while a plain 2 would need 12500. */
void oss_get_part_size(int64_t filesize, int64_t *part_size)
{
    if (filesize > (*part_size) * 10000) {
        *part_size = filesize / 10000 + 1;
        aos_warn_log("Part number larger than max limit, part size Changed to:%" APR_INT64_T_FMT "\n", *part_size);
    }
}
