/* libsdm-check: the Secure Dynamic Messaging (SDM) reads of NXP NTAG 424 DNA
 * tags, checked and made, in AES and LRP mode, as a C library.
 *
 * Keys are set up once in an sdm_keys handle, which is immutable and may be
 * shared by any number of threads; freeing it clears every secret. The
 * caller frees a handle only after every call that uses it has returned: a
 * call in flight on another thread reads freed memory otherwise (a binding
 * that lets any thread free it counts its calls in flight and waits). Each call
 * reports its outcome as an sdm_status; a failure fills the caller's
 * sdm_error with a message that names the input at fault and never shows a
 * key. Nothing is printed, nothing aborts, and the library keeps no global
 * state. Text is UTF-8; a result's strings live as long as the result.
 */
#ifndef SDM_CHECK_H
#define SDM_CHECK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SDM_API __attribute__((visibility("default")))
#else
#define SDM_API
#endif

/* The version of this header, for a caller that needs a feature at compile
 * time; sdm_version() gives the version of the library in use. */
#define SDM_CHECK_VERSION_MAJOR 0
#define SDM_CHECK_VERSION_MINOR 3
#define SDM_CHECK_VERSION_PATCH 0
#define SDM_CHECK_VERSION "0.3.0"

/* The library's version, such as "0.3.0". */
SDM_API const char* sdm_version(void);

typedef enum sdm_status {
    SDM_OK = 0,        /* done; for a check: the read is valid */
    SDM_NOT_VALID = 1, /* the read was checked and is not valid */
    SDM_ERROR = 2,     /* bad input or usage: see the sdm_error */
    SDM_NO_MEMORY = 3
} sdm_status;

/* A status in words: "ok", "not valid", "error" or "no memory"; "unknown
 * status" for any other value. Never NULL. */
SDM_API const char* sdm_status_string(sdm_status status);

/* Filled by a call that fails: a one-line message, NUL-terminated (cut to
 * fit, at a character boundary). */
typedef struct sdm_error {
    char message[512];
} sdm_error;

/* The keys and the read layout, as verify's options name them. Every member
 * may be NULL: mode "aes" or "lrp" (by default told by each read's card
 * data); meta_key and file_key in hex; url_template with the placeholders
 * {picc} {uid} {ctr} {enc} {tt} {mac} {mac_start} (by default the URL's
 * parameters by name); kdf "an10922" (file_key is the master, or with
 * master_key both keys from it as provision writes them: the meta read key
 * the master diversified with 01, the file read key with UID || 02),
 * "sdm-backend" or "sdm-backend-legacy" (both keys from master_key by that
 * back-end's scheme, or by the older one its shipped configuration names);
 * div_suffix in hex; tt_offset,
 * decimal, where the tamper status stands in the file data. strict: a read is
 * valid only when the MAC covers its file data and tamper status. */
typedef struct sdm_key_options {
    const char* mode;
    const char* meta_key;
    const char* file_key;
    const char* url_template;
    const char* kdf;
    const char* master_key;
    const char* div_suffix;
    const char* tt_offset;
    int strict;
} sdm_key_options;

typedef struct sdm_keys sdm_keys;

SDM_API sdm_status sdm_keys_new(const sdm_key_options* options, sdm_keys** keys, sdm_error* error);

/* The same options set one at a time by name, as serve's body members and
 * Python's arguments name them: "mode", "meta_key", "file_key", "template",
 * "kdf", "master_key", "diversify", "div_suffix", "tt_offset", "strict" (a
 * flag: "1" or "0"), "file_settings" and "ndef" (a tag's own, in place of
 * "template"), and those of make and of the tag's side below. An option added later is a new name, not a new struct.
 * A value of NULL unsets. Freeing the options clears the keys in them. */
typedef struct sdm_options sdm_options;
SDM_API sdm_options* sdm_options_new(void);
SDM_API sdm_status sdm_options_set(sdm_options* options, const char* name, const char* value,
                                   sdm_error* error);
SDM_API void sdm_options_free(sdm_options* options);
/* The keys of the options, set up once, as sdm_keys_new does. */
SDM_API sdm_status sdm_keys_open(const sdm_options* options, sdm_keys** keys, sdm_error* error);
/* What sdm_make gives, of the options set by name: make's own as well
 * ("uid", "counter", "count", "mirror", "picc_random", "padding",
 * "file_data", "tt", "mac_input"). With "count", *json is an array of that
 * many reads (at most 100,000). */
