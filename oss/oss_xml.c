/*
 * Turns XML response bodies of object storage calls into lists and strings, and turns lists into
 * XML request bodies. For reading, get_xmldoc joins the buffers and loads a Mini-XML tree, the
 * parsers walk it with find and find_next, and get_field copies texts into the pool so that they
 * outlive the tree, which each parser deletes at its end. For writing, a builder fills a tree
 * through add_text_element, save_document serialises and deletes it, and body_from_text appends
 * the result to the body list.
 */
#include "oss_api.h"

#include <mxml.h>
#include <stdio.h>
#include <stdlib.h>

/* Mini-XML complains on standard error unless told otherwise; its callback is per thread. */
static void aos_mxml_error(const char *message)
{
    aos_error_log("xml: %s", message);
}

/* On AOSE_OK the caller owns the tree in root and must pass it to mxmlDelete. On an error there is
   no tree to free, which is why the parsers return at once. A missing body, an empty one and
   malformed XML all give the same code. */
static int get_xmldoc(aos_pool_t *p, aos_list_t *bc, mxml_node_t **root)
{
    /* Set on every call, because this thread may not have parsed anything before. */
    mxmlSetErrorCallback(aos_mxml_error);
    if (bc == NULL || aos_list_empty(bc))
        return AOSE_XML_PARSE_ERROR;
    char *text = aos_buf_list_content(p, bc);
    if (text[0] == '\0')
        return AOSE_XML_PARSE_ERROR;
    *root = mxmlLoadString(NULL, text, MXML_OPAQUE_CALLBACK);
    return *root ? AOSE_OK : AOSE_XML_PARSE_ERROR;
}

/* Searches the whole subtree below from, not just direct children, and does not test from itself.
   So it works whether root is the XML declaration or the outermost element, but a name that occurs
   at several levels needs a narrower starting node. */
static mxml_node_t *find(mxml_node_t *from, const char *name)
{
    return mxmlFindElement(from, from, name, NULL, NULL, MXML_DESCEND);
}

/* Resumes the walk after node and stops at the edge of top, so a loop must keep passing the same
   top. With node as top it would see only that node's own descendants. */
static mxml_node_t *find_next(mxml_node_t *node, mxml_node_t *top, const char *name)
{
    return mxmlFindElement(node, top, name, NULL, NULL, MXML_DESCEND);
}

/* Relies on MXML_OPAQUE_CALLBACK, which keeps an element's text in one node; as plain text nodes,
   "my file.txt" would be split at the blank. The pointer belongs to the tree and dies with
   mxmlDelete. */
static const char *text_of(mxml_node_t *el)
{
    mxml_node_t *child = el ? mxmlGetFirstChild(el) : NULL;
    return child ? mxmlGetOpaque(child) : NULL;
}

/* Fills the field from the first element of that name below node; a missing or empty element
 * leaves it as it was. */
static void get_field(aos_pool_t *p, mxml_node_t *node, const char *name, aos_string_t *out)
{
    const char *text = text_of(find(node, name));
    if (text != NULL)
        aos_str_set(out, apr_pstrdup(p, text));
}

/* A missing or empty element gives 0, as does "false" in any letter case; any other text gives 1. */
static int get_flag(mxml_node_t *node, const char *name)
{
    const char *text = text_of(find(node, name));
    return text != NULL && strcasecmp(text, "false") != 0;
}

/* Entries are appended, so both lists must be initialised by the caller. Without a NextMarker
   element, marker keeps its old value; truncated is what tells whether more pages follow. */
