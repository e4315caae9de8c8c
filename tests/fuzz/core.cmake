# libFuzzer targets of the core: the configuration reader, the data-file reader and the import.
# Included from tests/fuzz/CMakeLists.txt; built only with clang, and meant for a tree whose
# code is compiled with -fsanitize=fuzzer-no-link,address,undefined (see the note in that
# file). Corpora: tests/fuzz/corpus/<name>/.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  foreach(target config_parse_fuzz data_file_fuzz import_fuzz)
    add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cc)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
  target_link_libraries(config_parse_fuzz PRIVATE quorvane_config)
  target_link_libraries(data_file_fuzz PRIVATE quorvane_app)
  target_link_libraries(import_fuzz PRIVATE quorvane_app)
endif()
