/* Checks the reads given on the command line, or NXP's example read, with
 * libsdm-check: keys set up once, one call a read.
 *   cc verify.c $(pkg-config --cflags --libs sdm-check) -o verify
 *   ./verify [URL...]
 */
#include <sdm_check.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    const char* nxp = "https://t.example/?p=EF963FF7828658A599F3041510671E88&c=94EED9EE65337086";
    sdm_key_options options = {0};
    options.meta_key = "00000000000000000000000000000000";
    options.file_key = "00000000000000000000000000000000";
    sdm_error error;
    sdm_keys* keys = NULL;
    if (sdm_keys_new(&options, &keys, &error) != SDM_OK) {
        fprintf(stderr, "verify: %s\n", error.message);
        return 2;
    }
    sdm_result* result = sdm_result_new();
    if (result == NULL) {
        sdm_keys_free(keys);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc || i == 1; ++i) {
        const char* url = argc > 1 ? argv[i] : nxp;
        const sdm_status checked = sdm_verify_url(keys, url, strlen(url), 0, result, &error);
        if (checked == SDM_OK || checked == SDM_NOT_VALID) {
            printf("%s uid %s counter %ld\n", checked == SDM_OK ? "valid" : "not valid",
                   sdm_result_uid(result) ? sdm_result_uid(result) : "-",
                   sdm_result_counter(result));
        } else {
            printf("error: %s\n", error.message);
        }
        if (checked != SDM_OK && status < (int)checked) {
            status = (int)checked;
        }
        if (argc <= 1) {
            break;
        }
    }
    sdm_result_free(result);
    sdm_keys_free(keys);
    printf("libsdm-check %s\n", sdm_version());
    return status;
}
