/*
 * Declares the records a caller fills in or reads back and the functions that turn them into
 * signed requests. The steps have a fixed order: address, query parameters and headers must be
 * complete in the request before it is signed, because the signature covers the method, the
 * resource, the date and some of the headers and parameters. Signing works on the request in place
 * and builds its text in a pool. Listings use intrusive lists whose heads sit inside the parameter
 * records.
 */
#ifndef OSS_API_H
#define OSS_API_H
/* The operation layer of the object-storage client: configuration, request options, addresses,
 * signing, XML bodies and the bucket and object operations. Every operation takes the request
 * options first, builds one request in the options' pool, signs it, sends it through the
 * options' controller and returns a status record. */
#include "aos_http_io.h"

#include <limits.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Signing reads the credentials by their length, so they need no closing zero byte, but len must
   be exact: a stray newline counted in the secret changes every signature. */
typedef struct {
    aos_string_t endpoint;
    aos_string_t access_key_id;
    aos_string_t access_key_secret;
    /* Signing does not read this field. A token becomes part of the signed text only when it is
       already among the request headers under an x-oss- name. */
    aos_string_t sts_token;
    int is_cname;
} oss_config_t;

/* Holds pointers, so two option records can share one configuration. A signed URL is allocated
   from pool and is valid only as long as that pool; oss_get_signed_url uses config and pool
   without a null check. */
typedef struct {
    oss_config_t *config;
    aos_http_controller_t *ctl;
    aos_pool_t *pool;
} oss_request_options_t;

/* The values are fixed by hand, and zero is the private setting, so a field of this type in zeroed
   memory reads as private. */
typedef enum {
    OSS_ACL_PRIVATE = 0,
    OSS_ACL_PUBLIC_READ = 1,
    OSS_ACL_PUBLIC_READ_WRITE = 2,
} oss_acl_e;

/* A record has a single link and can therefore be in one list at a time; take it out with
   aos_list_del before adding it to another. */
typedef struct {
    aos_list_t node;
    aos_string_t key;
    aos_string_t last_modified;
    aos_string_t etag;
    /* Kept as text like the other values, so it must be converted before any arithmetic, with a
       64-bit type for objects of 2 GB or more. */
    aos_string_t size;
    aos_string_t owner_id;
    aos_string_t owner_display_name;
} oss_list_object_content_t;

typedef struct {
    aos_list_t node;
    aos_string_t prefix;
} oss_list_object_common_prefix_t;

/* Carries both the question (prefix, marker, delimiter, max_ret) and the answer (the remaining
   fields). Do not copy it by value: an empty list head points to itself, and the head in a copy
   would still point into the old record, so a walk over the copy would not find its end. */
typedef struct {
    aos_string_t prefix;
    aos_string_t marker;
    aos_string_t delimiter;
    int max_ret;
    int truncated;
    aos_string_t next_marker;
    /* Zeroed memory is not an empty list. Both heads need aos_list_init before use, since
       aos_list_empty compares next with the head's own address and aos_list_add_tail writes
       through prev. */
    aos_list_t object_list;
    aos_list_t common_prefix_list;
} oss_list_object_params_t;

typedef struct {
    aos_list_t node;
    aos_string_t id;
    aos_string_t prefix;
    aos_string_t status;
    int days;
    aos_string_t date;
} oss_lifecycle_rule_content_t;

typedef struct {
    aos_list_t node;
    aos_string_t key;
} oss_object_key_t;

typedef struct {
    aos_list_t node;
    /* Being text, part numbers must be compared as numbers: plain strcmp puts "10" before "2". */
    aos_string_t part_number;
    aos_string_t size;
    aos_string_t etag;
    aos_string_t last_modified;
} oss_list_part_content_t;

typedef struct {
    aos_list_t node;
    aos_string_t key;
    aos_string_t upload_id;
    aos_string_t initiated;
} oss_list_multipart_upload_content_t;

/* Pairs a part number with the etag of that part, the two values needed to name an uploaded part
   when the upload is completed. */
typedef struct {
    aos_list_t node;
    aos_string_t part_number;
    aos_string_t etag;
} oss_complete_part_content_t;

typedef struct {
    aos_string_t part_number_marker;
    int max_ret;
    int truncated;
    aos_string_t next_part_number_marker;
    /* This head is part of the record, so the record must stay in memory and at the same address
       while its parts are in use. */
    aos_list_t part_list;
} oss_list_upload_part_params_t;

/* One key can have several unfinished uploads, so a position in this listing takes a key marker
   and an upload id marker together; carry both next_ values over when asking for a following page. */