int oss_list_objects_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_list_t *object_list,
                                     aos_list_t *common_prefix_list, aos_string_t *marker, int *truncated)
{
    mxml_node_t *root = NULL, *node;
    int rs = get_xmldoc(p, bc, &root);
    if (rs != AOSE_OK)
        return rs;
    get_field(p, root, "NextMarker", marker);
    *truncated = get_flag(root, "IsTruncated");
    for (node = find(root, "Contents"); node; node = find_next(node, root, "Contents")) {
        oss_list_object_content_t *c = oss_create_list_object_content(p);
        get_field(p, node, "Key", &c->key);
        get_field(p, node, "LastModified", &c->last_modified);
        get_field(p, node, "ETag", &c->etag);
        get_field(p, node, "Size", &c->size);
        /* ID and DisplayName are sought below Owner, so a match elsewhere in the entry cannot fill
           the owner fields. */
        mxml_node_t *owner = find(node, "Owner");
        if (owner != NULL) {
            get_field(p, owner, "ID", &c->owner_id);
            get_field(p, owner, "DisplayName", &c->owner_display_name);
        }
        aos_list_add_tail(&c->node, object_list);
    }
    /* Prefix is read inside each CommonPrefixes element, so a Prefix directly under the root is
       not taken for one of the groups. */
    for (node = find(root, "CommonPrefixes"); node; node = find_next(node, root, "CommonPrefixes")) {
        oss_list_object_common_prefix_t *c = oss_create_list_object_common_prefix(p);
        get_field(p, node, "Prefix", &c->prefix);
        aos_list_add_tail(&c->node, common_prefix_list);
    }
    /* Must come after the loops: node points into the tree until then, while the list entries hold
       pool copies. */
    mxmlDelete(root);
    return AOSE_OK;
}

/* Takes the first Grant at any depth and ignores further ones. Without one, oss_acl is unchanged
   and the result is still AOSE_OK. */
int oss_acl_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_string_t *oss_acl)
{
    mxml_node_t *root = NULL;
    int rs = get_xmldoc(p, bc, &root);
    if (rs != AOSE_OK)
        return rs;
    get_field(p, root, "Grant", oss_acl);
    mxmlDelete(root);
    return AOSE_OK;
}

int oss_get_lifecycle_rule_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_list_t *lifecycle_rule_list)
{
    mxml_node_t *root = NULL, *node;
    int rs = get_xmldoc(p, bc, &root);
    if (rs != AOSE_OK)
        return rs;
    for (node = find(root, "Rule"); node; node = find_next(node, root, "Rule")) {
        oss_lifecycle_rule_content_t *rule = oss_create_lifecycle_rule_content(p);
        get_field(p, node, "ID", &rule->id);
        get_field(p, node, "Prefix", &rule->prefix);
        get_field(p, node, "Status", &rule->status);
        mxml_node_t *exp = find(node, "Expiration");
        if (exp != NULL) {
            /* Sought below Expiration, so a Days in another part of the rule is not picked up. The
               text "30" gives 30; without text, the value from the create function stays. */
            const char *days = text_of(find(exp, "Days"));
            if (days != NULL)
                rule->days = atoi(days);
            get_field(p, exp, "Date", &rule->date);
        }
        aos_list_add_tail(&rule->node, lifecycle_rule_list);
    }
    mxmlDelete(root);
    return AOSE_OK;
}

int oss_upload_id_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_string_t *upload_id)
{
    mxml_node_t *root = NULL;
    int rs = get_xmldoc(p, bc, &root);
    if (rs != AOSE_OK)
        return rs;
    get_field(p, root, "UploadId", upload_id);
    mxmlDelete(root);
    return AOSE_OK;
}

int oss_list_parts_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_list_t *part_list,
                                   aos_string_t *part_number_marker, int *truncated)
{
    mxml_node_t *root = NULL, *node;
    int rs = get_xmldoc(p, bc, &root);
    if (rs != AOSE_OK)
        return rs;
    get_field(p, root, "NextPartNumberMarker", part_number_marker);
    *truncated = get_flag(root, "IsTruncated");
    /* Whole names are compared, so PartNumber inside a Part does not count as another Part. */
    for (node = find(root, "Part"); node; node = find_next(node, root, "Part")) {
        oss_list_part_content_t *c = oss_create_list_part_content(p);
        get_field(p, node, "PartNumber", &c->part_number);
        get_field(p, node, "LastModified", &c->last_modified);
        get_field(p, node, "ETag", &c->etag);
        get_field(p, node, "Size", &c->size);
        aos_list_add_tail(&c->node, part_list);
    }
    mxmlDelete(root);
    return AOSE_OK;
}

