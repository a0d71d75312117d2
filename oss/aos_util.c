/*
 * Supplies the buffers, file ranges, string tools, encoders and cleanup stack that the HTTP client
 * builds on. Buffers come from a pool and are not freed singly; their live bytes run from pos to
 * last and their free space from last to end. aos_string_t values are pairs of pointer and length,
 * trimmed by changing those two and not the bytes. The encoders write into memory that the caller
 * sizes for the worst case, and the query builder joins one of them with the growing buffer.
 */
#include "aos_util.h"

#include <apr_md5.h>
#include <stdio.h>

aos_buf_t *aos_create_buf(aos_pool_t *p, int size)
{
    /* Header and data share one allocation, so start lies right behind the struct. pos equals
       last, which makes the new buffer empty. */
    aos_buf_t *b = aos_palloc(p, sizeof(aos_buf_t) + size);
    if (b == NULL)
        return NULL;
    b->start = (uint8_t *)b + sizeof(aos_buf_t);
    b->end = b->start + size;
    b->pos = b->last = b->start;
    aos_list_init(&b->node);
    return b;
}

/* Wraps the caller's memory without a copy, so data must outlive the buffer. end equals last and
   leaves no room: aos_buf_append_string moves the bytes to a new buffer before it adds any. */
aos_buf_t *aos_buf_pack(aos_pool_t *p, const void *data, int size)
{
    aos_buf_t *b = aos_palloc(p, sizeof(aos_buf_t));
    if (b == NULL)
        return NULL;
    b->pos = (uint8_t *)data;
    b->start = b->pos;
    b->last = b->end = b->pos + size;
    aos_list_init(&b->node);
    return b;
}

int64_t aos_buf_list_len(aos_list_t *list)
{
    aos_buf_t *b;
    int64_t len = 0;
    aos_list_for_each_entry(aos_buf_t, b, list, node) len += aos_buf_size(b);
    return len;
}

char *aos_buf_list_content(aos_pool_t *p, aos_list_t *list)
{
    int64_t len = aos_buf_list_len(list);
    /* One byte more than the content, for the closing zero; an empty list yields "". */
    char *out = aos_palloc(p, (apr_size_t)len + 1);
    aos_buf_t *b;
    int64_t at = 0;
    aos_list_for_each_entry(aos_buf_t, b, list, node)
    {
        memcpy(out + at, b->pos, (size_t)aos_buf_size(b));
        at += aos_buf_size(b);
    }
    out[at] = '\0';
    return out;
}

/* Go on with the returned buffer, which may be a new one. The new one is not linked into any list,
   and the old one stays in the pool with its content unchanged. */
aos_buf_t *aos_buf_append_string(aos_pool_t *p, aos_buf_t *b, const char *str, int len)
{
    if (len <= 0)
        return b;
    /* Moves unless more than 128 bytes would stay free. In a fresh 256-byte buffer 100 bytes fit
       (256 > 228); 30 more do not (156 <= 158), so a buffer of (100 + 30) * 2 = 260 bytes takes
       over. */
    if (b->end - b->last <= 128 + len || b->end - b->last < len) {
        int size = (int)(b->last - b->pos);
        int capacity = (size + len) * 2;
        if (capacity < 256)
            capacity = 256;
        aos_buf_t *nb = aos_create_buf(p, capacity);
        memcpy(nb->pos, b->pos, (size_t)size);
        nb->last = nb->pos + size;
        b = nb;
    }
    memcpy(b->last, str, (size_t)len);
    b->last += len;
    return b;
}

aos_file_buf_t *aos_create_file_buf(aos_pool_t *p)
{
    return aos_pcalloc(p, sizeof(aos_file_buf_t));
}

int aos_open_file_for_read(aos_pool_t *p, const char *path, aos_file_buf_t *fb)
{
    char buf[256];
    apr_finfo_t finfo;
    int s = apr_file_open(&fb->file, path, APR_READ, APR_UREAD | APR_GREAD, p);
    if (s != APR_SUCCESS) {
        aos_error_log("apr_file_open failure, code:%d %s.", s, apr_strerror(s, buf, sizeof buf));
        return AOSE_OPEN_FILE_ERROR;
    }
    /* The owner flag lets aos_transport_cleanup close the file later. The failure path below
       closes it at once and clears flag and pointer, so that it is not closed twice. */
    fb->owner = 1;
    s = apr_file_info_get(&finfo, APR_FINFO_NORM, fb->file);
    if (s != APR_SUCCESS) {
        apr_file_close(fb->file);
        fb->file = NULL;
        fb->owner = 0;
        aos_error_log("apr_file_open failure, code:%d %s.", s, apr_strerror(s, buf, sizeof buf));
        return AOSE_FILE_INFO_ERROR;
    }
    fb->file_pos = 0;
    /* file_last is one past the last byte, not the position of that byte. */
    fb->file_last = finfo.size;
    return AOSE_OK;
}

