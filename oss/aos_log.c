/*
 * Formats one log line in a stack buffer and hands it to a replaceable print function.
 * aos_log_format_default builds the line and calls through aos_log_print, whose default writes to
 * the configured APR file, or to stderr when none is set. Level, output and both hooks are plain
 * globals without a lock, so set them before other threads log.
 */
#include "aos_util.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

aos_log_level_e aos_log_level = AOS_LOG_WARN;
aos_log_print_pt aos_log_print = aos_log_print_default;
aos_log_format_pt aos_log_format = aos_log_format_default;

static apr_file_t *aos_stderr_file = NULL;

void aos_log_set_level(aos_log_level_e level)
{
    aos_log_level = level;
}
void aos_log_set_output(apr_file_t *output)
{
    aos_stderr_file = output;
}
apr_file_t *aos_log_get_output(void)
{
    return aos_stderr_file;
}
void aos_log_set_print(aos_log_print_pt p)
{
    aos_log_print = p;
}
void aos_log_set_format(aos_log_format_pt p)
{
    aos_log_format = p;
}

void aos_log_print_default(const char *message, int len)
{
    if (aos_stderr_file == NULL) {
        fprintf(stderr, "%.*s", len, message);
    } else {
        apr_size_t bnytes = (apr_size_t)len;
        apr_file_write(aos_stderr_file, message, &bnytes);
    }
}

void aos_log_format_default(int level, const char *file, int line, const char *function, const char *fmt, ...)
{
    char buffer[AOS_LOG_LINE_MAX];
    apr_time_exp_t t;
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    apr_time_exp_lt(&t, apr_time_now());
    int len = snprintf(buffer, sizeof buffer, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] %" APR_INT64_T_FMT " %s:%d ",
                       t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_usec / 1000,
                       (apr_int64_t)pthread_self(), base, line);
    if (len < 0)
        return;
    /* A header that fills the buffer is cut so that two bytes remain; the message call then gets a
       size of 1 and writes just the zero. */
    if (len > AOS_LOG_LINE_MAX - 2)
        len = AOS_LOG_LINE_MAX - 2;
    va_list args;
    va_start(args, fmt);
    /* Room is kept for the "\n" and the closing zero. */
    int n = vsnprintf(buffer + len, (size_t)(AOS_LOG_LINE_MAX - 1 - len), fmt, args);
    va_end(args);
    if (n > 0)
        len += n < AOS_LOG_LINE_MAX - 2 - len ? n : AOS_LOG_LINE_MAX - 2 - len;
    /* Newlines at the end of the message are dropped first, so a format with or without one yields
       a single line end. */
    while (len > 0 && buffer[len - 1] == '\n')
        --len;
    buffer[len++] = '\n';
    buffer[len] = '\0';
    aos_log_print(buffer, len);
}
