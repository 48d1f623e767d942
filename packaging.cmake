# `cpack -G DEB` in the build directory makes a Debian package of what
# `cmake --install` installs.

# Documentation as Debian lays it out: the machine-readable copyright file, the
# changelog compressed with `gzip -9n` (no name or time stamp, so the package
# is reproducible), and, for the static build, the reason lintian is wrong
# about the binaries.
set(sdm_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
add_custom_command(OUTPUT changelog.gz
    COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
add_custom_target(sdm_changelog ALL DEPENDS changelog.gz)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${sdm_doc_dir})
if(SDM_CHECK_STATIC)
    install(FILES packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${PROJECT_NAME})
endif()

set(CPACK_PACKAGE_NAME sdm-check)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sdm-check developers")
set(CPACK_PACKAGE_CONTACT "sdm-check developers <sdm-check@kestrune.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check and make the Secure Dynamic Messaging data of NTAG 424 DNA tags")
# Debian wants the lines of the long description no longer than 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "sdm-check decrypts the PICC data of an NXP NTAG 424 DNA tag read, shows\n"
    "its UID and read counter, derives the SDM session MAC key and checks the\n"
    "truncated MAC the tag sent. The verdict is also the exit status, for test\n"
    "benches and scripts.\n"
    "sdm-vector verifies and makes SDM reads of every configuration, in AES\n"
    "and LRP mode: any mirror layout, plain mirroring, encrypted file data, any\n"
    "MAC window and the TagTamper status, from a tag URL and an optional URL\n"
    "template; it explains why a read fails, checks whole logs of reads in\n"
    "parallel with a replay check that can last between runs (batch), decodes\n"
    "reads without a MAC (decode), and derives AN10922 and sdm-backend keys\n"
    "(derive). Shell completions for bash, zsh and fish are included.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(NOT SDM_CHECK_STATIC)
    # A static PIE needs no shared library; a dynamic build depends on what it links.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