typedef struct {
    aos_string_t prefix;
    aos_string_t key_marker;
    aos_string_t upload_id_marker;
    aos_string_t delimiter;
    int max_ret;
    int truncated;
    aos_string_t next_key_marker;
    aos_string_t next_upload_id_marker;
    aos_list_t upload_list;
} oss_list_multipart_upload_params_t;

/* Records and options. */
oss_config_t *oss_config_create(aos_pool_t *p);
/* The creators have no matching destroy functions: a record lives until its pool is cleared or
   destroyed, and must not be passed to free. */
oss_request_options_t *oss_request_options_create(aos_pool_t *p);
oss_list_object_params_t *oss_create_list_object_params(aos_pool_t *p);
oss_list_object_content_t *oss_create_list_object_content(aos_pool_t *p);
oss_list_object_common_prefix_t *oss_create_list_object_common_prefix(aos_pool_t *p);
oss_lifecycle_rule_content_t *oss_create_lifecycle_rule_content(aos_pool_t *p);
oss_object_key_t *oss_create_oss_object_key(aos_pool_t *p);
oss_list_part_content_t *oss_create_list_part_content(aos_pool_t *p);
oss_list_multipart_upload_content_t *oss_create_list_multipart_upload_content(aos_pool_t *p);
oss_complete_part_content_t *oss_create_complete_part_content(aos_pool_t *p);
oss_list_upload_part_params_t *oss_create_list_upload_part_params(aos_pool_t *p);
oss_list_multipart_upload_params_t *oss_create_list_multipart_upload_params(aos_pool_t *p);
/* Has the signature qsort expects, which works on arrays, so a linked part list must first be laid
   out as an array. */
int part_sort_cmp(const void *a, const void *b);

/* Addresses, bodies and content types. */
int is_valid_ip(const char *str);
/* Signing puts a slash before req->resource, and oss_get_signed_url puts one between host and
   req->uri, so both are expected without a leading slash: resource "b/k" is signed as "/b/k". */
void oss_get_object_uri(const oss_request_options_t *options, const aos_string_t *bucket,
                        const aos_string_t *object, aos_http_request_t *req);
void oss_get_bucket_uri(const oss_request_options_t *options, const aos_string_t *bucket, aos_http_request_t *req);
/* Content-Type is one of the signed lines. It must be settled before signing; adding or changing
   it afterwards makes the signature wrong. */
void oss_headers_add_content_type(aos_table_t *headers, const char *file_name, const char *key);
const char *oss_get_content_type_by_suffix(const char *suffix);
void set_content_type(const char *file_name, const char *key, aos_table_t *headers);
/* req and resp are addresses of the caller's pointers, through which the new request and response
   are handed back. */
void oss_init_request(const oss_request_options_t *options, http_method_e method, aos_http_request_t **req,
                      aos_table_t *params, aos_table_t *headers, aos_http_response_t **resp);
void oss_init_bucket_request(const oss_request_options_t *options, const aos_string_t *bucket,
                             http_method_e method, aos_http_request_t **req, aos_table_t *params,
                             aos_table_t *headers, aos_http_response_t **resp);
void oss_init_object_request(const oss_request_options_t *options, const aos_string_t *bucket,
                             const aos_string_t *object, http_method_e method, aos_http_request_t **req,
                             aos_table_t *params, aos_table_t *headers, aos_http_response_t **resp);
aos_status_t *oss_process_request(const oss_request_options_t *options, aos_http_request_t *req,
                                  aos_http_response_t *resp);
void oss_write_request_body_from_buffer(aos_list_t *buffer, aos_http_request_t *req);
int oss_write_request_body_from_file(aos_pool_t *p, const aos_string_t *filename, aos_http_request_t *req);
/* start and end are 64-bit so that parts beyond the first 2 GB of a file can be addressed. */
int oss_write_request_body_from_upload_file(aos_pool_t *p, const aos_string_t *filename, int64_t start,
                                            int64_t end, aos_http_request_t *req);
int oss_init_read_response_body_to_file(aos_pool_t *p, const aos_string_t *filename, aos_http_response_t *resp);
void oss_get_part_size(int64_t filesize, int64_t *part_size);

/* Signing. */
#define OSS_MAX_RESOURCE_LEN 2046
/* Longest "name:value" text of one x-oss- header, not counting the newline that follows it in the
   signed text. */
#define OSS_MAX_HEADER_LINE 8192
/* Longest single parameter entry, counting its leading "?" or "&": "?acl" uses 4 of the 1023
   characters. The limit is per entry, not for the whole query. */
#define OSS_MAX_SUBRESOURCE_LEN 1023
/* Writes 20 raw bytes, not text. Key and message are taken by length, so zero bytes inside them
   are allowed. */
