# Note and transcript records, their files, cue normalisation and transcript editing.
if(NOT TARGET PkgConfig::UTF8PROC)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET GLOBAL libutf8proc)
endif()

add_library(vocanta_records STATIC
  ${CMAKE_CURRENT_LIST_DIR}/characters.cc
  ${CMAKE_CURRENT_LIST_DIR}/note.cc
  ${CMAKE_CURRENT_LIST_DIR}/cues.cc
  ${CMAKE_CURRENT_LIST_DIR}/note_files.cc
  ${CMAKE_CURRENT_LIST_DIR}/transcript_edit.cc)
target_link_libraries(vocanta_records
  PUBLIC vocanta_os vocanta_crypto vocanta_json nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::UTF8PROC)

vocanta_test(records_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/characters_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/note_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/cues_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/note_files_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/transcript_edit_test.cc
  LIBS vocanta_records)
