#ifndef AOS_UTIL_H
#define AOS_UTIL_H
/* Shared pieces of the object-storage client: counted strings, intrusive lists, memory and file
 * buffers, encoders, GMT dates, the clean-up stack and the client's own log. Everything is
 * allocated from APR pools owned by the caller; functions return 0 or a negative error code. */
#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef apr_pool_t aos_pool_t;
typedef apr_table_t aos_table_t;
typedef apr_array_header_t aos_array_header_t;

#define aos_pool_create(n, p) apr_pool_create(n, p)
#define aos_pool_destroy(p) apr_pool_destroy(p)
#define aos_palloc(p, s) apr_palloc(p, s)
#define aos_pcalloc(p, s) apr_pcalloc(p, s)
#define aos_pstrdup(p, s) apr_pstrdup(p, s)
#define aos_table_make(p, n) apr_table_make(p, n)

/* Client error codes (negative); 0 is success. */
#define AOSE_OK 0
#define AOSE_OUT_MEMORY -1000
#define AOSE_OVER_MEMORY -999
#define AOSE_FAILED_CONNECT -998
#define AOSE_INTERNAL_ERROR -996
#define AOSE_INVALID_ARGUMENT -994
#define AOSE_REQUEST_TIMEOUT -992
#define AOSE_INVALID_OPERATION -991
#define AOSE_NAME_LOOKUP_ERROR -990
#define AOSE_SERVICE_ERROR -989
#define AOSE_WRITE_BODY_ERROR -988
#define AOSE_READ_BODY_ERROR -987
#define AOSE_OPEN_FILE_ERROR -985
#define AOSE_FILE_INFO_ERROR -983
#define AOSE_FILE_READ_ERROR -982
#define AOSE_FILE_WRITE_ERROR -981
#define AOSE_XML_PARSE_ERROR -980

/* Counted string: the characters need not end in a zero byte. */
typedef struct {
    int len;
    char *data;
} aos_string_t;

#define aos_string(s) {(int)(sizeof(s) - 1), (char *)(s)}
#define aos_null_string {0, NULL}

static inline void aos_str_set(aos_string_t *str, const char *s)
{
    str->data = (char *)s;
    str->len = s ? (int)strlen(s) : 0;
}
static inline void aos_str_null(aos_string_t *str)
{
    str->len = 0;
    str->data = NULL;
}
static inline int aos_is_null_string(const aos_string_t *str)
{
    return str == NULL || str->data == NULL || str->len == 0;
}

/* Intrusive circular doubly linked list; records carry the link as their first member. */
typedef struct aos_list_s {
    struct aos_list_s *next, *prev;
} aos_list_t;

#define aos_list_entry(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))
#define aos_list_for_each_entry(type, pos, head, member)                                            \
    for (pos = aos_list_entry((head)->next, type, member); &pos->member != (head);               \
         pos = aos_list_entry(pos->member.next, type, member))

static inline void aos_list_init(aos_list_t *list)
{
    list->next = list->prev = list;
}
static inline int aos_list_empty(const aos_list_t *list)
{
    return list->next == list;
}
static inline void aos_list_add_tail(aos_list_t *node, aos_list_t *head)
{
    aos_list_t *prev = head->prev;
    node->next = head;
    node->prev = prev;
    prev->next = node;
    head->prev = node;
}
static inline void aos_list_del(aos_list_t *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = node;
}
/* Moves every node of list onto the tail of new_list; list is left empty. */
static inline void aos_list_movelist(aos_list_t *list, aos_list_t *new_list)
{
    if (aos_list_empty(list))
        return;
    aos_list_t *first = list->next, *last = list->prev, *tail = new_list->prev;
    tail->next = first;
    first->prev = tail;
    last->next = new_list;
    new_list->prev = last;
    aos_list_init(list);
}

typedef struct {
    aos_list_t node;
    uint8_t *pos;   /* read position */
    uint8_t *last;  /* end of data */
    uint8_t *start; /* start of storage */
    uint8_t *end;   /* end of storage */
} aos_buf_t;

typedef struct {
    int64_t file_pos;
    int64_t file_last;
    apr_file_t *file;
    uint32_t owner : 1;
} aos_file_buf_t;

#define aos_buf_size(b) ((int64_t)((b)->last - (b)->pos))

aos_buf_t *aos_create_buf(aos_pool_t *p, int size);
aos_buf_t *aos_buf_pack(aos_pool_t *p, const void *data, int size);
int64_t aos_buf_list_len(aos_list_t *list);
char *aos_buf_list_content(aos_pool_t *p, aos_list_t *list);
/* Appends to a growing buffer; returns the buffer to use from now on (it may have moved). */
aos_buf_t *aos_buf_append_string(aos_pool_t *p, aos_buf_t *b, const char *str, int len);