int aos_open_file_for_range_read(aos_pool_t *p, const char *path, int64_t file_pos, int64_t file_last,
                                 aos_file_buf_t *fb)
{
    int s = aos_open_file_for_read(p, path, fb);
    if (s != AOSE_OK)
        return s;
    /* A start past the end is moved to the end and leaves nothing to read. For a 100-byte file, 40
       to 60 stays as it is, 40 to 500 ends at 100, and 150 to 200 becomes 100 to 100. */
    if (file_pos > fb->file_last) {
        aos_warn_log("read range beyond file size, read start:%" APR_INT64_T_FMT ", file size:%" APR_INT64_T_FMT "\n",
                     file_pos, fb->file_last);
        file_pos = fb->file_last;
    }
    fb->file_pos = file_pos;
    if (file_last < fb->file_last)
        fb->file_last = file_last;
    apr_off_t offset = (apr_off_t)fb->file_pos;
    apr_file_seek(fb->file, APR_SET, &offset);
    return AOSE_OK;
}

int aos_open_file_for_write(aos_pool_t *p, const char *path, aos_file_buf_t *fb)
{
    char buf[256];
    /* An existing file is emptied on opening, before any data has arrived. */
    int s = apr_file_open(&fb->file, path, APR_CREATE | APR_WRITE | APR_TRUNCATE, APR_UREAD | APR_UWRITE | APR_GREAD,
                          p);
    if (s != APR_SUCCESS) {
        aos_error_log("apr_file_open failure, code:%d %s.", s, apr_strerror(s, buf, sizeof buf));
        return AOSE_OPEN_FILE_ERROR;
    }
    fb->owner = 1;
    return AOSE_OK;
}

/* ASCII only: the C library's classes depend on the locale, and a high byte read as a negative
 * char must still be escaped. */
static int is_unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '\'' ||
           c == '(' || c == ')' || c == '*' || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
}

/* dest needs maxsrclen * 3 + 1 bytes. The limit counts source bytes, not encoded ones; a longer
   source is refused and leaves dest empty. '/' passes unescaped, so a path keeps its parts: "a
   b/c" becomes "a%20b/c". */
int aos_url_encode(char *dest, const char *src, int maxsrclen)
{
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char *in = (const unsigned char *)src;
    char *out = dest;
    int n = 0;
    *dest = '\0';
    for (; *in; ++in, ++n) {
        if (n >= maxsrclen) {
            *dest = '\0';
            return AOSE_INVALID_ARGUMENT;
        }
        if (is_unreserved(*in)) {
            *out++ = (char)*in;
        } else {
            *out++ = '%';
            *out++ = hex[*in >> 4];
            *out++ = hex[*in & 15];
        }
    }
    *out = '\0';
    return AOSE_OK;
}

static int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The result is never longer than the input, so strlen(in) + 1 bytes are enough for out. On a bad
   escape out holds what was decoded before it. */
int aos_url_decode(const char *in, char *out)
{
    const unsigned char *s = (const unsigned char *)in;
    for (; *s; ++s) {
        if (*s == '%') {
            /* The second digit is read only if the first is valid, so a '%' at the very end never
               leads past the closing zero. */
            int hi = hex_value(s[1]), lo = hi < 0 ? -1 : hex_value(s[2]);
            if (hi < 0 || lo < 0) {
                *out = '\0';
                return -1;
            }
            *out++ = (char)(hi * 16 + lo);
            /* Two here and one in the loop header step over the three characters of the escape. */
            s += 2;
        } else if (*s == '+') {
            *out++ = ' ';
        } else {
            *out++ = (char)*s;
        }
    }
    *out = '\0';
    return 0;
}

#define AOS_MAX_QUERY_ARG_LEN 1024