SDM_API sdm_status sdm_make_with(const sdm_options* options, char** json, sdm_error* error);
/* The tag's side, of the options set by name; each writes its JSON object
 * into *json (freed with sdm_free).
 * sdm_configure: the NDEF file and ChangeFileSettings data of file 2 for a
 * "template", with "mode", "file_data", "meta_key_no", "file_key_no",
 * "counter_key_no" (0 to 4, "free" or "none"), "read_ctr_limit",
 * "file_size"; SDM_OK, or SDM_ERROR naming the input or the rule broken.
 * sdm_settings: a tag's "file_settings" (or "get_file_settings") and
 * "ndef", each field named and the rules checked; SDM_OK when they hold,
 * SDM_NOT_VALID when a rule is broken.
 * sdm_originality: the "signature" (Read_Sig) of the "uid" under NXP's key
 * or "public_key"; SDM_OK genuine, SDM_NOT_VALID not. */
SDM_API sdm_status sdm_configure(const sdm_options* options, char** json, sdm_error* error);
SDM_API sdm_status sdm_settings(const sdm_options* options, char** json, sdm_error* error);
SDM_API sdm_status sdm_originality(const sdm_options* options, char** json, sdm_error* error);
/* Clears the keys and frees them; NULL is ignored. */
SDM_API void sdm_keys_free(sdm_keys* keys);

/* A read given field by field instead of as a URL: hex text, or NULL. */
typedef struct sdm_fields {
    const char* picc;
    const char* enc;
    const char* uid;
    const char* ctr;
    const char* tt;
    const char* mac;
    const char* mac_input; /* the exact text the MAC covers; NULL: empty */
} sdm_fields;

/* What a check found, owned by the caller and used again for any number of
 * checks (each overwrites it). */
typedef struct sdm_result sdm_result;

SDM_API sdm_result* sdm_result_new(void);
SDM_API void sdm_result_free(sdm_result* result);

/* 1 when valid. */
SDM_API int sdm_result_valid(const sdm_result* result);
/* NULL when valid; else "picc_tag", "mac", "unauthenticated", or "input"
 * for a read that could not be checked. */
SDM_API const char* sdm_result_reason(const sdm_result* result);
/* "aes" or "lrp". */
SDM_API const char* sdm_result_mode(const sdm_result* result);
/* The decrypted card data's tag byte, or -1 without card data. */
SDM_API int sdm_result_picc_tag(const sdm_result* result);
/* The UID in lower-case hex (14 digits), or NULL. */
SDM_API const char* sdm_result_uid(const sdm_result* result);
/* The read counter, or -1 when the read has none. */
SDM_API long sdm_result_counter(const sdm_result* result);
/* The decrypted file data in lower-case hex, or NULL. */
SDM_API const char* sdm_result_file_data(const sdm_result* result);
/* The tamper status (two characters), or NULL. */
SDM_API const char* sdm_result_tamper(const sdm_result* result);
/* 1 when the MAC is right and covers it, 0 when not (a read whose MAC fails
 * vouches for none of its values), -1 when the read has none. */
SDM_API int sdm_result_file_data_authenticated(const sdm_result* result);
SDM_API int sdm_result_tamper_authenticated(const sdm_result* result);
/* The text the MAC covers. */
SDM_API const char* sdm_result_mac_input(const sdm_result* result);
/* The JSON object of `sdm-vector verify --json`, with the steps and the
 * diagnosis when the check asked for SDM_EXPLAIN; one line, no newline. */
SDM_API const char* sdm_result_json(const sdm_result* result);

/* The result as one record for bindings, parsed faster than JSON: the
 * fields valid (1 or 0), reason, mode, picc_tag (two hex digits), uid,
 * counter (decimal), file_data, file_data_authenticated (1 or 0),
 * tamper_authenticated, tamper (the hex of its bytes), tamper_meaning and
 * mac_input, each
 * empty where the read has none, separated by tabs; mac_input comes last
 * and may hold any byte, a tab or a NUL too: its end is *size. */
SDM_API const char* sdm_result_record(const sdm_result* result, size_t* size);

/* Flags of a check. */
#define SDM_EXPLAIN 1u /* every step, and for a read that is not valid a diagnosis */

/* Checks one read: SDM_OK when valid, SDM_NOT_VALID when not, SDM_ERROR
 * when it cannot be checked; the result then has reason "input" and its
 * JSON is {"valid":false,"reason":"input","error":...}, as a line of
 * sdm_verify_lines that cannot be checked. */
SDM_API sdm_status sdm_verify_url(const sdm_keys* keys, const char* url, size_t url_size,
                                  unsigned flags, sdm_result* result, sdm_error* error);
SDM_API sdm_status sdm_verify_fields(const sdm_keys* keys, const sdm_fields* fields, unsigned flags,
                                     sdm_result* result, sdm_error* error);

/* Checks a buffer of reads, one a line, into JSON lines as `sdm-vector
 * batch` writes them (line, valid, reason, the members of verify --json; a
 * line that cannot be checked has reason "input" and an error), without the
 * replay check. *json is allocated by the library and freed with sdm_free.
 * SDM_OK when every read is valid, SDM_NOT_VALID when any is not. */
SDM_API sdm_status sdm_verify_lines(const sdm_keys* keys, const char* lines, size_t size,
                                    char** json, size_t* json_size, sdm_error* error);
