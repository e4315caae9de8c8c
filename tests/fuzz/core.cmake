# libFuzzer targets of the core: the configuration reader (config_parse_fuzz), the data-file
# reader (data_file_fuzz) and the import (import_fuzz). Included from tests/fuzz/CMakeLists.txt;
# built only with clang, in a tree whose code is compiled for fuzzing, for example:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUORVANE_BUILD_BENCH=OFF \
#     "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
#   ninja -C build-fuzz config_parse_fuzz data_file_fuzz import_fuzz
#   nice -n 19 build-fuzz/import_fuzz -max_total_time=600 -max_len=65536 <work copy of tests/fuzz/corpus/import>
# Corpora (seed and minimised): tests/fuzz/corpus/<config_parse|data_file|import>/.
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