int aos_query_params_to_string(aos_pool_t *p, aos_table_t *query_params, aos_string_t *querystr)
{
    const apr_array_header_t *tarr = apr_table_elts(query_params);
    const apr_table_entry_t *telts = (const apr_table_entry_t *)tarr->elts;
    char ename[AOS_MAX_QUERY_ARG_LEN * 3 + 1];
    char evalue[AOS_MAX_QUERY_ARG_LEN * 3 + 1];
    /* One encoded pair with its separator must fit in 1023 bytes, a tighter limit than that of the
       encoder: a 400-byte value that needs escaping throughout grows to 1200 and is refused. */
    char entry[AOS_MAX_QUERY_ARG_LEN];
    aos_buf_t *b;
    int i;

    aos_str_null(querystr);
    if (apr_is_empty_table(query_params))
        return AOSE_OK;
    b = aos_create_buf(p, 256);
    for (i = 0; i < tarr->nelts; ++i) {
        char sep = i == 0 ? '?' : '&';
        int len;
        if (aos_url_encode(ename, telts[i].key, AOS_MAX_QUERY_ARG_LEN) != AOSE_OK) {
            aos_error_log("query params args too big, key:%s.", telts[i].key);
            return AOSE_INVALID_ARGUMENT;
        }
        /* A parameter without a value is written as its bare name, with no '=', as in "?acl&k=v". */
        if (telts[i].val != NULL && telts[i].val[0] != '\0') {
            if (aos_url_encode(evalue, telts[i].val, AOS_MAX_QUERY_ARG_LEN) != AOSE_OK) {
                aos_error_log("query params args too big, value:%s.", telts[i].val);
                return AOSE_INVALID_ARGUMENT;
            }
            len = snprintf(entry, sizeof entry, "%c%s=%s", sep, ename, evalue);
        } else {
            len = snprintf(entry, sizeof entry, "%c%s", sep, ename);
        }
        /* snprintf returns the length it wanted, so a result at or above the size means a cut
           entry, which is refused and not sent. */
        if (len < 0 || len >= (int)sizeof entry) {
            aos_error_log("query params args too big, %s.", entry);
            return AOSE_INVALID_ARGUMENT;
        }
        b = aos_buf_append_string(p, b, entry, len);
    }
    /* The data has no closing zero and must be used with its length. */
    querystr->data = (char *)b->pos;
    querystr->len = (int)aos_buf_size(b);
    return AOSE_OK;
}

static const char *const g_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const g_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int aos_get_gmt_time_date(apr_time_t t, char datestr[128])
{
    apr_time_exp_t tm;
    char buf[256];
    int s = apr_time_exp_gmt(&tm, t);
    if (s != APR_SUCCESS) {
        aos_error_log("apr_time_exp_gmt fialure, code:%d %s.", s, apr_strerror(s, buf, sizeof buf));
        return AOSE_INTERNAL_ERROR;
    }
    /* Gives the HTTP date form, such as "Sun, 06 Nov 1994 08:49:37 GMT". The fixed English names
       keep it independent of the locale, which strftime would follow. */
    int n = snprintf(datestr, 128, "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", g_days[tm.tm_wday], tm.tm_mday,
                     g_months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n < 0 || n >= 128) {
        aos_error_log("aos_convert_to_GMT failure, code:%d.", n);
        return AOSE_INTERNAL_ERROR;
    }
    return AOSE_OK;
}

int aos_get_gmt_str_time(char datestr[128])
{
    return aos_get_gmt_time_date(apr_time_now(), datestr);
}

/* An empty prefix matches nothing, unlike the usual convention; aos_ends_with treats an empty
   suffix the same way. */
int aos_starts_with(const aos_string_t *str, const char *prefix)
{
    if (aos_is_null_string(str) || prefix == NULL || prefix[0] == '\0')
        return 0;
    size_t n = strlen(prefix);
    return (size_t)str->len >= n && memcmp(str->data, prefix, n) == 0;
}

int aos_ends_with(const aos_string_t *str, const aos_string_t *suffix)
{
    if (aos_is_null_string(str) || aos_is_null_string(suffix) || str->len < suffix->len)
        return 0;
    return memcmp(str->data + str->len - suffix->len, suffix->data, (size_t)suffix->len) == 0;
}

void aos_string_tolower(aos_string_t *str)
{
    for (int i = 0; i < str->len; ++i)
        if (str->data[i] >= 'A' && str->data[i] <= 'Z')
            str->data[i] = (char)(str->data[i] + ('a' - 'A'));
}