/* sdm_verify_lines with its answers held to max_json_size bytes: the JSON
 * of a line is some hundred bytes whatever the line's size, so a back-end
 * states what it can hold. Larger answers are SDM_ERROR, naming the line
 * they reached, with *json NULL. */
SDM_API sdm_status sdm_verify_lines_max(const sdm_keys* keys, const char* lines, size_t size,
                                        size_t max_json_size, char** json, size_t* json_size,
                                        sdm_error* error);

/* A log of reads checked on jobs threads (1 to 1024, as batch --jobs; any
 * other number is SDM_ERROR naming jobs), without the replay check, into a
 * table: one row a read that is not a blank line, each with
 * its line number, its JSON object as sdm_verify_lines writes it (no
 * newline) and its verdict, read row by row or a whole column at a time.
 * The answers are held to max_json_size bytes of JSON, as in
 * sdm_verify_lines_max. SDM_OK when every read is valid, SDM_NOT_VALID when
 * any is not; *reads is then the table, freed with sdm_reads_free, and NULL
 * on SDM_ERROR. */
typedef struct sdm_reads sdm_reads;
SDM_API sdm_status sdm_reads_verify(const sdm_keys* keys, const char* lines, size_t size,
                                    unsigned jobs, size_t max_json_size, sdm_reads** reads,
                                    sdm_error* error);
SDM_API size_t sdm_reads_count(const sdm_reads* reads);
/* The lines the buffer held, blank ones too: its newlines, and one more
 * when it does not end with one. */
SDM_API size_t sdm_reads_lines(const sdm_reads* reads);
/* Row index's JSON object, its size in *size; NULL past the last row. */
SDM_API const char* sdm_reads_json(const sdm_reads* reads, size_t index, size_t* size);
/* The columns, each an array of sdm_reads_count elements the caller gives
 * (NULL for a column not wanted): valid 1 or 0; the reason as an index of
 * sdm_reason_name; the counter, -1 when the read tells none; the line
 * number; the UID, 7 bytes a row, all zero when the read tells none. */
SDM_API void sdm_reads_columns(const sdm_reads* reads, unsigned char* valid, unsigned char* reason,
                               long* counter, size_t* line, unsigned char* uid);
/* The name of a reason index: NULL for 0 (valid), then "picc_tag", "mac",
 * "input", "replay", "unauthenticated"; NULL past them. */
SDM_API const char* sdm_reason_name(unsigned reason);
SDM_API void sdm_reads_free(sdm_reads* reads);

/* What make takes, as `sdm-vector make` names it; NULL for the defaults. */
typedef struct sdm_make_options {
    const char* mode;
    const char* uid;     /* required */
    const char* counter; /* required, decimal */
    const char* mirror;
    const char* meta_key;
    const char* file_key;
    const char* kdf;
    const char* master_key;
    const char* div_suffix;
    const char* picc_random;
    const char* padding;
    const char* file_data;
    const char* tt;
    const char* tt_offset;
    const char* url_template;
    const char* mac_input;
} sdm_make_options;

/* The read a tag would send, as the JSON object of `sdm-vector make
 * --json` (one line, no newline), in *json, freed with sdm_free. */
SDM_API sdm_status sdm_make(const sdm_make_options* options, char** json, sdm_error* error);

/* A tag's key in upper-case hex into key_hex (65 bytes hold any): kdf NULL or
 * "an10922" (uid and suffix, either may be NULL), "sdm-backend" (key_no,
 * and uid NULL only for key 1) or "sdm-backend-legacy" (key_no; uid NULL for
 * the key every tag shares). */
SDM_API sdm_status sdm_derive(const char* kdf, const char* master_key, const char* uid,
                              const char* suffix, int key_no, char key_hex[65], sdm_error* error);

/* What `sdm-vector decode --json` gives for a read without a MAC: its card
 * data and file data decrypted under the keys of the options set by name
 * ("mode", "meta_key", "file_key", "template" or "file_settings" and "ndef",
 * "kdf", "master_key", "diversify", "div_suffix", "tt_offset"), with nothing
 * authenticated, and "picc_plain", the decrypted card data whole. The read
 * is a URL, or its fields (mac and mac_input NULL: a read with a MAC is
 * verified). *json, one line, is freed with sdm_free. SDM_OK when it
 * decrypted, SDM_NOT_VALID when the card data's tag is wrong (nothing of the
 * read is known), SDM_ERROR when it cannot be decrypted. */
SDM_API sdm_status sdm_decode_url(const sdm_options* options, const char* url, size_t url_size,
                                  char** json, sdm_error* error);
SDM_API sdm_status sdm_decode_fields(const sdm_options* options, const sdm_fields* fields,
                                     char** json, sdm_error* error);

/* Frees what the library allocated for the caller. */
SDM_API void sdm_free(void* pointer);

#ifdef __cplusplus
}
#endif

#endif