/* One key can have several uploads in progress, so the resume point is a pair: key marker and
   upload id marker. */
int oss_list_multipart_uploads_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_list_t *upload_list,
                                               aos_string_t *key_marker, aos_string_t *upload_id_marker,
                                               int *truncated)
{
    mxml_node_t *root = NULL, *node;
    int rs = get_xmldoc(p, bc, &root);
    if (rs != AOSE_OK)
        return rs;
    get_field(p, root, "NextKeyMarker", key_marker);
    get_field(p, root, "NextUploadIdMarker", upload_id_marker);
    *truncated = get_flag(root, "IsTruncated");
    for (node = find(root, "Upload"); node; node = find_next(node, root, "Upload")) {
        oss_list_multipart_upload_content_t *c = oss_create_list_multipart_upload_content(p);
        get_field(p, node, "Key", &c->key);
        get_field(p, node, "UploadId", &c->upload_id);
        get_field(p, node, "Initiated", &c->initiated);
        aos_list_add_tail(&c->node, upload_list);
    }
    mxmlDelete(root);
    return AOSE_OK;
}

int oss_delete_objects_parse_from_body(aos_pool_t *p, aos_list_t *bc, aos_list_t *object_list)
{
    mxml_node_t *root = NULL, *node;
    int rs = get_xmldoc(p, bc, &root);
    if (rs != AOSE_OK)
        return rs;
    for (node = find(root, "Deleted"); node; node = find_next(node, root, "Deleted")) {
        oss_object_key_t *k = oss_create_oss_object_key(p);
        const char *text = text_of(find(node, "Key"));
        if (text != NULL) {
            /* Decoding only shrinks text, since %XX becomes one byte, so the source length plus
               the terminator is enough: "a%2Fb" gets 6 bytes and needs 4. */
            char *decoded = aos_palloc(p, strlen(text) + 1);
            aos_url_decode(text, decoded);
            aos_str_set(&k->key, decoded);
        }
        aos_list_add_tail(&k->node, object_list);
    }
    mxmlDelete(root);
    return AOSE_OK;
}

/* Takes plain, unescaped text: Mini-XML escapes on saving, so "a&b" goes out as "a&amp;b".
   Escaping beforehand would do it twice. */
static mxml_node_t *add_text_element(mxml_node_t *parent, const char *name, const aos_string_t *value)
{
    mxml_node_t *el = mxmlNewElement(parent, name);
    /* Bounded by len, so the value needs no terminator; null data becomes an empty text.
       mxmlNewOpaque makes its own copy, hence the free below. */
    char *text = strndup(value->data ? value->data : "", (size_t)value->len);
    mxmlNewOpaque(el, text);
    free(text);
    return el;
}

/* Saves into a buffer of 40,960 bytes, grown tenfold up to three times; none past that. */
static char *save_document(aos_pool_t *p, mxml_node_t *doc)
{
    int size = 40960;
    for (int attempt = 0; attempt < 4; ++attempt, size *= 10) {
        /* Taken from the heap rather than the pool, so that a buffer found too small is released
           at once. */
        char *buf = malloc((size_t)size);
        if (buf == NULL)
            break;
        /* The result is the length the document needs, even if it did not fit. At 50,000 bytes the
           first round fails and the second, with 409,600, succeeds; n equal to size fails too, as
           the terminator needs a byte. */
        int n = mxmlSaveString(doc, buf, size, MXML_NO_CALLBACK);
        if (n >= 0 && n < size) {
            char *out = apr_pstrmemdup(p, buf, (apr_size_t)n);
            free(buf);
            mxmlDelete(doc);
            return out;
        }
        free(buf);
    }
    mxmlDelete(doc);
    return NULL;
}