int HMAC_SHA1(unsigned char hmac[20], const unsigned char *key, int key_len, const unsigned char *msg, int msg_len);
/* Changes req: it sets Date unless x-oss-date is present, lower-cases the names of x-oss- headers
   and adds Authorization. */
int oss_sign_request(aos_http_request_t *req, const oss_config_t *config);
/* Expects canon_res with its leading slash and a date already in the headers. It adds
   Authorization without replacing an earlier one, so call it once per request. */
int oss_get_signed_headers(aos_pool_t *p, const aos_string_t *access_key_id, const aos_string_t *access_key_secret,
                           const aos_string_t *canon_res, aos_http_request_t *req);
/* On success signstr points into a pool buffer and is not zero-terminated, so use its len; on
   failure it is left null. */
int oss_get_string_to_sign(aos_pool_t *p, http_method_e method, const aos_string_t *canon_res,
                           const aos_table_t *headers, const aos_table_t *params, aos_string_t *signstr);
/* buf is read and written: appending may move the buffer, so afterwards use *buf and not an older
   copy of the pointer. */
int oss_get_canonicalized_headers(aos_pool_t *p, const aos_table_t *headers, aos_buf_t **buf);
int oss_get_canonicalized_resource(aos_pool_t *p, const aos_table_t *params, aos_buf_t **buf);
/* Both req->headers and req->query_params must exist, because the function writes to them. The
   access key id, expiry and signature stay in query_params after the call. */
int oss_get_signed_url(const oss_request_options_t *options, aos_http_request_t *req, const aos_string_t *expires,
                       aos_string_t *signed_url);

/* XML bodies. */
int oss_list_objects_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_list_t *object_list,
                                     aos_list_t *common_prefix_list, aos_string_t *marker, int *truncated);
int oss_acl_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_string_t *oss_acl);
/* The caller supplies the list head, which must be initialised first; the same list type serves
   for sending rules in build_lifecycle_xml. */
int oss_get_lifecycle_rule_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_list_t *lifecycle_rule_list);
int oss_upload_id_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_string_t *upload_id);
int oss_list_parts_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_list_t *part_list,
                                   aos_string_t *part_number_marker, int *truncated);
int oss_list_multipart_uploads_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_list_t *upload_list,
                                               aos_string_t *key_marker, aos_string_t *upload_id_marker,
                                               int *truncated);
int oss_delete_objects_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_list_t *object_list);
char *build_lifecycle_xml(aos_pool_t *p, aos_list_t *lifecycle_rule_list);
char *build_complete_multipart_upload_xml(aos_pool_t *p, aos_list_t *bc);
/* quiet is text here, whereas build_delete_objects_body takes a number. */
char *build_objects_xml(aos_pool_t *p, aos_list_t *object_list, const char *quiet);
/* The _body builders deliver their result through a list, the form in which
   oss_write_request_body_from_buffer accepts a body; the _xml builders return a string. */
void build_lifecycle_body(aos_pool_t *p, aos_list_t *lifecycle_rule_list, aos_list_t *body);
void build_complete_multipart_upload_body(aos_pool_t *p, aos_list_t *part_list, aos_list_t *body);
void build_delete_objects_body(aos_pool_t *p, aos_list_t *object_list, int is_quiet, aos_list_t *body);

/* Bucket operations. */
aos_status_t *oss_create_bucket(const oss_request_options_t *options, const aos_string_t *bucket, oss_acl_e oss_acl,
                                aos_table_t **resp_headers);
aos_status_t *oss_delete_bucket(const oss_request_options_t *options, const aos_string_t *bucket,
                                aos_table_t **resp_headers);
aos_status_t *oss_put_bucket_acl(const oss_request_options_t *options, const aos_string_t *bucket,
                                 oss_acl_e oss_acl, aos_table_t **resp_headers);
aos_status_t *oss_get_bucket_acl(const oss_request_options_t *options, const aos_string_t *bucket,
                                 aos_string_t *oss_acl, aos_table_t **resp_headers);
aos_status_t *oss_put_bucket_lifecycle(const oss_request_options_t *options, const aos_string_t *bucket,
                                       aos_list_t *lifecycle_rule_list, aos_table_t **resp_headers);
aos_status_t *oss_get_bucket_lifecycle(const oss_request_options_t *options, const aos_string_t *bucket,
                                       aos_list_t *lifecycle_rule_list, aos_table_t **resp_headers);
aos_status_t *oss_delete_bucket_lifecycle(const oss_request_options_t *options, const aos_string_t *bucket,
                                          aos_table_t **resp_headers);
