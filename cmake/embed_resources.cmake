# Web resources of the program: the repository's web/ folder plus the front-end libraries that
# `npm ci` installs into node_modules/.
#
# quorvane_embed_web(<target>) adds to <target> a generated source holding every resource
# (compiled by the small tool embed_resources), and makes the build copy the libraries into
# web/vendor/ so the console mode, which serves the web folder itself, finds them too.

set(QUORVANE_WEB_ROOT "${CMAKE_SOURCE_DIR}/web")
set(QUORVANE_NODE_MODULES "${CMAKE_SOURCE_DIR}/node_modules")

# Served path <- file below node_modules.
set(QUORVANE_WEB_VENDOR_FILES
    "js/jquery-3.6.0.min.js=jquery/dist/jquery.min.js"
    "js/diff2html-ui.min.js=diff2html/bundles/js/diff2html-ui.min.js"
    "css/diff2html.min.css=diff2html/bundles/css/diff2html.min.css"
    "css/bulma.min.css=bulma/css/bulma.min.css"
    "css/bulma.css.map=bulma/css/bulma.css.map"
    "css/highlight-github.min.css=highlight.js/styles/github.min.css"
    "fonts/Inter-roman.var.woff2=inter-ui/Inter (web latin)/Inter-roman.var.woff2"
    "fonts/Inter-LICENSE.txt=inter-ui/LICENSE.txt")

# quorvane_embed_web(<target> [GENERATED <served>=<file> ...]): GENERATED names files that a
# custom command of the calling folder writes (the joined and minified script, for instance);
# such a file is embedded under its served path in place of any web/ file of that path.
function(quorvane_embed_web target)
  cmake_parse_arguments(E "" "" "GENERATED" ${ARGN})
  set(_generated_served "")
  foreach(_pair IN LISTS E_GENERATED)
    string(FIND "${_pair}" "=" _eq)
    string(SUBSTRING "${_pair}" 0 ${_eq} _served)
    list(APPEND _generated_served "${_served}")
  endforeach()
  file(GLOB_RECURSE _web_files CONFIGURE_DEPENDS RELATIVE "${QUORVANE_WEB_ROOT}"
       "${QUORVANE_WEB_ROOT}/*")
  set(_list "")
  set(_deps "")
  foreach(_rel IN LISTS _web_files)
    # js/src/ holds the script's modules, which reach the program only joined.
    if(_rel MATCHES "^vendor/" OR _rel MATCHES "^js/src/" OR _rel MATCHES "(^|/)\\.[^/]*$"
       OR _rel MATCHES "~$" OR _rel IN_LIST _generated_served)
      continue()
    endif()
    string(APPEND _list "${_rel}\t${QUORVANE_WEB_ROOT}/${_rel}\n")
    list(APPEND _deps "${QUORVANE_WEB_ROOT}/${_rel}")
  endforeach()
  foreach(_pair IN LISTS E_GENERATED)
    string(FIND "${_pair}" "=" _eq)
    string(SUBSTRING "${_pair}" 0 ${_eq} _served)
    math(EXPR _from "${_eq} + 1")
    string(SUBSTRING "${_pair}" ${_from} -1 _file)
    string(APPEND _list "${_served}\t${_file}\n")
    list(APPEND _deps "${_file}")
  endforeach()

  set(_vendor_outputs "")
  set(_missing "")
  foreach(_pair IN LISTS QUORVANE_WEB_VENDOR_FILES)
    string(FIND "${_pair}" "=" _eq)
    string(SUBSTRING "${_pair}" 0 ${_eq} _served)
    math(EXPR _from "${_eq} + 1")
    string(SUBSTRING "${_pair}" ${_from} -1 _source)
    set(_src "${QUORVANE_NODE_MODULES}/${_source}")
    if(NOT EXISTS "${_src}")
      list(APPEND _missing "${_source}")
      continue()
    endif()
    string(APPEND _list "${_served}\t${_src}\n")
    list(APPEND _deps "${_src}")
    set(_dst "${QUORVANE_WEB_ROOT}/vendor/${_served}")
    add_custom_command(OUTPUT "${_dst}"
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_src}" "${_dst}"
                       DEPENDS "${_src}" VERBATIM)
    list(APPEND _vendor_outputs "${_dst}")
  endforeach()
  if(_missing)
    message(WARNING "Front-end libraries missing (run `npm ci --no-audit --no-fund` at the "
                    "repository root): ${_missing}. The pages will load without them.")
  endif()
  add_custom_target(${target}_vendor ALL DEPENDS ${_vendor_outputs})

  set(_list_file "${CMAKE_CURRENT_BINARY_DIR}/web_resources.list")
  file(CONFIGURE OUTPUT "${_list_file}" CONTENT "${_list}" @ONLY)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/web_resources.cc")
  add_custom_command(OUTPUT "${_out}"
                     COMMAND embed_resources "${_out}" "${_list_file}"
                     DEPENDS embed_resources "${_list_file}" ${_deps}
                     COMMENT "Embedding the web resources" VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
  add_dependencies(${target} ${target}_vendor)
endfunction()
