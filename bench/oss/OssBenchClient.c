/* The client side of bench/oss: one controller lists the page folder and puts every page, the
 * way the page uploader does. Exit code 0 only when every request succeeded.
 *   oss_bench_client ENDPOINT KEY_ID SECRET TOKEN BUCKET FOLDER PAGE_FILE... */
#include "oss_api.h"

#include <stdio.h>

/* Lists the folder once, then uploads the page files one after another, with the options,
   controller and strings all living in a single pool until the end. A failed request is reported
   and counted but does not stop the later ones. */
int main(int argc, char **argv)
{
    if (argc < 7) {
        fprintf(stderr, "usage: %s endpoint key secret token bucket folder pages...\n", argv[0]);
        return 2;
    }
    /* Must come before the first pool is created, because it also initializes APR. */
    if (aos_http_io_initialize(NULL, 0) != AOSE_OK)
        return 1;
    int failures = 0;
    apr_pool_t *pool = NULL;
    apr_pool_create(&pool, NULL);
    oss_request_options_t *options = oss_request_options_create(pool);
    options->config = oss_config_create(pool);
    /* aos_str_set keeps the pointer instead of copying, so the text must outlive the requests;
       argv and pool strings do. */
    aos_str_set(&options->config->endpoint, argv[1]);
    aos_str_set(&options->config->access_key_id, argv[2]);
    aos_str_set(&options->config->access_key_secret, argv[3]);
    aos_str_set(&options->config->sts_token, argv[4]);
    options->ctl = aos_http_controller_create(pool, 0);
    aos_string_t bucket;
    aos_str_set(&bucket, argv[5]);

    oss_list_object_params_t *params = oss_create_list_object_params(pool);
    /* The trailing slash keeps out sibling folders whose names merely start the same, and matches
       the prefix curl sends. */
    aos_str_set(&params->prefix, apr_psprintf(pool, "%s/", argv[6]));
    aos_str_set(&params->delimiter, "/");
    aos_status_t *s = oss_list_object(options, &bucket, params, NULL);
    if (!aos_status_is_ok(s)) {
        fprintf(stderr, "list failed: %d %s\n", s->code, s->error_code ? s->error_code : "");
        ++failures;
    }
    for (int i = 7; i < argc; ++i) {
        const char *name = strrchr(argv[i], '/');
        /* /tmp/x/page-001.png gives page-001.png, so the object key equals the one curl uploads
           to. */
        name = name ? name + 1 : argv[i];
        aos_string_t object, file;
        aos_str_set(&object, apr_psprintf(pool, "%s/%s", argv[6], name));
        aos_str_set(&file, argv[i]);
        aos_table_t *headers = apr_table_make(pool, 1);
        apr_table_set(headers, "Content-Type", "image/png");
        s = oss_put_object_from_file(options, &bucket, &object, &file, headers, NULL);
        if (!aos_status_is_ok(s)) {
            fprintf(stderr, "put %s failed: %d %s\n", name, s->code, s->error_code ? s->error_code : "");
            ++failures;
        }
    }
    /* The pool has to go first, while APR is still initialized. */
    apr_pool_destroy(pool);
    aos_http_io_deinitialize();
    return failures ? 1 : 0;
}
