# -DQM_SANITIZE=ON builds everything with AddressSanitizer (leak checks
# included) and UndefinedBehaviorSanitizer; any report ends the program with
# an error. qm_sanitizer_defaults() gives every executable the runtimes'
# default options (cmake/sanitizer/options.cpp); the environment's
# ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS still override them.
option(QM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(QM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(qm_collect_executables dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    qm_collect_executables("${subdir}" sub)
    list(APPEND found ${sub})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once every target exists.
function(qm_sanitizer_defaults)
  if(NOT QM_SANITIZE)
    return()
  endif()
  add_library(qm_sanitizer_options OBJECT "${CMAKE_SOURCE_DIR}/cmake/sanitizer/options.cpp")
  target_compile_definitions(qm_sanitizer_options PRIVATE
    QM_LSAN_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/cmake/sanitizer/lsan.supp")
  qm_collect_executables("${CMAKE_SOURCE_DIR}" executables)
  foreach(target ${executables})
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:qm_sanitizer_options>)
  endforeach()
endfunction()