char *build_lifecycle_xml(aos_pool_t *p, aos_list_t *lifecycle_rule_list)
{
    mxml_node_t *doc = mxmlNewXML("1.0");
    mxml_node_t *root = mxmlNewElement(doc, "LifecycleConfiguration");
    oss_lifecycle_rule_content_t *rule;
    aos_list_for_each_entry(oss_lifecycle_rule_content_t, rule, lifecycle_rule_list, node)
    {
        mxml_node_t *r = mxmlNewElement(root, "Rule");
        add_text_element(r, "ID", &rule->id);
        add_text_element(r, "Prefix", &rule->prefix);
        add_text_element(r, "Status", &rule->status);
        mxml_node_t *exp = mxmlNewElement(r, "Expiration");
        /* INT_MAX means that no day count is set. With days at 30 only Days is written, even if a
           date is present; with INT_MAX the date is used, and with neither Expiration stays empty. */
        if (rule->days != INT_MAX) {
            char days[32];
            snprintf(days, sizeof days, "%d", rule->days);
            aos_string_t d;
            aos_str_set(&d, days);
            add_text_element(exp, "Days", &d);
        } else if (!aos_is_null_string(&rule->date)) {
            add_text_element(exp, "Date", &rule->date);
        }
    }
    return save_document(p, doc);
}

/* Parts are written in list order, with no sorting or removal of duplicates, so the order is up to
   the caller. */
char *build_complete_multipart_upload_xml(aos_pool_t *p, aos_list_t *bc)
{
    mxml_node_t *doc = mxmlNewXML("1.0");
    mxml_node_t *root = mxmlNewElement(doc, "CompleteMultipartUpload");
    oss_complete_part_content_t *part;
    aos_list_for_each_entry(oss_complete_part_content_t, part, bc, node)
    {
        mxml_node_t *el = mxmlNewElement(root, "Part");
        add_text_element(el, "PartNumber", &part->part_number);
        add_text_element(el, "ETag", &part->etag);
    }
    return save_document(p, doc);
}

char *build_objects_xml(aos_pool_t *p, aos_list_t *object_list, const char *quiet)
{
    mxml_node_t *doc = mxmlNewXML("1.0");
    mxml_node_t *root = mxmlNewElement(doc, "Delete");
    aos_string_t q;
    aos_str_set(&q, quiet);
    add_text_element(root, "Quiet", &q);
    oss_object_key_t *key;
    aos_list_for_each_entry(oss_object_key_t, key, object_list, node)
    {
        mxml_node_t *obj = mxmlNewElement(root, "Object");
        add_text_element(obj, "Key", &key->key);
    }
    return save_document(p, doc);
}

/* A NULL text, which save_document returns on failure, leaves body unchanged. The cast to int
   holds because save_document's largest buffer is 40,960,000 bytes. */
static void body_from_text(aos_pool_t *p, char *text, aos_list_t *body)
{
    if (text == NULL)
        return;
    aos_buf_t *b = aos_buf_pack(p, text, (int)strlen(text));
    aos_list_add_tail(&b->node, body);
}

void build_lifecycle_body(aos_pool_t *p, aos_list_t *lifecycle_rule_list, aos_list_t *body)
{
    body_from_text(p, build_lifecycle_xml(p, lifecycle_rule_list), body);
}

void build_complete_multipart_upload_body(aos_pool_t *p, aos_list_t *part_list, aos_list_t *body)
{
    body_from_text(p, build_complete_multipart_upload_xml(p, part_list), body);
}

void build_delete_objects_body(aos_pool_t *p, aos_list_t *object_list, int is_quiet, aos_list_t *body)
{
    body_from_text(p, build_objects_xml(p, object_list, is_quiet ? "true" : "false"), body);
}
