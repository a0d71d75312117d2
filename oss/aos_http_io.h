#ifndef AOS_HTTP_IO_H
#define AOS_HTTP_IO_H
/* The bottom of the object-storage client: start and shut-down of the HTTP layer, the records of
 * one exchange and the transport that carries it over libcurl. No threads of its own: a
 * transfer runs on the calling thread; only the pool of idle transfer handles is shared. */
#include "aos_util.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HTTP_GET,
    HTTP_HEAD,
    HTTP_PUT,
    HTTP_POST,
    HTTP_DELETE,
} http_method_e;

typedef enum {
    BODY_IN_MEMORY = 0,
    BODY_IN_FILE,
} aos_body_type_e;

typedef struct {
    int speed_limit;         /* bytes per second ... */
    int speed_time;          /* ... under which a transfer is dropped after this many seconds */
    int dns_cache_timeout;   /* seconds */
    int connect_timeout;     /* seconds */
    int64_t max_memory_size; /* largest body kept in memory */
    const char *ca_file;     /* extra trusted certificates; the system store otherwise */
} aos_http_request_options_t;

typedef struct {
    char *user_agent;
} aos_http_transport_options_t;

typedef struct {
    aos_http_request_options_t *options;
    aos_pool_t *pool;
    int64_t start_time;
    int64_t first_byte_time;
    int64_t finish_time;
    uint32_t owner : 1;
    int error_code;
    char *reason;
    int abort_requested; /* atomic: use aos_http_controller_abort / _is_aborted */
} aos_http_controller_t;

typedef struct aos_http_request_s aos_http_request_t;
typedef struct aos_http_response_s aos_http_response_t;
typedef int (*aos_read_http_body_pt)(aos_http_request_t *req, char *buffer, int len);
typedef int (*aos_write_http_body_pt)(aos_http_response_t *resp, const char *buffer, int len);

struct aos_http_request_s {
    char *host;
    char *proto;
    char *signed_url;
    http_method_e method;
    char *uri;
    char *resource;
    aos_table_t *headers;
    aos_table_t *query_params;
    aos_list_t body;
    int64_t body_len;
    char *file_path;
    aos_file_buf_t *file_buf;
    aos_pool_t *pool;
    void *user_data;
    aos_read_http_body_pt read_body;
    aos_body_type_e type;
};

struct aos_http_response_s {
    int status;
    aos_table_t *headers;
    aos_list_t body;
    int64_t body_len;
    char *file_path;
    aos_file_buf_t *file_buf;
    int64_t content_length;
    aos_pool_t *pool;
    void *user_data;
    aos_write_http_body_pt write_body;
    aos_body_type_e type;
};

typedef struct {
    int code;
    char *error_code;
    char *error_msg;
    char *req_id;
} aos_status_t;

#define AOS_HTTP_IO_ERROR_CODE "HttpIoError"
#define AOS_UNKNOWN_ERROR_CODE "UnknownError"
#define AOS_CLIENT_ERROR_CODE "ClientError"
#define AOS_OPEN_FILE_ERROR_CODE "OpenFileFail"
#define AOS_XML_PARSE_ERROR_CODE "ParseXmlError"

/* Largest error answer body kept; a longer one ends the transfer. */
#define AOS_MAX_ERROR_BODY (1024 * 1024)

static inline int aos_status_is_ok(const aos_status_t *s)
{
    return s->code > 0 && s->code / 100 == 2;
}

int aos_http_io_initialize(const char *user_agent_info, int flags);
void aos_http_io_deinitialize(void);
/* Handles waiting in the pool for the next transfer. */
int aos_http_io_idle_handle_count(void);

aos_http_request_options_t *aos_http_request_options_create(aos_pool_t *p);
aos_http_transport_options_t *aos_http_transport_options_create(aos_pool_t *p);
void aos_http_request_options_set_default(aos_http_request_options_t *op);
void aos_http_transport_options_set_default(aos_http_transport_options_t *op);
aos_http_request_options_t *aos_http_request_options_default(void);

aos_http_controller_t *aos_http_controller_create(aos_pool_t *p, int owner);
const char *aos_http_controller_get_reason(aos_http_controller_t *ctl);
/* Ends the controller's running transfer within about a second and fails every later one. */
void aos_http_controller_abort(aos_http_controller_t *ctl);
int aos_http_controller_is_aborted(aos_http_controller_t *ctl);

aos_http_request_t *aos_http_request_create(aos_pool_t *p);
aos_http_response_t *aos_http_response_create(aos_pool_t *p);

aos_status_t *aos_http_send_request(aos_http_controller_t *ctl, aos_http_request_t *req,
                                    aos_http_response_t *resp);
int aos_http_send_request_only(aos_http_controller_t *ctl, aos_http_request_t *req, aos_http_response_t *resp);

int aos_read_http_body_memory(aos_http_request_t *req, char *buffer, int len);
int aos_write_http_body_memory(aos_http_response_t *resp, const char *buffer, int len);
int aos_read_http_body_file(aos_http_request_t *req, char *buffer, int len);
int aos_write_http_body_file(aos_http_response_t *resp, const char *buffer, int len);

aos_status_t *aos_status_create(aos_pool_t *p);
aos_status_t *aos_status_dup(aos_pool_t *p, aos_status_t *src);
aos_status_t *aos_status_parse_from_body(aos_pool_t *p, aos_list_t *bc, int code, aos_status_t *s);

#ifdef __cplusplus
}
#endif
#endif
