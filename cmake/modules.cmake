# SPDX-License-Identifier: GPL-3.0-or-later
# One library target per folder of src/, with the folders it may include
# declared. A build-time check refuses an include of an undeclared folder, so
# a layer cannot reach above itself without the build saying so.
#
#   kv_module(NAME [INTERFACE] [TARGET t] [DEPS folder...] [LIBS lib...] [SOURCES f...])
#
# NAME is the folder; sources default to every .cpp in it. DEPS are folders
# (their targets are linked). A folder that holds two targets names the second
# with TARGET and SOURCES.
set_property(GLOBAL PROPERTY KV_FOLDERS "")
set_property(GLOBAL PROPERTY KV_TARGETS "")

# A folder a build leaves out (its feature switched off): it has no target, and
# the folders that declare it link nothing of it; their includes of it are
# still checked against the declared layers, the same in every build.
function(kv_absent name)
  set_property(GLOBAL PROPERTY KV_ABSENT_${name} TRUE)
endfunction()

function(kv_module name)
  cmake_parse_arguments(M "INTERFACE" "TARGET" "DEPS;LIBS;SOURCES" ${ARGN})
  set(target kv_${name})
  if(M_TARGET)
    set(target ${M_TARGET})
  endif()
  set(dep_targets "")
  foreach(d IN LISTS M_DEPS)
    get_property(absent GLOBAL PROPERTY KV_ABSENT_${d})
    if(absent)
      continue()
    endif()
    get_property(t GLOBAL PROPERTY KV_TARGETS_OF_${d})
    if(NOT t)
      message(FATAL_ERROR "src/${name}: dependency '${d}' is not a folder declared before it (src/CMakeLists.txt order)")
    endif()
    list(APPEND dep_targets ${t})
  endforeach()
  if(M_INTERFACE)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${dep_targets} ${M_LIBS})
  else()
    if(M_SOURCES)
      set(sources ${M_SOURCES})
    else()
      file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    endif()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${dep_targets} ${M_LIBS})
    add_dependencies(${target} kv_layers)
    if(KV_FUZZ)
      # Coverage feedback from the whole program, not only the fuzz targets.
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY KV_TARGETS_OF_${name} ${target})
  get_property(known GLOBAL PROPERTY KV_DEPS_OF_${name})
  list(APPEND known ${M_DEPS})
  list(REMOVE_DUPLICATES known)
  set_property(GLOBAL PROPERTY KV_DEPS_OF_${name} "${known}")
  get_property(folders GLOBAL PROPERTY KV_FOLDERS)
  if(NOT name IN_LIST folders)
    set_property(GLOBAL APPEND PROPERTY KV_FOLDERS ${name})
  endif()
endfunction()

# Writes the declared graph for the include check; called once every folder is in.
function(kv_write_layers)
  get_property(folders GLOBAL PROPERTY KV_FOLDERS)
  set(text "")
  foreach(f IN LISTS folders)
    get_property(deps GLOBAL PROPERTY KV_DEPS_OF_${f})
    string(REPLACE ";" "," deps_csv "${deps}")
    string(APPEND text "${f}:${deps_csv}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/kv_layers.txt "${text}")
endfunction()