/* params is not const because the record also has the fields for the results. */
aos_status_t *oss_list_object(const oss_request_options_t *options, const aos_string_t *bucket,
                              oss_list_object_params_t *params, aos_table_t **resp_headers);
aos_status_t *oss_delete_objects(const oss_request_options_t *options, const aos_string_t *bucket,
                                 aos_list_t *object_list, int is_quiet, aos_table_t **resp_headers,
                                 aos_list_t *deleted_object_list);
/* Unlike the other operations it takes options without const, so do not rely on the record staying
   unchanged during the call. */
aos_status_t *oss_delete_objects_by_prefix(oss_request_options_t *options, const aos_string_t *bucket,
                                           const aos_string_t *prefix);

/* Object operations. */
aos_status_t *oss_put_object_from_buffer(const oss_request_options_t *options, const aos_string_t *bucket,
                                         const aos_string_t *object, aos_list_t *buffer, aos_table_t *headers,
                                         aos_table_t **resp_headers);
aos_status_t *oss_put_object_from_file(const oss_request_options_t *options, const aos_string_t *bucket,
                                       const aos_string_t *object, const aos_string_t *filename,
                                       aos_table_t *headers, aos_table_t **resp_headers);
aos_status_t *oss_get_object_to_buffer(const oss_request_options_t *options, const aos_string_t *bucket,
                                       const aos_string_t *object, aos_table_t *headers, aos_table_t *params,
                                       aos_list_t *buffer, aos_table_t **resp_headers);
aos_status_t *oss_get_object_to_file(const oss_request_options_t *options, const aos_string_t *bucket,
                                     const aos_string_t *object, aos_table_t *headers, aos_table_t *params,
                                     aos_string_t *filename, aos_table_t **resp_headers);
aos_status_t *oss_head_object(const oss_request_options_t *options, const aos_string_t *bucket,
                              const aos_string_t *object, aos_table_t *headers, aos_table_t **resp_headers);
aos_status_t *oss_delete_object(const oss_request_options_t *options, const aos_string_t *bucket,
                                const aos_string_t *object, aos_table_t **resp_headers);
aos_status_t *oss_copy_object(const oss_request_options_t *options, const aos_string_t *source_bucket,
                              const aos_string_t *source_object, const aos_string_t *dest_bucket,
                              const aos_string_t *dest_object, aos_table_t *headers, aos_table_t **resp_headers);
/* "append" and "position" are both signed parameter names, so the position must be among the query
   parameters before the request is signed. */
aos_status_t *oss_append_object_from_buffer(const oss_request_options_t *options, const aos_string_t *bucket,
                                            const aos_string_t *object, int64_t position, aos_list_t *buffer,
                                            aos_table_t *headers, aos_table_t **resp_headers);
aos_status_t *oss_append_object_from_file(const oss_request_options_t *options, const aos_string_t *bucket,
                                          const aos_string_t *object, int64_t position,
                                          const aos_string_t *append_file, aos_table_t *headers,
                                          aos_table_t **resp_headers);
/* expires is a number here, while oss_get_signed_url wants it as text. It is a point in time in
   seconds since 1970, not a duration. */
char *oss_gen_signed_url(const oss_request_options_t *options, const aos_string_t *bucket,
                         const aos_string_t *object, int64_t expires, aos_http_request_t *req);
/* The URL already carries its signature, and the method is the first signed line, so the URL must
   have been made for PUT. A Content-Type sent now must equal the one that was signed. */
aos_status_t *oss_put_object_from_buffer_by_url(const oss_request_options_t *options, const aos_string_t *signed_url,
                                                aos_list_t *buffer, aos_table_t *headers,
                                                aos_table_t **resp_headers);
aos_status_t *oss_put_object_from_file_by_url(const oss_request_options_t *options, const aos_string_t *signed_url,
                                              aos_string_t *filename, aos_table_t *headers,
                                              aos_table_t **resp_headers);
aos_status_t *oss_get_object_to_buffer_by_url(const oss_request_options_t *options, const aos_string_t *signed_url,
                                              aos_table_t *headers, aos_list_t *buffer,
                                              aos_table_t **resp_headers);
aos_status_t *oss_get_object_to_file_by_url(const oss_request_options_t *options, const aos_string_t *signed_url,
                                            aos_table_t *headers, aos_string_t *filename,
                                            aos_table_t **resp_headers);
/* Needs a URL signed for HEAD; one signed for GET has a different first line and so a different
   signature. */
aos_status_t *oss_head_object_by_url(const oss_request_options_t *options, const aos_string_t *signed_url,
                                     aos_table_t *headers, aos_table_t **resp_headers);

#ifdef __cplusplus
}
#endif
#endif