/* Moves data and shrinks len without touching the bytes, so data may no longer point at the start
   of its allocation. A string made up wholly of matching characters ends with length 0. */
void aos_strip_str_func(aos_string_t *str, int (*func)(char))
{
    while (str->len > 0 && func(str->data[0])) {
        ++str->data;
        --str->len;
    }
    while (str->len > 0 && func(str->data[str->len - 1]))
        --str->len;
}

static int is_space_or_tab(char c)
{
    return c == ' ' || c == '\t';
}
static int is_quote(char c)
{
    return c == '"';
}
static int is_blank_byte(char c)
{
    /* Without the cast, bytes from 0x80 up would be negative where char is signed and count as
       blanks, and UTF-8 text would lose its ends. */
    return (unsigned char)c <= 0x20;
}

void aos_strip_space(aos_string_t *str)
{
    aos_strip_str_func(str, is_space_or_tab);
}
void aos_trip_quote(aos_string_t *str)
{
    aos_strip_str_func(str, is_quote);
}
void aos_strip_blank(aos_string_t *str)
{
    aos_strip_str_func(str, is_blank_byte);
}

char *aos_pstrdup_string(aos_pool_t *p, const aos_string_t *s)
{
    if (s == NULL || s->data == NULL)
        return apr_pstrdup(p, "");
    /* apr_pstrmemdup adds the closing zero that the source may lack. */
    return apr_pstrmemdup(p, s->data, (apr_size_t)s->len);
}

/* end is exclusive. The first colon wins, so a value with colons of its own, such as a time, stays
   whole. */
char *aos_find_colon(char *start, char *end)
{
    for (char *c = start; c < end; ++c)
        if (*c == ':')
            return c;
    return NULL;
}

/* Yields the 16 raw bytes, not hex text. */
void aos_get_md5(const void *data, apr_size_t len, unsigned char md5[16])
{
    apr_md5_ctx_t ctx;
    apr_md5_init(&ctx);
    apr_md5_update(&ctx, data, len);
    apr_md5_final(md5, &ctx);
}

/* out needs four characters for each started group of three bytes, plus the zero: 16 input bytes
   take 24 + 1. */
int aos_base64_encode(const unsigned char *in, int inLen, char *out)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char *o = out;
    int i = 0;
    for (; i + 2 < inLen; i += 3) {
        unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8 | in[i + 2];
        *o++ = table[v >> 18];
        *o++ = table[(v >> 12) & 63];
        *o++ = table[(v >> 6) & 63];
        *o++ = table[v & 63];
    }
    /* One or two bytes are left. "M" (0x4D) gives v = 0x4D0000, whose first two six-bit groups are
       19 and 16, so the output is "TQ=="; with two bytes the third group is used and one '='
       remains. */
    if (i < inLen) {
        unsigned v = (unsigned)in[i] << 16 | (i + 1 < inLen ? (unsigned)in[i + 1] << 8 : 0);
        *o++ = table[v >> 18];
        *o++ = table[(v >> 12) & 63];
        *o++ = i + 1 < inLen ? table[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return (int)(o - out);
}

aos_array_header_t *aos_fstack_create(aos_pool_t *p, int size)
{
    return apr_array_make(p, size, sizeof(aos_fstack_item_t));
}

/* order does not rank the items: it tells aos_fstack_run how to call func. 1 and 3 pass data, 2
   and 4 pass nothing, and an item with another value is dropped without a call. */
void aos_fstack_push(aos_array_header_t *fstack, void *data, void *func, int order)
{
    aos_fstack_item_t *item = (aos_fstack_item_t *)apr_array_push(fstack);
    item->data = data;
    item->func.func1 = (void (*)(void *))func;
    item->order = order;
}

/* The item returned lies in the array's own storage, so the next push may overwrite it. */
aos_fstack_item_t *aos_fstack_pop(aos_array_header_t *fstack)
{
    return (aos_fstack_item_t *)apr_array_pop(fstack);
}

/* Runs the newest item first and empties the stack as it goes, so a second run calls nothing. */
void aos_fstack_run(aos_array_header_t *fstack)
{
    aos_fstack_item_t *item;
    while ((item = aos_fstack_pop(fstack)) != NULL) {
        switch (item->order) {
        case 1: item->func.func1(item->data); break;
        case 2: item->func.func2(); break;
        case 3: item->func.func3(item->data); break;
        case 4: item->func.func4(); break;
        default: break;
        }
    }
}