aos_file_buf_t *aos_create_file_buf(aos_pool_t *p);
int aos_open_file_for_read(aos_pool_t *p, const char *path, aos_file_buf_t *fb);
int aos_open_file_for_range_read(aos_pool_t *p, const char *path, int64_t file_pos, int64_t file_last,
                                 aos_file_buf_t *fb);
int aos_open_file_for_write(aos_pool_t *p, const char *path, aos_file_buf_t *fb);

/* Encoders and helpers. */
int aos_url_encode(char *dest, const char *src, int maxsrclen);
int aos_url_decode(const char *in, char *out);
int aos_query_params_to_string(aos_pool_t *p, aos_table_t *query_params, aos_string_t *querystr);
int aos_get_gmt_str_time(char datestr[128]);
int aos_get_gmt_time_date(apr_time_t t, char datestr[128]);
int aos_starts_with(const aos_string_t *str, const char *prefix);
int aos_ends_with(const aos_string_t *str, const aos_string_t *suffix);
void aos_string_tolower(aos_string_t *str);
void aos_strip_space(aos_string_t *str);
void aos_trip_quote(aos_string_t *str);
void aos_strip_blank(aos_string_t *str);
void aos_strip_str_func(aos_string_t *str, int (*func)(char));
char *aos_pstrdup_string(aos_pool_t *p, const aos_string_t *s);
char *aos_find_colon(char *start, char *end);
void aos_get_md5(const void *data, apr_size_t len, unsigned char md5[16]);

/* Base64 (standard alphabet, "=" padding); out must hold 4 * ceil(len / 3) + 1 bytes. Returns
 * the text length. */
int aos_base64_encode(const unsigned char *in, int inLen, char *out);

/* Clean-up stack: entries run last-in first-out at the end of a transfer. */
typedef struct {
    void *data;
    union {
        void (*func1)(void *);
        void (*func2)(void);
        int (*func3)(void *);
        int (*func4)(void);
    } func;
    int order; /* 1 and 3 take the data, 2 and 4 take nothing */
} aos_fstack_item_t;

aos_array_header_t *aos_fstack_create(aos_pool_t *p, int size);
void aos_fstack_push(aos_array_header_t *fstack, void *data, void *func, int order);
aos_fstack_item_t *aos_fstack_pop(aos_array_header_t *fstack);
void aos_fstack_run(aos_array_header_t *fstack);

/* The client's log, to standard error once the HTTP layer is up. */
typedef enum {
    AOS_LOG_OFF = 1,
    AOS_LOG_FATAL,
    AOS_LOG_ERROR,
    AOS_LOG_WARN,
    AOS_LOG_INFO,
    AOS_LOG_DEBUG,
    AOS_LOG_TRACE,
} aos_log_level_e;

#define AOS_LOG_LINE_MAX 4096

typedef void (*aos_log_print_pt)(const char *message, int len);
typedef void (*aos_log_format_pt)(int level, const char *file, int line, const char *function,
                                  const char *fmt, ...);

extern aos_log_level_e aos_log_level;
extern aos_log_print_pt aos_log_print;
extern aos_log_format_pt aos_log_format;

void aos_log_set_level(aos_log_level_e level);
void aos_log_set_output(apr_file_t *output);
apr_file_t *aos_log_get_output(void);
void aos_log_set_print(aos_log_print_pt p);
void aos_log_set_format(aos_log_format_pt p);
void aos_log_format_default(int level, const char *file, int line, const char *function, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void aos_log_print_default(const char *message, int len);

#define aos_log_at(level, ...)                                                                     \
    do {                                                                                           \
        if ((int)(level) <= (int)aos_log_level)                                                    \
            aos_log_format((level), __FILE__, __LINE__, __func__, __VA_ARGS__);                    \
    } while (0)
#define aos_fatal_log(...) aos_log_at(AOS_LOG_FATAL, __VA_ARGS__)
#define aos_error_log(...) aos_log_at(AOS_LOG_ERROR, __VA_ARGS__)
#define aos_warn_log(...) aos_log_at(AOS_LOG_WARN, __VA_ARGS__)
#define aos_debug_log(...) aos_log_at(AOS_LOG_DEBUG, __VA_ARGS__)
#define aos_trace_log(...) aos_log_at(AOS_LOG_TRACE, __VA_ARGS__)

#ifdef __cplusplus
}
#endif
#endif
